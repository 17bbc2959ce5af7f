// The block device and file-system kind that hold one osd directory, as the
// quota usage queries ask the kernel about them. A plain value: the osd
// store keeps one per local osd in the osd's record, and readers take copies
// under the store's lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/quota_block_device_fs_type.h"

// Whether inode quotas can be asked; i32 on the wire.
enum QuotaInodeSupport : int32_t {
  QuotaInodeSupport_NONE = 0,
  QuotaInodeSupport_SUPPORTED = 1,
  QuotaInodeSupport_2 = 2,
  QuotaInodeSupport_3 = 3,
};

class QuotaBlockDevice {
 public:
  QuotaBlockDevice() = default;
  // `osdPath` is normalised: runs of '/' collapse, a trailing '/' goes, and
  // "/" alone becomes empty.
  QuotaBlockDevice(std::string mountPath, std::string blockDevice, QuotaBlockDeviceFsType fsType,
                   std::string osdPath);

  const std::string& osdPath() const { return osdPath_; }
  const std::string& mountPath() const { return mountPath_; }
  const std::string& blockDevice() const { return blockDevice_; }
  QuotaBlockDeviceFsType fsType() const { return fsType_; }

  // By statfs magic: ext2/3/4 1, XFS 2, anything else 0. Throws
  // std::runtime_error when statfs fails.
  static QuotaBlockDeviceFsType getFsType(const std::string& path);
  // The mount that holds the path's real path (the longest mounted prefix in
  // `mountTable`); an empty device when none does. The osd id is not used.
  static QuotaBlockDevice getBlockDeviceOfOsd(const std::string& osdPath, uint16_t osdId,
                                              const std::string& mountTable = "/proc/self/mounts");
  // One device per entry, inserted unless the id is in `out` already.
  static void getBlockDevicesOfOsds(const std::map<uint16_t, std::string>* osdPaths,
                                    std::map<uint16_t, QuotaBlockDevice>* out,
                                    const std::string& mountTable = "/proc/self/mounts");
  // The store's summary over its devices: types other than 1 and 2 keep
  // `current`; for those two 0 and 1 give 1, 3 gives 2, 2 (and any other
  // value) gives 0.
  static QuotaInodeSupport updateQuotaInodeSupport(QuotaInodeSupport current, QuotaBlockDeviceFsType fsType);
  QuotaInodeSupport quotaInodeSupportFromBlockDevice() const;

 private:
  std::string mountPath_;
  std::string blockDevice_;
  QuotaBlockDeviceFsType fsType_ = QuotaBlockDeviceFsType_UNKNOWN;
  std::string osdPath_;
};
