// The daemon-wide copy of the mgr's S3 settings: bucket configurations and
// the bucket states this daemon measured, tiering and link configurations.
// One per process, owned by the application; filled and replaced only from
// the mgr's download. Any thread may call; the bucket lock guards bucket
// configurations and states, the tiering lock the tiering map and every
// execute-now flag, the link lock the link map. Lists come in ascending id.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <shared_mutex>

#include "net/message/catalogue/s3_config_records.h"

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
  bool ListS3TieringCfg(std::list<S3TieringCfg>* out) const;
  void GetS3TieringCfgAsList(std::list<uint32_t>* ids, std::list<S3TieringCfg>* cfgs) const;
  bool GetBucketInfo(uint32_t tiering_id, S3BucketInfo* out) const;
  bool SetExecNowByTieringID(uint32_t id, uint32_t unused = 0);
  bool GetAndResetExecNowByTieringID(uint32_t id);
  bool GetS3LinkCfg(uint32_t link_id, S3LinkCfg* out) const;
  bool SetExecNowByS3LinkID(uint32_t link_id);
  bool GetAndResetExecNowByS3LinkId(uint32_t link_id);

  // Replaces the configurations from the mgr's five lists. A bucket or
  // tiering pair of lists of unequal length is refused (ERR line) and that
  // part of the store stays; an unequal tiering pair also keeps the buckets.
  // Bucket states are never touched.
  void SyncS3InfoFromList(const std::list<uint32_t>& bucket_ids, const std::list<S3BucketCfg>& buckets,
                          const std::list<uint32_t>& tiering_ids, const std::list<S3TieringCfg>& tierings,
                          const std::list<S3LinkCfg>& links);

 private:
  std::map<uint32_t, S3BucketCfg> buckets_;
  std::map<uint32_t, uint8_t> bucket_states_;
  std::map<uint32_t, S3TieringCfg> tierings_;
  std::map<uint32_t, S3LinkCfg> links_;
  uint32_t next_bucket_id_ = 0;
  mutable std::shared_mutex bucket_lock_;
  mutable std::shared_mutex tiering_lock_;
  mutable std::shared_mutex link_lock_;
};
