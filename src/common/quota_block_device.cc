#include "common/quota_block_device.h"

#include <sys/vfs.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/path.h"
#include "common/storage_tk.h"

namespace {

constexpr long kExtMagic = 0xEF53;
constexpr long kXfsMagic = 0x58465342;

std::string NormalOsdPath(std::string p) {
  if (p.empty()) return p;
  std::string s = Path(std::move(p)).str();
  return s == "/" ? std::string() : s;
}

}  // namespace

QuotaBlockDevice::QuotaBlockDevice(std::string mountPath, std::string blockDevice, QuotaBlockDeviceFsType fsType,
                                   std::string osdPath)
    : mountPath_(std::move(mountPath)),
      blockDevice_(std::move(blockDevice)),
      fsType_(fsType),
      osdPath_(NormalOsdPath(std::move(osdPath))) {}

QuotaBlockDeviceFsType QuotaBlockDevice::getFsType(const std::string& path) {
  struct statfs st {};
  if (statfs(path.c_str(), &st) != 0)
    throw std::runtime_error("Error getting FS Type of " + path + ":" + strerror(errno));
  if (st.f_type == kExtMagic) return QuotaBlockDeviceFsType_EXTX;
  if (st.f_type == kXfsMagic) return QuotaBlockDeviceFsType_XFS;
  return QuotaBlockDeviceFsType_UNKNOWN;
}

QuotaBlockDevice QuotaBlockDevice::getBlockDeviceOfOsd(const std::string& osdPath, uint16_t,
                                                       const std::string& mountTable) {
  auto [found, mount] = StorageTk::FindMountForPath(osdPath, mountTable);
  if (!found) return QuotaBlockDevice();
  return QuotaBlockDevice(mount.mountPoint, mount.device, getFsType(osdPath), osdPath);
}

void QuotaBlockDevice::getBlockDevicesOfOsds(const std::map<uint16_t, std::string>* osdPaths,
                                             std::map<uint16_t, QuotaBlockDevice>* out,
                                             const std::string& mountTable) {
  for (const auto& [osd, path] : *osdPaths) {
    if (out->count(osd) != 0) continue;
    out->emplace(osd, getBlockDeviceOfOsd(path, osd, mountTable));
  }
}

QuotaInodeSupport QuotaBlockDevice::updateQuotaInodeSupport(QuotaInodeSupport current,
                                                            QuotaBlockDeviceFsType fsType) {
  if (fsType != QuotaBlockDeviceFsType_EXTX && fsType != QuotaBlockDeviceFsType_XFS) return current;
  switch (current) {
    case QuotaInodeSupport_NONE:
    case QuotaInodeSupport_SUPPORTED: return QuotaInodeSupport_SUPPORTED;
    case QuotaInodeSupport_3: return QuotaInodeSupport_2;
    default: return QuotaInodeSupport_NONE;
  }
}

QuotaInodeSupport QuotaBlockDevice::quotaInodeSupportFromBlockDevice() const {
  return fsType_ == QuotaBlockDeviceFsType_EXTX || fsType_ == QuotaBlockDeviceFsType_XFS
             ? QuotaInodeSupport_SUPPORTED
             : QuotaInodeSupport_NONE;
}
