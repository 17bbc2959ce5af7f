// s3::AwsIO, the one implementation of s3::S3IO: every request
// references the bucket's AwsS3Client in its pool for its duration and
// rotates over the bucket's hosts, taking a host that failed out of
// rotation. Never throws for failures of the store: each answers an S3Status
// and logs on topic s3. The operations are spread over aws_io_read.cc,
// aws_io_meta.cc and aws_io_upload.cc.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "s3/aws_s3_client.h"
#include "s3/s3_io.h"
#include "s3/transfer_manager.h"

namespace s3 {

class AwsS3ClientPool;

class AwsIO final : public S3IO {
 public:
  static constexpr const char* kAllocationTag = "ZARN_TRANSFER";
  static constexpr const char* kOldEtagEid = "zarn-old-etag-eid";

  explicit AwsIO(AwsS3ClientPool* pool) : pool(pool) {}
  ~AwsIO() = default;

  void InitForOsd(uint16_t mds, uint16_t local_osd, S3BucketCfg& bcfg, AbortCheck check) override;
  S3Status GetObject(Context& ctx) override;
  S3Status HeadObject(Context& ctx, bool unused) override;
  S3Status PutObject(Context& ctx) override;
  S3Status DelObject(Context& ctx) override;
  S3Status ListObjects(ListObjectsContext& ctx) override;
  std::string CreateMultipartUploadID(const S3BucketCfg& bcfg, const std::string& key,
                                      const std::string& old_etag_eid) override;
  S3Status CompleteMultipartUpload(const S3BucketCfg& bcfg, const std::string& key, const std::string& upload_id,
                                   std::list<JointPutCompletedPart>& parts, std::string& new_etag,
                                   std::string expected_old_etag_eid) override;
  S3Status PutJointObject(JointPutContext& ctx) override;
  S3Status PutJointObjectFromBuffer(JointPutContext& ctx, char* buffer) override;
  S3Status GetObjectToBuffer(Context& ctx, char** buffer) override;
  TestBucketResult TestBucket(const S3BucketCfg& cfg, bool fail_fast) override;
  S3Status AbortMultipartUpload(const std::string& key, const std::string& upload_id) override;

  // A failure of the host that answered: retryable, or "IncompleteBody".
  static bool ShouldRetry(const S3Error& e);
  static std::string StatusToStr(TransferStatus s);
  static std::string StatusToStr(int s);
  // The single-request threshold of `cfg` in `pool`.
  static uint64_t SingleThreshold(const S3BucketCfg& cfg, const AwsS3ClientPool* pool);
  // The wait before a transfer's retry on the same host (1000 ms); tests
  // shorten it.
  static void SetRetryDelayMs(uint32_t ms);
  static uint32_t RetryDelayMs();

  AwsS3ClientPool* pool;

 private:
  using Meta = std::map<std::string, std::string>;
  S3Status SingleGetObjectSync(AwsS3Client& client, const std::string& local_file, const std::string& bucket,
                               const std::string& key, Meta& meta, uint64_t local_off, uint64_t len,
                               uint64_t s3_off, const std::string& etag, const std::string& old_etag_eid,
                               uint64_t* got);
  S3Status MultiGetObjectSync(AwsS3Client& client, const std::string& local_file, const std::string& bucket,
                              const std::string& key, Meta& meta, uint64_t local_off, uint64_t len,
                              uint64_t s3_off, const std::string& etag, const std::string& old_etag_eid,
                              uint64_t* got);
  S3Status SingleGetObjectSyncToBuffer(AwsS3Client& client, const std::string& bucket, const std::string& key,
                                       Meta& meta, uint64_t local_off, uint64_t len, uint64_t s3_off,
                                       const std::string& etag, const std::string& old_etag_eid, char** buffer,
                                       uint64_t* got);
  S3Status MultiGetObjectToBufferSync(AwsS3Client& client, const std::string& bucket, const std::string& key,
                                      Meta& meta, uint64_t local_off, uint64_t len, uint64_t s3_off,
                                      const std::string& etag, const std::string& old_etag_eid, char** buffer,
                                      uint64_t* got);
  S3Status MultiGet(AwsS3Client& client, const std::string& local_file, int fd, const std::string& bucket,
                    const std::string& key, Meta& meta, uint64_t local_off, uint64_t len, uint64_t s3_off,
                    const std::string& etag, const std::string& old_etag_eid, char* buffer, uint64_t* got);
  S3Status SinglePutObjectSync(AwsS3Client& client, const std::string& local_file, const std::string& bucket,
                               const std::string& key, const Meta& meta, std::string& etag, int64_t size);
  S3Status MultiPutObjectSync(AwsS3Client& client, const std::string& local_file, const std::string& bucket,
                              const std::string& key, const Meta& meta, std::string& etag);
  S3Status UploadOnePart(AwsS3Client& client, JointPutContext& ctx, int32_t part_number, const char* data,
                         uint64_t len, std::string* err);
};

// Holds one reference of a client of `pool` for a request's duration.
class ClientRef {
 public:
  ClientRef(AwsS3ClientPool* pool, const S3BucketCfg& cfg);
  ~ClientRef();
  ClientRef(const ClientRef&) = delete;
  ClientRef& operator=(const ClientRef&) = delete;
  AwsS3Client* get() const { return client_.get(); }
  // Why no request may be sent: no pool, a client that could not be built,
  // a refused configuration.
  std::string refusal() const;

 private:
  AwsS3ClientPool* pool_;
  const S3BucketCfg& cfg_;
  std::shared_ptr<AwsS3Client> client_;
  std::string failure_;  // why the pool could not build the client
};

// The request loop of a single request: the next host, the request, and on
// a host failure SetDown and the next pass; the outcome is final when no
// host was up, on success, or on any other failure. `quiet_kind` (if not
// -1) is an error kind that neither logs nor takes the host down.
S3Outcome RunRequestLoop(AwsS3Client& client, const std::string& key,
                         const std::function<S3Outcome(S3HostClient&)>& send, bool abort_style = false,
                         int quiet_kind = -1);

}  // namespace s3
