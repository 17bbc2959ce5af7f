#include "quota/exceeded_quota_per_osd.h"

#include <mutex>

#include "common/logger.h"

std::shared_ptr<ExceededQuotaStore> ExceededQuotaPerOsd::get(uint16_t osd) const {
  std::shared_lock g(lock_);
  auto it = stores_.find(osd);
  return it == stores_.end() ? nullptr : it->second;
}

std::shared_ptr<ExceededQuotaStore> ExceededQuotaPerOsd::add(uint16_t osd, bool quiet) {
  auto fresh = std::make_shared<ExceededQuotaStore>();
  std::shared_ptr<ExceededQuotaStore> result;
  bool existed = false;
  {
    std::unique_lock g(lock_);
    auto [it, inserted] = stores_.emplace(osd, fresh);
    existed = !inserted;
    result = it->second;
  }
  if (existed && !quiet)
    ZLOG_INFO(LogTopic::Quota, "Tried to add exceeded quota store, which already exists.osd_id={}", osd);
  return result;
}

void ExceededQuotaPerOsd::remove(uint16_t osd) {
  std::unique_lock g(lock_);
  stores_.erase(osd);
}
