// The daemon-wide copy of the mgr's S3 settings: bucket configurations and
// the bucket states this daemon measured, tiering and link configurations.
// One per process, owned by the application; filled and replaced only from
// the mgr's download. Any thread may call; the bucket lock guards bucket
// configurations and states, the tiering lock the tiering map and every
// execute-now flag, the link lock the link map, the resync lock the resync
// states. Lists come in ascending id.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <shared_mutex>

#include "net/message/catalogue/s3_config_records.h"
#include "net/message/catalogue/tiering_stat_msgs.h"

namespace s3 {

class S3Store {
 public:
  // A copy of the bucket's configuration; the default record (id 0) and a
  // warning when it is not configured.
  S3BucketCfg GetS3BucketCfg(uint32_t id) const;
  bool checkS3BucketCfg(uint32_t id) const;
  // The default bucket is configured and the second is 0 or configured.
  bool CheckBucketCfgs(const S3BucketInfo& info) const;
  bool AddS3BucketCfg(uint32_t id, const S3BucketCfg& cfg);
  bool DeleteS3BucketCfg(uint32_t id);
  bool ListS3BucketCfg(std::list<S3BucketCfg>* out) const;
  void GetS3BucketCfgAsList(std::list<uint32_t>* ids, std::list<S3BucketCfg>* cfgs) const;
  void UpdateS3BucketState(uint32_t id, uint8_t state);
  // Sets every stored state into `out`; other keys of `out` stay.
  void ListS3BucketState(std::map<uint32_t, uint8_t>* out) const;

  bool checkTieringId(uint32_t id) const;
  // True while fewer than 8000 tiering configurations are stored.
  bool checkTieringSize() const;
  // False when some tiering configuration has this path.
  bool checkTieringPath(const std::string& path) const;
  bool GetS3TieringCfg(uint32_t id, S3TieringCfg* out) const;
  // Inserts or overwrites (execute-now false); the next tiering id becomes
  // at least id + 1.
  bool AddS3TieringCfg(uint32_t id, const S3TieringCfg& cfg);
  bool DeleteS3TieringCfg(uint32_t id);
  uint32_t next_tiering_id() const;
  uint32_t next_bucket_id() const;
  // Takes the listed placement states of stored ids, except over a state set
  // by hand (1 or 2) and except listed hand states. The record carries no
  // id of its own, so the ids come paired as in the sync.
  void UpdateS3TieringCfgList(const std::list<uint32_t>& ids, const std::list<S3TieringCfg>& cfgs);
  bool SetBucketDefaultConsistency(uint32_t tiering_id, uint8_t consistency, bool* changed);
  bool ListS3TieringCfg(std::list<S3TieringCfg>* out) const;
  void GetS3TieringCfgAsList(std::list<uint32_t>* ids, std::list<S3TieringCfg>* cfgs) const;
  bool GetBucketInfo(uint32_t tiering_id, S3BucketInfo* out) const;
  bool SetExecNowByTieringID(uint32_t id, uint32_t unused = 0);
  bool GetAndResetExecNowByTieringID(uint32_t id);
  bool GetS3LinkCfg(uint32_t link_id, S3LinkCfg* out) const;
  bool SetExecNowByS3LinkID(uint32_t link_id);
  bool GetAndResetExecNowByS3LinkId(uint32_t link_id);

  // Replaces the configurations from the mgr's five lists. A bucket or
  // tiering pair of lists of unequal length is no error: that part of the
  // store stays; an unequal tiering pair also keeps the buckets. Bucket
  // states are never touched.
  void SyncS3InfoFromList(const std::list<uint32_t>& bucket_ids, const std::list<S3BucketCfg>& buckets,
                          const std::list<uint32_t>& tiering_ids, const std::list<S3TieringCfg>& tierings,
                          const std::list<S3LinkCfg>& links);

  // Swaps the bucket and tiering maps with the caller's (bucket lock, then
  // tiering lock) and sets both next ids.
  void ResetData(std::map<uint32_t, S3BucketCfg>* buckets, std::map<uint32_t, S3TieringCfg>* tierings,
                 uint32_t next_bucket_id, uint32_t next_tiering_id);

  // Tiering resync states (resync lock). Times are wall-clock seconds.
  bool GetTieringResyncInfo(uint32_t id, S3TieringResyncInfo* out) const;
  void SetTieringResyncState(uint32_t id, uint32_t status, bool full);
  void UpdateTieringResyncState(uint32_t id, uint32_t status);
  void ResetTieringResyncState(uint32_t id);
  bool SetTieringResyncType(uint32_t id, bool full);
  bool IsTieringResyncFree(uint32_t id) const;
  bool IsTieringResyncAsFull(uint32_t id) const;
  uint32_t GetTieringResyncEpoch(uint32_t id) const;
  bool IsTieringResyncRunning(uint32_t id) const;
  bool IsTieringResyncNotRunning(uint32_t id) const;
  void GetTieringFullResyncAsList(std::list<S3TieringResyncInfo>* out) const;
  // Counts only into the entry's current epoch.
  bool TieringResyncIncrease(uint32_t id, uint32_t epoch, bool task, bool failed, bool finished);
  bool IsTieringResyncFinished(uint32_t id, bool* failed) const;
  // Starts, aborts or resets resyncs from the placements of the tiering
  // configurations with a second bucket; true when one was started or aborted.
  bool CheckS3TieringNeedResync();

 private:
  std::map<uint32_t, S3BucketCfg> buckets_;
  std::map<uint32_t, uint8_t> bucket_states_;
  std::map<uint32_t, S3TieringCfg> tierings_;
  std::map<uint32_t, S3LinkCfg> links_;
  std::map<uint32_t, S3TieringResyncInfo> resyncs_;
  uint32_t next_bucket_id_ = 0;
  uint32_t next_tiering_id_ = 0;
  mutable std::shared_mutex bucket_lock_;
  mutable std::shared_mutex tiering_lock_;
  mutable std::shared_mutex link_lock_;
  mutable std::shared_mutex resync_lock_;
};

}  // namespace s3
