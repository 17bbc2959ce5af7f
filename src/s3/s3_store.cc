#include "s3/s3_store.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>

#include "common/log_rate_limit.h"
#include "common/logger.h"

namespace s3 {

S3BucketCfg S3Store::GetS3BucketCfg(uint32_t id) const {
  {
    std::shared_lock g(bucket_lock_);
    auto it = buckets_.find(id);
    if (it != buckets_.end()) return it->second;
  }
  ZLOG_LIMITED(LogTopic::S3, LogWarn, "Absent bucket cfg for id={}", id);
  return S3BucketCfg();
}

bool S3Store::checkS3BucketCfg(uint32_t id) const {
  if (id == 0) return false;
  std::shared_lock g(bucket_lock_);
  return buckets_.count(id) != 0;
}

bool S3Store::CheckBucketCfgs(const S3BucketInfo& info) const {
  std::shared_lock g(bucket_lock_);
  if (info.default_bucket_id == 0 || !buckets_.count(info.default_bucket_id)) return false;
  return info.second_bucket_id == 0 || buckets_.count(info.second_bucket_id) != 0;
}

bool S3Store::AddS3BucketCfg(uint32_t id, const S3BucketCfg& cfg) {
  std::unique_lock g(bucket_lock_);
  buckets_[id] = cfg;
  next_bucket_id_ = std::max(next_bucket_id_, id + 1);
  return true;
}

bool S3Store::DeleteS3BucketCfg(uint32_t id) {
  std::unique_lock g(bucket_lock_);
  if (buckets_.erase(id)) return true;
  g.unlock();
  ZLOG_ERR(LogTopic::General, "Failed to delete bucket cfg. bucket_id={}", id);
  return false;
}

bool S3Store::ListS3BucketCfg(std::list<S3BucketCfg>* out) const {
  std::shared_lock g(bucket_lock_);
  for (const auto& [id, cfg] : buckets_) out->push_back(cfg);
  return true;
}

void S3Store::GetS3BucketCfgAsList(std::list<uint32_t>* ids, std::list<S3BucketCfg>* cfgs) const {
  std::shared_lock g(bucket_lock_);
  for (const auto& [id, cfg] : buckets_) {
    ids->push_back(id);
    cfgs->push_back(cfg);
  }
}

void S3Store::UpdateS3BucketState(uint32_t id, uint8_t state) {
  std::unique_lock g(bucket_lock_);
  bucket_states_[id] = state;
}

void S3Store::ListS3BucketState(std::map<uint32_t, uint8_t>* out) const {
  std::shared_lock g(bucket_lock_);
  for (const auto& [id, st] : bucket_states_) (*out)[id] = st;
}

bool S3Store::checkTieringId(uint32_t id) const {
  if (id == 0) return false;
  std::shared_lock g(tiering_lock_);
  return tierings_.count(id) != 0;
}

bool S3Store::checkTieringSize() const {
  std::shared_lock g(tiering_lock_);
  return tierings_.size() < 8000;
}

bool S3Store::checkTieringPath(const std::string& path) const {
  std::shared_lock g(tiering_lock_);
  for (const auto& [id, t] : tierings_)
    if (t.path == path) return false;
  return true;
}

bool S3Store::GetS3TieringCfg(uint32_t id, S3TieringCfg* out) const {
  std::shared_lock g(tiering_lock_);
  auto it = tierings_.find(id);
  if (it == tierings_.end()) return false;
  *out = it->second;
  return true;
}

bool S3Store::ListS3TieringCfg(std::list<S3TieringCfg>* out) const {
  std::shared_lock g(tiering_lock_);
  for (const auto& [id, t] : tierings_) out->push_back(t);
  return true;
}

void S3Store::GetS3TieringCfgAsList(std::list<uint32_t>* ids, std::list<S3TieringCfg>* cfgs) const {
  std::shared_lock g(tiering_lock_);
  for (const auto& [id, t] : tierings_) {
    ids->push_back(id);
    cfgs->push_back(t);
  }
}

bool S3Store::GetBucketInfo(uint32_t tiering_id, S3BucketInfo* out) const {
  *out = S3BucketInfo();
  std::shared_lock g(tiering_lock_);
  auto it = tierings_.find(tiering_id);
  if (it == tierings_.end()) return false;
  *out = it->second.buckets;
  return true;
}

bool S3Store::SetExecNowByTieringID(uint32_t id, uint32_t) {
  std::unique_lock g(tiering_lock_);
  auto it = tierings_.find(id);
  if (it == tierings_.end()) return false;
  it->second.exec_now.store(true);
  return true;
}

bool S3Store::GetAndResetExecNowByTieringID(uint32_t id) {
  std::unique_lock g(tiering_lock_);
  auto it = tierings_.find(id);
  return it != tierings_.end() && it->second.exec_now.exchange(false);
}

bool S3Store::GetS3LinkCfg(uint32_t link_id, S3LinkCfg* out) const {
  std::shared_lock g(link_lock_);
  auto it = links_.find(link_id);
  if (it == links_.end()) return false;
  *out = it->second;
  return true;
}

// Link flags sit under the tiering lock; the link lock is taken inside it so
// the map cannot be replaced meanwhile (the sync takes the link lock alone).
bool S3Store::SetExecNowByS3LinkID(uint32_t link_id) {
  std::unique_lock g(tiering_lock_);
  std::shared_lock l(link_lock_);
  auto it = links_.find(link_id);
  if (it == links_.end()) return false;
  it->second.exec_now.store(true);
  return true;
}

bool S3Store::GetAndResetExecNowByS3LinkId(uint32_t link_id) {
  std::unique_lock g(tiering_lock_);
  std::shared_lock l(link_lock_);
  auto it = links_.find(link_id);
  return it != links_.end() && it->second.exec_now.exchange(false);
}

void S3Store::SyncS3InfoFromList(const std::list<uint32_t>& bucket_ids, const std::list<S3BucketCfg>& buckets,
                                 const std::list<uint32_t>& tiering_ids, const std::list<S3TieringCfg>& tierings,
                                 const std::list<S3LinkCfg>& links) {
  const bool dbg = LogEnabled(LogTopic::S3, LogDbg);
  // Buckets, first half: the new map is built outside any lock.
  std::map<uint32_t, S3BucketCfg> new_buckets;
  if (bucket_ids.empty() && buckets.empty()) {
    std::unique_lock g(bucket_lock_);
    buckets_.clear();
  } else if (bucket_ids.size() != buckets.size()) {
    // The mgr's lists disagree: the buckets keep their previous contents.
  } else {
    auto cfg = buckets.begin();
    for (uint32_t id : bucket_ids) {
      new_buckets[id] = *cfg;
      if (dbg) ZLOG_DBG(LogTopic::S3, "bcfg={}", cfg->ToStr());
      ++cfg;
    }
  }

  // Tiering.
  if (tiering_ids.empty() && tierings.empty()) {
    std::unique_lock g(tiering_lock_);
    tierings_.clear();
  } else if (tiering_ids.size() != tierings.size()) {
    new_buckets.clear();  // the bucket half is skipped with them
  } else {
    std::map<uint32_t, S3TieringCfg> new_tierings;
    auto cfg = tierings.begin();
    for (uint32_t id : tiering_ids) {
      new_tierings[id] = *cfg;  // copies start with exec_now false
      const S3BucketInfo& b = cfg->buckets;
      if (!new_buckets.empty() && b.second_bucket_id != 0 && b.default_bucket_id != 0) {
        auto it = new_buckets.find(b.default_bucket_id);
        if (it != new_buckets.end()) it->second.state = b.state;
      }
      ++cfg;
    }
    std::unique_lock g(tiering_lock_);
    for (auto& [id, old] : tierings_) {
      if (!old.exec_now.exchange(false)) continue;
      auto it = new_tierings.find(id);
      if (it != new_tierings.end()) it->second.exec_now.store(true);
    }
    tierings_.swap(new_tierings);
  }

  // Buckets, second half.
  if (!new_buckets.empty()) {
    std::unique_lock g(bucket_lock_);
    buckets_.swap(new_buckets);
    if (dbg)
      for (const auto& [id, cfg] : buckets_) ZLOG_DBG(LogTopic::S3, "bcfg={}", cfg.ToStr());
  }

  // Links.
  std::map<uint32_t, S3LinkCfg> new_links;
  for (const auto& l : links) new_links.emplace(l.link_id, l);  // the first of an id wins
  std::unique_lock g(link_lock_);
  links_.swap(new_links);
}

bool S3Store::AddS3TieringCfg(uint32_t id, const S3TieringCfg& cfg) {
  std::unique_lock g(tiering_lock_);
  tierings_[id] = cfg;  // the copy starts with exec_now false
  next_tiering_id_ = std::max(next_tiering_id_, id + 1);
  return true;
}

bool S3Store::DeleteS3TieringCfg(uint32_t id) {
  std::unique_lock g(tiering_lock_);
  if (tierings_.erase(id)) return true;
  g.unlock();
  ZLOG_ERR(LogTopic::General, "Failed to delete tiering cfg. tiering_id={}", id);
  return false;
}

uint32_t S3Store::next_tiering_id() const {
  std::shared_lock g(tiering_lock_);
  return next_tiering_id_;
}

uint32_t S3Store::next_bucket_id() const {
  std::shared_lock g(bucket_lock_);
  return next_bucket_id_;
}

namespace {

bool HandState(uint8_t s) { return s == S3BucketState_ManuallyUp || s == S3BucketState_ManuallyDown; }
bool FreeStatus(uint32_t s) {
  return s == TieringResync_Idle || s == TieringResync_Aborted || s == TieringResync_Stopped;
}
bool EndStatus(uint32_t s) {
  return s == TieringResync_Ended || s == TieringResync_Aborted || s == TieringResync_Stopped;
}
int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

void S3Store::UpdateS3TieringCfgList(const std::list<uint32_t>& ids, const std::list<S3TieringCfg>& cfgs) {
  std::unique_lock g(tiering_lock_);
  auto id = ids.begin();
  for (auto c_it = cfgs.begin(); c_it != cfgs.end() && id != ids.end(); ++c_it, ++id) {
    const S3TieringCfg& c = *c_it;
    auto it = tierings_.find(*id);
    if (it == tierings_.end()) continue;
    uint8_t& stored = it->second.buckets.state;
    if (HandState(stored) || HandState(c.buckets.state)) continue;
    stored = c.buckets.state;
  }
}

bool S3Store::SetBucketDefaultConsistency(uint32_t tiering_id, uint8_t consistency, bool* changed) {
  *changed = false;
  std::unique_lock g(tiering_lock_);
  auto it = tierings_.find(tiering_id);
  if (it == tierings_.end()) return false;
  if (it->second.buckets.consistency != consistency) {
    it->second.buckets.consistency = consistency;
    *changed = true;
  }
  return true;
}

void S3Store::ResetData(std::map<uint32_t, S3BucketCfg>* buckets, std::map<uint32_t, S3TieringCfg>* tierings,
                        uint32_t next_bucket_id, uint32_t next_tiering_id) {
  std::unique_lock b(bucket_lock_);
  std::unique_lock t(tiering_lock_);
  buckets_.swap(*buckets);
  tierings_.swap(*tierings);
  next_bucket_id_ = next_bucket_id;
  next_tiering_id_ = next_tiering_id;
}

bool S3Store::GetTieringResyncInfo(uint32_t id, S3TieringResyncInfo* out) const {
  std::shared_lock g(resync_lock_);
  auto it = resyncs_.find(id);
  if (it == resyncs_.end()) return false;
  *out = it->second;
  return true;
}

void S3Store::SetTieringResyncState(uint32_t id, uint32_t status, bool full) {
  std::unique_lock g(resync_lock_);
  auto it = resyncs_.find(id);
  const int64_t now = NowSeconds();
  if (it == resyncs_.end()) {
    S3TieringResyncInfo r;
    r.tiering_id = id;
    r.state = status;
    if (status == TieringResync_Running) {
      r.full = full;
      r.start_time = now;
      r.epoch = 1;
    } else {
      r.end_time = now;
    }
    resyncs_.emplace(id, r);
    return;
  }
  S3TieringResyncInfo& r = it->second;
  if (r.state == status) return;
  r.state = status;
  if (status == TieringResync_Running) {
    r.full = full;
    r.epoch += 1;
    r.start_time = now;
    r.end_time = 0;
    r.dispatched = r.failed = r.completed = 0;
  } else {
    r.end_time = now;
  }
}

void S3Store::UpdateTieringResyncState(uint32_t id, uint32_t status) {
  std::unique_lock g(resync_lock_);
  auto it = resyncs_.find(id);
  if (it == resyncs_.end() || it->second.state == status) return;
  it->second.state = status;
  if (EndStatus(status)) it->second.end_time = NowSeconds();
}

void S3Store::ResetTieringResyncState(uint32_t id) {
  std::unique_lock g(resync_lock_);
  auto it = resyncs_.find(id);
  if (it == resyncs_.end()) return;
  it->second = S3TieringResyncInfo();
  it->second.tiering_id = id;
}

bool S3Store::SetTieringResyncType(uint32_t id, bool full) {
  std::unique_lock g(resync_lock_);
  auto it = resyncs_.find(id);
  if (it == resyncs_.end()) return false;
  it->second.full = full;
  return true;
}

bool S3Store::IsTieringResyncFree(uint32_t id) const {
  std::shared_lock g(resync_lock_);
  auto it = resyncs_.find(id);
  return it == resyncs_.end() || FreeStatus(it->second.state);
}

bool S3Store::IsTieringResyncAsFull(uint32_t id) const {
  std::shared_lock g(resync_lock_);
  auto it = resyncs_.find(id);
  return it != resyncs_.end() && it->second.full;
}

uint32_t S3Store::GetTieringResyncEpoch(uint32_t id) const {
  std::shared_lock g(resync_lock_);
  auto it = resyncs_.find(id);
  return it == resyncs_.end() ? 0 : it->second.epoch;
}

bool S3Store::IsTieringResyncRunning(uint32_t id) const {
  std::shared_lock g(resync_lock_);
  auto it = resyncs_.find(id);
  return it != resyncs_.end() && it->second.state == TieringResync_Running;
}

bool S3Store::IsTieringResyncNotRunning(uint32_t id) const {
  std::shared_lock g(resync_lock_);
  auto it = resyncs_.find(id);
  return it != resyncs_.end() && it->second.state == TieringResync_Idle;
}

void S3Store::GetTieringFullResyncAsList(std::list<S3TieringResyncInfo>* out) const {
  out->clear();
  std::shared_lock g(resync_lock_);
  for (const auto& [id, r] : resyncs_)
    if (r.full) out->push_back(r);
}

bool S3Store::TieringResyncIncrease(uint32_t id, uint32_t epoch, bool task, bool failed, bool finished) {
  std::unique_lock g(resync_lock_);
  auto it = resyncs_.find(id);
  if (it == resyncs_.end() || it->second.epoch != epoch) return false;
  if (task) ++it->second.dispatched;
  if (failed) ++it->second.failed;
  if (finished) ++it->second.completed;
  return true;
}

bool S3Store::IsTieringResyncFinished(uint32_t id, bool* failed) const {
  *failed = false;
  std::shared_lock g(resync_lock_);
  auto it = resyncs_.find(id);
  if (it == resyncs_.end()) return true;
  if (it->second.failed != 0) {
    *failed = true;
    return true;
  }
  return it->second.completed == it->second.dispatched;
}

bool S3Store::CheckS3TieringNeedResync() {
  bool answer = false;
  auto lookup = [this](uint32_t id) -> std::optional<S3TieringResyncInfo> {
    std::shared_lock g(resync_lock_);
    auto it = resyncs_.find(id);
    if (it == resyncs_.end()) return std::nullopt;
    return it->second;
  };
  std::shared_lock g(tiering_lock_);
  for (const auto& [id, t] : tierings_) {
    const S3BucketInfo& b = t.buckets;
    if (b.second_bucket_id == 0) continue;
    const uint8_t c = b.consistency;
    auto entry = lookup(id);
    if (!entry || FreeStatus(entry->state)) {
      if (c == 1 || c == 2) {
        SetTieringResyncState(id, TieringResync_Running, c == 1);
        answer = true;
      }
      continue;
    }
    entry = lookup(id);
    if (!entry || entry->state != TieringResync_Running) {
      if (c == 0) {
        ZLOG_INFO(LogTopic::General, "Reset tiering resync, tieringID={}, because of local bucket clean.", id);
        ResetTieringResyncState(id);
      }
      continue;
    }
    if (b.state == S3BucketState_ManuallyDown || b.state == S3BucketState_Down) {
      ZLOG_INFO(LogTopic::General, "abort this recover tiering, tieringID={}, because of bad local bucket.", id);
      SetTieringResyncState(id, TieringResync_Aborted, true);
      answer = true;
    } else if (c == 2 && entry->full) {
      ZLOG_DBG(LogTopic::General, "Ignore this tieringID={} inc-resync, because full-resync is in progress.", id);
    } else if (c == 1 && !entry->full) {
      SetTieringResyncState(id, TieringResync_Running, true);
      answer = true;
    }
  }
  return answer;
}

}  // namespace s3
