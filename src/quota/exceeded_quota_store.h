// One osd's sets of users and groups over their space or inode quota, as the
// mgr decided them. Shared by reference count between ExceededQuotaPerOsd and
// every caller that fetched it. Lookups (any worker) take the shared lock,
// updates (start-up download, the mgr's notice) the exclusive one; `total`
// is read without the lock as a cheap pre-test.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <set>
#include <shared_mutex>

#include "net/message/catalogue/quota_msgs.h"
#include "storage/chunk/chunk_store.h"

class ExceededQuotaStore : public ExceededQuotaView {
 public:
  // The lookups answer the view's codes (kUserSpace ...), which
  // QuotaExceededText names. User sets are tested before group sets: 1, 2, 3, 4 or 0.
  int IsQuotaExceeded(uint32_t uid, uint32_t gid) const override;
  // One limit: SIZE answers 1 or 3, INODE 2 or 4; any other limit 0.
  int IsQuotaExceeded(uint32_t uid, uint32_t gid, int32_t limit) const override;
  // Appends the selected set's ids in ascending order; does not clear `out`.
  void GetExceededQuota(std::list<uint32_t>* out, int32_t type, int32_t limit) const;
  // Replaces the selected set by `ids` (duplicates collapse); recomputes
  // `total` also when the pair selects no set.
  void UpdExceededQuota(const std::list<uint32_t>* ids, int32_t type, int32_t limit);
  bool SomeQuotaExceeded() const override { return total_.load(std::memory_order_acquire) != 0; }

  // The same steps on one set, for a caller that holds the lock.
  static void UpdExceededQuotaUnlocked(const std::list<uint32_t>* ids, std::set<uint32_t>* set);
  static int IsQuotaExceededUnlocked(uint32_t id, const std::set<uint32_t>* set);
  static void GetExceededQuotaUnlocked(std::list<uint32_t>* out, const std::set<uint32_t>* set);

 private:
  std::set<uint32_t>* Select(int32_t type, int32_t limit);
  const std::set<uint32_t>* Select(int32_t type, int32_t limit) const;

  std::set<uint32_t> user_space_;
  std::set<uint32_t> group_space_;
  std::set<uint32_t> user_inodes_;
  std::set<uint32_t> group_inodes_;
  mutable std::shared_mutex lock_;
  std::atomic<uint64_t> total_{0};
};
