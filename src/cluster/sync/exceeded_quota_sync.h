// Downloads of the quota lists from the master mgr: the four exceeded-id
// sets of every local osd (start-up) and the projects over their space
// quota (start-up and every 5 s from the coresync loop). Run by one thread
// at a time; the stores and the project set lock themselves.
#pragma once

#include <cstdint>
#include <list>
#include <shared_mutex>
#include <unordered_set>

#include "cluster/sync/mgr_requester.h"
#include "common/zarn_err.h"
#include "quota/exceeded_quota_per_osd.h"

// The projects over their space quota; replaced whole under the write lock,
// so a reader sees the old set or the new one.
class ProjectQuotaSet {
 public:
  void Replace(const std::list<uint64_t>& ids);
  bool Contains(uint64_t id) const;
  size_t Size() const;

 private:
  std::unordered_set<uint64_t> ids_;
  mutable std::shared_mutex lock_;
};

struct ExceededQuotaSync {
  // One exchange; true with the answer's ids and ZarnErr.
  static bool downloadExceedQuotaList(MgrRequester& mgr, uint16_t osd, int32_t type, int32_t limit,
                                      std::list<uint32_t>* ids, ZarnErr& err);
  // The four lists of one osd, and the mgr's enforcement switch. Every
  // answer's ZarnErr is checked: an error answer keeps that set and fails.
  static bool downloadExceedQuotaLists(MgrRequester& mgr, ExceededQuotaPerOsd& stores, uint16_t osd);
  // Every osd of the list, also after a failure; true when all succeeded.
  static bool downloadExceedQuotaLists(MgrRequester& mgr, ExceededQuotaPerOsd& stores,
                                       const std::list<uint16_t>& osds);
  static bool UpdateExceedSpaceProjQuotaLists(MgrRequester& mgr, ProjectQuotaSet& projects);
};
