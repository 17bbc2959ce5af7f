// Server side of the bucket-link chunk operation (2187): on the master osd of
// the chunk's erasure-coded group it preloads one strip of a tiered chunk
// into the block cache (op 1), uploads one strip as one part of the linked
// bucket's multipart upload (op 2), reports or clears the chunk's
// needs-upload bit (ops 3 and 5), or only runs the checks (op 4). Exactly one
// answer (2188) per request; no failure drops the connection. One object per
// request, run by one worker thread; the tiered chunk it binds is shared
// through the chunk cache and locked by its own operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/zarn_err.h"
#include "s3/s3_io.h"
#include "tiering/bucket_link_chunk_op_msgs.h"

struct BucketLinkEnv;
struct ChunkHandlerEnv;
struct S3BucketCfg;
namespace tiering {
class LocalChunk;
}  // namespace tiering

namespace s3link {

class BucketLinkChunkOpMsgEx : public BucketLinkChunkOpMsg {
 public:
  // The largest strip (and k x ec_block_size) an export holds in memory.
  static constexpr uint64_t kMaxStripBytes = 64ull << 20;

  bool Process(RespCtx& ctx) override;

  [[nodiscard]] ZarnErr PreloadChunk(const std::string& path);
  [[nodiscard]] ZarnErr SetChunkDontUpload();
  [[nodiscard]] ZarnErr ExportChunk(S3BucketCfg& cfg, BucketLinkChunkOpRespMsg& rsp, const std::string& path);
  [[nodiscard]] ZarnErr ExportLocalChunk(S3BucketCfg& cfg, BucketLinkChunkOpRespMsg& rsp, const std::string& path,
                                         uint64_t chunk_size, uint16_t k);
  [[nodiscard]] ZarnErr ExportOnS3Chunk(S3BucketCfg& cfg, BucketLinkChunkOpRespMsg& rsp, const std::string& path,
                                        uint64_t chunk_size, uint16_t k);
  // The chunk's bytes [off, off + len) into `buf` through the chunk read
  // handler run in process; true when exactly `len` bytes came.
  bool GatherData(char* buf, uint64_t off, uint32_t len, uint64_t capacity);

  // The size of the chunk at stripe position partno mod stripe_chunks of a
  // file of `fsize` bytes laid out in strips of `strip` over `width` chunks.
  // The caller has checked strip, width and stripe_chunks to be non-zero.
  static uint64_t ChunkSizeOf(int64_t fsize, uint32_t strip, uint32_t width, uint32_t partno,
                              uint16_t stripe_chunks);

 private:
  // Steps 3 to 8 of Process: the answer's err.
  ZarnErr Run(RespCtx& ctx, BucketLinkChunkOpRespMsg& rsp);
  // The request's sizes, checked before any file is made or any byte held.
  bool ExportSizesValid() const;
  // One part from `buf` of `len` bytes; 0 with the part in the answer.
  ZarnErr Upload(S3BucketCfg& cfg, BucketLinkChunkOpRespMsg& rsp, char* buf, uint64_t len,
                 const std::string& path, bool on_s3);

  BucketLinkEnv* env_ = nullptr;
  ChunkHandlerEnv* chunk_env_ = nullptr;
  uint16_t master_ = 0;
  bool ran_op_ = false;  // the checks passed and the operation ran
  std::shared_ptr<tiering::LocalChunk> chunk_;
};

}  // namespace s3link

// Start-up: makes the handler the class of 2187 (over the factory's pending
// entry) and its answer the class of 2188.
class NetMessageFactory;
void RegisterBucketLinkHandlers(NetMessageFactory& factory);
