// RouteIO: the route of one tiered chunk on one osd to its default and
// second bucket, with one s3::S3IO per bucket. Reads and heads go to
// the default bucket and fall back to the second; puts and deletes reach
// both. Owned by its LocalChunk; Init runs under the chunk lock, after which
// several threads may route at once (the fields are only read).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/catalogue/s3_config_records.h"
#include "s3/s3_io.h"

namespace s3 {
class AwsS3ClientPool;
class S3Store;
}  // namespace s3

namespace tiering {

// Where a route finds the store, the client pool and the cluster state its
// abort check reads. Empty hooks answer "healthy master".
struct RouteEnv {
  s3::S3Store* store = nullptr;
  s3::AwsS3ClientPool* pool = nullptr;
  std::function<bool(uint16_t osd)> is_ec_master;
  std::function<bool(uint16_t osd)> is_up_clean;
  std::function<int(uint16_t mds)> mds_mirror_role;
  // Tests replace the S3 objects the route makes.
  std::function<std::shared_ptr<s3::S3IO>(uint8_t type, s3::AwsS3ClientPool* pool)> make_io;
};

class RouteIO {
 public:
  // Value 1 of a status: the bucket was not asked (no s3::S3Status has it).
  static constexpr uint8_t kNotAsked = 1;

  struct [[nodiscard]] Result {
    uint8_t default_status = 0;
    uint8_t second_status = 0;
    bool is_default = true;
    // "({},{},default)" or "({},{},backup)".
    std::string ToStr() const;
  };

  void SetEnv(const RouteEnv* env) { env_ = env; }

  bool Init(uint16_t mds, uint16_t local_osd, const S3BucketInfo& binfo);
  bool IsDefaultBucketDown() const;

  Result HeadObject(s3::Context& ctx, bool unused);
  Result GetObjectToBuffer(s3::Context& ctx, char** buffer);
  Result GetObject(s3::Context& ctx);
  Result GetBackupObject(s3::Context& ctx);
  Result HeadBackupObject(s3::Context& ctx, bool unused);
  Result PutObject(s3::Context& ctx);
  Result PutDefaultObject(s3::Context& ctx);
  Result DelObject(s3::Context& ctx);
  Result DelDefaultObject(s3::Context& ctx);
  int PrepareCompressPath(s3::Context& ctx);

  // The check every S3 object of the route installs: true stops a running
  // upload once the local osd is no longer the healthy master of its group.
  bool ShouldAbort(uint16_t mds, uint16_t local_osd, bool skip) const;
  static bool CheckAbort(const RouteEnv* env, uint16_t mds, uint16_t local_osd, bool skip);

  const S3BucketInfo& binfo() const { return binfo_; }
  bool has_second() const { return binfo_.second_bucket_id != 0; }
  const std::shared_ptr<s3::S3IO>& default_io() const { return default_io_; }
  const std::shared_ptr<s3::S3IO>& second_io() const { return second_io_; }

 private:
  // The default bucket's half of a PUT: skipped while that bucket is down.
  uint8_t PutToDefault(s3::Context& ctx);
  bool LoadBucket(uint32_t id, bool is_default);
  std::shared_ptr<s3::S3IO> MakeIO(const S3BucketCfg& cfg);
  // The read-and-fallback rule shared by gets and heads.
  Result RouteRead(const std::function<s3::S3Status(s3::S3IO&)>& op);

  const RouteEnv* env_ = nullptr;
  uint16_t mds_ = 0;
  uint16_t local_osd_ = 0;
  s3::AbortCheck abort_check_;
  S3BucketInfo binfo_;
  S3BucketCfg default_bcfg_;
  S3BucketCfg second_bcfg_;
  std::shared_ptr<s3::S3IO> default_io_;
  std::shared_ptr<s3::S3IO> second_io_;
};

}  // namespace tiering
