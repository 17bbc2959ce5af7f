// An in-memory bucket behind the S3IO interface: objects by key, a scripted
// status per operation, counts of HEADs and GETs, and an optional gate that
// holds GETs until the test opens it. Any thread may call.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "s3/s3_alloc.h"
#include "s3/s3_io.h"

class FakeS3IO final : public s3::S3IO {
 public:
  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::map<std::string, std::string> etags;
  // Non-zero: every GET / HEAD answers it (GETs read nothing then).
  uint8_t get_status = 0;
  uint8_t head_status = 0;
  // Bytes a successful GET delivers at most (-1: all asked for).
  int64_t short_get = -1;
  std::atomic<int> heads{0};
  std::atomic<int> gets{0};
  std::atomic<int> gets_waiting{0};
  bool gate_closed = false;
  std::condition_variable gate;

  void Open() {
    {
      std::lock_guard<std::mutex> g(mu);
      gate_closed = false;
    }
    gate.notify_all();
  }

  s3::S3Status HeadObject(s3::Context& ctx, bool) override {
    ++heads;
    std::lock_guard<std::mutex> g(mu);
    if (head_status != 0) return head_status;
    auto it = objects.find(ctx.s3key);
    if (it == objects.end()) return s3::S3Status::S3NotFound;
    ctx.s3_size = static_cast<int64_t>(it->second.size());
    ctx.etag = etags[ctx.s3key];
    return s3::S3Status::Ok;
  }

  s3::S3Status GetObjectToBuffer(s3::Context& ctx, char** buffer) override {
    ++gets;
    std::unique_lock<std::mutex> g(mu);
    ++gets_waiting;
    gate.wait(g, [&] { return !gate_closed; });
    --gets_waiting;
    ctx.bytes_read = 0;
    if (get_status != 0) return get_status;
    auto it = objects.find(ctx.s3key);
    if (it == objects.end()) return s3::S3Status::S3NotFound;
    const std::string& obj = it->second;
    if (ctx.s3_off >= obj.size()) return s3::S3Status::S3InvalidRange;
    uint64_t n = std::min<uint64_t>(ctx.len, obj.size() - ctx.s3_off);
    if (short_get >= 0) n = std::min<uint64_t>(n, static_cast<uint64_t>(short_get));
    if (*buffer == nullptr && ctx.len != 0) *buffer = s3::S3Alloc::Malloc("ZARN_TRANSFER", ctx.len);
    std::copy(obj.data() + ctx.s3_off, obj.data() + ctx.s3_off + n, *buffer);
    ctx.bytes_read = n;
    return s3::S3Status::Ok;
  }

  s3::S3Status GetObject(s3::Context&) override { return s3::S3Status::S3Failed; }
  s3::S3Status PutObject(s3::Context&) override { return s3::S3Status::S3Failed; }
  s3::S3Status DelObject(s3::Context&) override { return s3::S3Status::S3Failed; }
  s3::S3Status ListObjects(s3::ListObjectsContext&) override { return s3::S3Status::S3Failed; }
  std::string CreateMultipartUploadID(const S3BucketCfg&, const std::string&, const std::string&) override {
    return "";
  }
  s3::S3Status CompleteMultipartUpload(const S3BucketCfg&, const std::string&, const std::string&,
                                       std::list<s3::JointPutCompletedPart>&, std::string&,
                                       std::string) override {
    return s3::S3Status::S3Failed;
  }
  s3::S3Status PutJointObject(s3::JointPutContext&) override { return s3::S3Status::S3Failed; }
  s3::TestBucketResult TestBucket(const S3BucketCfg&, bool) override { return {}; }
  s3::S3Status AbortMultipartUpload(const std::string&, const std::string&) override {
    return s3::S3Status::S3Failed;
  }
};
