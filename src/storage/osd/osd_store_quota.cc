// The quota block devices of the local osds and the inode-support summary.
#include <mutex>

#include "storage/osd/osd_store.h"

std::map<uint16_t, QuotaBlockDevice> OsdStore::QuotaBlockDevices() {
  std::map<uint16_t, QuotaBlockDevice> out;
  std::shared_lock lk(storeLock);
  for (const auto& [osd, d] : osdDataMap) out.emplace(osd, d->quotaBlockDevice);
  return out;
}

std::optional<QuotaBlockDevice> OsdStore::GetQuotaBlockDevice(uint16_t osd) {
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) return std::nullopt;
  return it->second->quotaBlockDevice;
}

QuotaBlockDevice OsdStore::findQuotaBlockDevice(uint16_t osd, const std::string& path) {
  return QuotaBlockDevice::getBlockDeviceOfOsd(path, osd, mountTable);
}

void OsdStore::setQuotaBlockDeviceUnlocked(OsdData& d, QuotaBlockDevice dev) {
  quotaInodeSupport.store(QuotaBlockDevice::updateQuotaInodeSupport(quotaInodeSupport.load(), dev.fsType()));
  d.quotaBlockDevice = std::move(dev);
}
