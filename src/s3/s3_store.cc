#include "s3/s3_store.h"

#include <algorithm>
#include <mutex>

#include "common/logger.h"

S3BucketCfg S3Store::GetS3BucketCfg(uint32_t id) const {
  {
    std::shared_lock g(bucket_lock_);
    auto it = buckets_.find(id);
    if (it != buckets_.end()) return it->second;
  }
  ZLOG_WARN(LogTopic::S3, "Failed to find bucket config bucket_id={}", id);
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
  ZLOG_ERR(LogTopic::S3, "Failed to delete bucket config, not found bucket_id={}", id);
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
    ZLOG_ERR(LogTopic::S3, "Refused bucket configs of unequal lists ids={} cfgs={}", bucket_ids.size(),
             buckets.size());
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
    ZLOG_ERR(LogTopic::S3, "Refused tiering configs of unequal lists ids={} cfgs={}", tiering_ids.size(),
             tierings.size());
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
