// The S3 request interface of the tiering layer: the records of one request
// (Context, ListObjectsContext, JointPutContext), the result S3Status, and
// s3::S3IO, an object bound to one bucket configuration that gets,
// heads, puts, deletes and lists objects, runs the steps of a multipart
// upload and tests a bucket. Its one implementation is s3::AwsIO.
// One object may serve requests of several threads at once: its fields are
// only read after InitForOsd, and every request works on its own context.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/chunk_path.h"
#include "net/message/catalogue/s3_config_records.h"
#include "s3/s3_status.h"

namespace s3 {

class AwsS3ClientPool;

struct Context {
  uint64_t projquota_id = 0;
  int64_t s3_size = 0;
  std::string etag;
  int64_t size_hint = 0;
  uint64_t local_off = 0;
  uint64_t s3_off = 0;
  uint64_t len = 0;
  std::string s3key;
  std::string local_file;
  std::string eid;
  PathInfo path_info;
  int64_t mtime_ms = 0;
  std::string old_etag_eid;
  // Out of every read: the body bytes it delivered into the target, so that
  // an answer of 0 with nothing read (a range past the object's end) is
  // never taken for data.
  uint64_t bytes_read = 0;
};

struct ListedObject {
  std::string key;
  int64_t size = 0;
  std::string text;
  int64_t mtime_ms = 0;
  std::string etag;
  uint16_t flags = 0;
};

struct ListObjectsContext {
  S3BucketCfg bcfg;
  std::string prefix;
  std::string marker;
  std::list<ListedObject> objects;
  int32_t batch = 0;
  bool truncated = false;

  // Never holds the bucket's credentials.
  std::string ToStr() const;
};

struct JointPutCompletedPart {
  int32_t part_number = 0;
  std::string etag;
  static bool Compare(const JointPutCompletedPart& a, const JointPutCompletedPart& b) {
    return a.part_number < b.part_number;
  }
};

struct JointPutContext {
  S3BucketCfg bcfg;
  std::string key;
  std::string local_file;
  uint64_t end_off = 0;
  std::string upload_id;
  uint32_t part_size = 0;
  int32_t part_index = 0;
  uint16_t part_step = 1;
  uint64_t start_off = 0;
  std::list<JointPutCompletedPart> completed_parts;
};

struct TestBucketResult {
  std::string text;
  std::string err;
  bool ok = false;
};

using AbortCheck = std::function<bool(uint16_t mds, uint16_t local_osd, bool)>;

class S3IO {
 public:
  virtual void InitForOsd(uint16_t mds, uint16_t local_osd, S3BucketCfg& bcfg, AbortCheck check);
  [[nodiscard]] virtual S3Status GetObject(Context& ctx) = 0;
  [[nodiscard]] virtual S3Status HeadObject(Context& ctx, bool unused) = 0;
  [[nodiscard]] virtual S3Status PutObject(Context& ctx) = 0;
  [[nodiscard]] virtual S3Status DelObject(Context& ctx) = 0;
  [[nodiscard]] virtual S3Status ListObjects(ListObjectsContext& ctx) = 0;
  virtual std::string CreateMultipartUploadID(const S3BucketCfg& bcfg, const std::string& key,
                                              const std::string& old_etag_eid) = 0;
  [[nodiscard]] virtual S3Status CompleteMultipartUpload(const S3BucketCfg& bcfg, const std::string& key,
                                                         const std::string& upload_id,
                                                         std::list<JointPutCompletedPart>& parts,
                                                         std::string& new_etag,
                                                         std::string expected_old_etag_eid) = 0;
  [[nodiscard]] virtual S3Status PutJointObject(JointPutContext& ctx) = 0;
  [[nodiscard]] virtual S3Status PutJointObjectFromBuffer(JointPutContext& ctx, char* buffer);
  [[nodiscard]] virtual S3Status GetObjectToBuffer(Context& ctx, char** buffer);
  virtual TestBucketResult TestBucket(const S3BucketCfg& cfg, bool fail_fast) = 0;
  [[nodiscard]] virtual S3Status AbortMultipartUpload(const std::string& key, const std::string& upload_id) = 0;

  // Once at start, before any request; once at the end, after the last.
  static void InitParser();
  static void CleanupParser();

  uint16_t mds = 0;
  uint16_t local_osd = 0;
  S3BucketCfg bcfg;
  AbortCheck abort_check;

 protected:
  // Objects end only as shared objects of their concrete type.
  ~S3IO() = default;
};

// An AwsIO bound to `pool` for every type; a null pool is reported and the
// object made all the same.
std::shared_ptr<S3IO> CreateS3IO(uint8_t type, AwsS3ClientPool* pool);

}  // namespace s3
