// The chunk write request (opcode 3009) and its answer (3010, the bytes
// written or a negated ZarnErr). Over TCP the `count` data bytes follow the
// request on the same connection; for a GPU-direct write the server pulls
// them from the buffers listed in `gds`. A decoded `fh` points into the
// receive buffer, so a received message must not outlive that buffer. Same
// threading as NetMessage.
//
// Payload (little-endian, no alignment between fields; strings are u32
// length, bytes, NUL, zero padding to 4 counted from the length word):
//   [u32 prefix when msgFlags 0x2]
//   S3 block by the first set bit of 0x2000, 0x0800, 0x0400, 0x0200, 0x0100:
//     0x2000 bucket(10) i32 ons3 i32 link i32 strip str key str etag i64 s3size i64 s3off
//     0x0800 bucket(10) i32 ons3 i32 link i32 strip str key str etag i64 s3off
//     0x0400 bucket(10) i32 ons3 i32 link i32 strip str key i64 s3off
//     0x0200 u32 bucket u32 bucket2 i32 ons3 i32 link i32 strip str key i64 s3off
//     0x0100 bucket(10) i32 ons3
//   i64 off, i64 count, u32 flags
//   [u32 user, u32 group when 0x0002] [u64 proj when 0x0080]
//   str fh, u32 client, u32 owner id, str parent entry id, u16 osd
//   [gds when 0x1000]
#pragma once

#include <cstdint>
#include <string>

#include "common/chunk_path.h"
#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/catalogue/gds_info.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/plain_resp_msgs.h"

class WriteChunkMsg : public NetMessageEncDec<WriteChunkMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kWriteChunk;

  // Feature bits.
  static constexpr uint16_t kCrashCheck = 0x0001;
  static constexpr uint16_t kOwnerIds = 0x0002;
  static constexpr uint16_t kForwardOnly = 0x0004;
  static constexpr uint16_t kMirror = 0x0008;
  static constexpr uint16_t kForwarded = 0x0010;
  static constexpr uint16_t kMirrorData = 0x0020;
  static constexpr uint16_t kStandby = 0x0040;
  static constexpr uint16_t kProject = 0x0080;
  static constexpr uint16_t kS3Short = 0x0100;
  static constexpr uint16_t kS3NoState = 0x0200;
  static constexpr uint16_t kS3Key = 0x0400;
  static constexpr uint16_t kS3Etag = 0x0800;
  static constexpr uint16_t kGds = 0x1000;
  static constexpr uint16_t kS3Full = 0x2000;

  // Open intent bits of `flags`.
  static constexpr uint32_t kWriteIntent = 0x2;
  static constexpr uint32_t kReadWriteIntent = 0x4;
  static constexpr uint32_t kDirectIO = 0x20;
  static constexpr uint32_t kSyncIO = 0x40;

  WriteChunkMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0x3fff; }
  std::string ToStr() const override;

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    uint16_t f = obj->header.featureFlags;
    auto& s3i = obj->s3.s3i;
    if (f & kS3Full) {
      c % s3i.buckets % s3i.ons3 % s3i.link % s3i.strip % encdec::Str(s3i.key, 4) % encdec::Str(s3i.etag, 4) %
          s3i.s3size % obj->s3.s3off;
    } else if (f & kS3Etag) {
      c % s3i.buckets % s3i.ons3 % s3i.link % s3i.strip % encdec::Str(s3i.key, 4) % encdec::Str(s3i.etag, 4) %
          obj->s3.s3off;
    } else if (f & kS3Key) {
      c % s3i.buckets % s3i.ons3 % s3i.link % s3i.strip % encdec::Str(s3i.key, 4) % obj->s3.s3off;
    } else if (f & kS3NoState) {
      c % s3i.buckets.default_bucket_id % s3i.buckets.second_bucket_id % s3i.ons3 % s3i.link % s3i.strip %
          encdec::Str(s3i.key, 4) % obj->s3.s3off;
    } else if (f & kS3Short) {
      c % s3i.buckets % s3i.ons3;
    }
    c % obj->off % obj->count % obj->flags;
    if (f & kOwnerIds) c % obj->user % obj->group;
    if (f & kProject) c % obj->proj;
    c % encdec::View(obj->fh, obj->fh_len, 4) % obj->client % obj->path_info.ownerId %
        encdec::Str(obj->path_info.parentEntryId, 4) % obj->osd;
    if (f & kGds) c % obj->gds;
  }

  std::string_view Fh() const { return {fh, fh_len}; }
  // Points `fh` at `s`, which must outlive the encoding.
  void SetFh(const std::string& s) {
    fh = s.c_str();
    fh_len = static_cast<uint32_t>(s.size());
  }
  // The message keeps only a pointer: a temporary would be gone before the
  // encoding reads it.
  void SetFh(std::string&&) = delete;

  ChunkS3Info s3;
  int64_t off = 0;
  int64_t count = 0;
  uint32_t flags = 0;
  const char* fh = "";
  uint32_t fh_len = 0;
  uint32_t client = 0;
  uint16_t osd = 0;
  uint32_t user = 0;
  uint32_t group = 0;
  uint64_t proj = 0;
  PathInfo path_info;
  GdsInfo gds;
};
