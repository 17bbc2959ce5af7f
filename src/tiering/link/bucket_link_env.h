// What the bucket-link chunk operation reaches beyond its request and the
// chunk handlers' environment: the tiered-chunk cache, the S3 store and the
// tiering client pool, the over-quota project set and the sender check. The
// application fills one, lends it before the request queues start and
// withdraws it at stop; handlers made by the factory find it through
// Current() and refuse while there is none. Read-only once lent; any
// worker thread may call the hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/process_registry.h"
#include "net/message/net_message.h"
#include "s3/s3_io.h"

namespace s3 {
class AwsS3ClientPool;
class S3Store;
}  // namespace s3
namespace tiering {
class LocalChunkCache;
}  // namespace tiering

struct BucketLinkEnv {
  tiering::LocalChunkCache* chunks = nullptr;
  s3::S3Store* store = nullptr;
  s3::AwsS3ClientPool* pool = nullptr;
  // Whether the project is over its space quota (the set the mgr sends).
  std::function<bool(uint64_t project)> project_over_quota = [](uint64_t) { return false; };
  // Whether the request comes from a link requester (a mgr or a metadata
  // server); the default admits nobody.
  std::function<bool(const NetMessage::RespCtx& ctx)> from_link_requester = [](const NetMessage::RespCtx&) {
    return false;
  };
  // The S3 object of an export's upload; empty: s3::CreateS3IO.
  std::function<std::shared_ptr<s3::S3IO>(uint8_t type, s3::AwsS3ClientPool* pool)> make_io;

  // The one the App lent (ProcessRegistry::bucket_link); null without one.
  static BucketLinkEnv* Current() { return ProcessRegistry::Get().bucket_link.load(std::memory_order_acquire); }
};
