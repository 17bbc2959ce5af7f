#include "quota/exceeded_quota_store.h"

#include <mutex>

int ExceededQuotaStore::IsQuotaExceeded(uint32_t uid, uint32_t gid) const {
  std::shared_lock g(lock_);
  if (user_space_.count(uid)) return kUserSpace;
  if (user_inodes_.count(uid)) return kUserInodes;
  if (group_space_.count(gid)) return kGroupSpace;
  if (group_inodes_.count(gid)) return kGroupInodes;
  return kNone;
}

int ExceededQuotaStore::IsQuotaExceeded(uint32_t uid, uint32_t gid, int32_t limit) const {
  std::shared_lock g(lock_);
  if (limit == QuotaLimitType_SIZE) {
    if (user_space_.count(uid)) return kUserSpace;
    if (group_space_.count(gid)) return kGroupSpace;
  } else if (limit == QuotaLimitType_INODE) {
    if (user_inodes_.count(uid)) return kUserInodes;
    if (group_inodes_.count(gid)) return kGroupInodes;
  }
  return kNone;
}

void ExceededQuotaStore::GetExceededQuota(std::list<uint32_t>* out, int32_t type, int32_t limit) const {
  std::shared_lock g(lock_);
  if (const auto* set = Select(type, limit)) GetExceededQuotaUnlocked(out, set);
}

void ExceededQuotaStore::UpdExceededQuota(const std::list<uint32_t>* ids, int32_t type, int32_t limit) {
  std::unique_lock g(lock_);
  if (auto* set = Select(type, limit)) UpdExceededQuotaUnlocked(ids, set);
  total_.store(user_space_.size() + group_space_.size() + user_inodes_.size() + group_inodes_.size(),
               std::memory_order_release);
}

void ExceededQuotaStore::UpdExceededQuotaUnlocked(const std::list<uint32_t>* ids, std::set<uint32_t>* set) {
  set->clear();
  set->insert(ids->begin(), ids->end());
}

int ExceededQuotaStore::IsQuotaExceededUnlocked(uint32_t id, const std::set<uint32_t>* set) {
  return set->count(id) ? 1 : 0;
}

void ExceededQuotaStore::GetExceededQuotaUnlocked(std::list<uint32_t>* out, const std::set<uint32_t>* set) {
  out->insert(out->end(), set->begin(), set->end());
}

std::set<uint32_t>* ExceededQuotaStore::Select(int32_t type, int32_t limit) {
  return const_cast<std::set<uint32_t>*>(std::as_const(*this).Select(type, limit));
}

const std::set<uint32_t>* ExceededQuotaStore::Select(int32_t type, int32_t limit) const {
  if (type == QuotaDataType_USER && limit == QuotaLimitType_SIZE) return &user_space_;
  if (type == QuotaDataType_GROUP && limit == QuotaLimitType_SIZE) return &group_space_;
  if (type == QuotaDataType_USER && limit == QuotaLimitType_INODE) return &user_inodes_;
  if (type == QuotaDataType_GROUP && limit == QuotaLimitType_INODE) return &group_inodes_;
  return nullptr;
}
