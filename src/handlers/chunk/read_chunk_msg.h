// The chunk read request (opcode 3019). It has no answer message: the server
// answers with the read data stream on the same connection (pieces of i64
// length + data, closed by the end code 0 or a negated ZarnErr). A decoded
// `fh` points into the receive buffer, so a received message must not
// outlive that buffer. Same threading as NetMessage.
//
// Payload (little-endian, no alignment between fields; strings are u32
// length, bytes, NUL, zero padding to 4 counted from the length word). The
// layout version is the prefix value (`code_ver`): 0 selects the fields by
// feature bits, any other value is the full layout.
//   [u32 code_ver when msgFlags 0x2]
//   S3 block (full layout, or feature 0x0100): bucket(10) i32 ons3 i32 link
//     i32 strip str key str etag [i64 s3size: full layout only] i64 s3off
//   [i64 projid when 0x0400]
//   i64 off, i64 len, u32 access_flags, str fh, u32 session_id, u32 owner id,
//   str parent entry id, u16 osd
//   [i32 ec_block_size, u32 ec_start_index when 0x1000]
//   [gds when 0x0800]
//   full layout only: i64 stripe_width, u8 migrate_retry, u8 rts
#pragma once

#include <cstdint>
#include <string>

#include "common/chunk_path.h"
#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/catalogue/gds_info.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class ReadChunkMsg : public NetMessageEncDec<ReadChunkMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kReadChunk;

  // Feature bits.
  static constexpr uint16_t kCrashCheck = 0x0001;
  static constexpr uint16_t kNetworkOnly = 0x0002;
  static constexpr uint16_t kMirror = 0x0004;
  static constexpr uint16_t kSecondCopy = 0x0008;
  static constexpr uint16_t kStandby = 0x0010;
  static constexpr uint16_t kS3 = 0x0100;
  static constexpr uint16_t kSessionless = 0x0200;
  static constexpr uint16_t kProject = 0x0400;
  static constexpr uint16_t kGds = 0x0800;
  static constexpr uint16_t kEC = 0x1000;
  static constexpr uint16_t kStripe = 0x2000;
  static constexpr uint16_t kTierCheck = 0x4000;
  static constexpr uint16_t kGather = 0x8000;

  // Access bits of `access_flags`.
  static constexpr uint32_t kWriteIntent = 0x2;
  static constexpr uint32_t kReadWriteIntent = 0x4;
  static constexpr uint32_t kDirectIO = 0x20;
  static constexpr uint32_t kSyncIO = 0x40;

  ReadChunkMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0xffff; }
  std::string ToStr() const override;

  uint32_t code_ver() const { return prefixValue; }
  bool FullLayout() const { return prefixValue != 0; }

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    uint16_t f = obj->header.featureFlags;
    bool full = obj->prefixValue != 0;
    auto& s3i = obj->s3.s3i;
    if (full || (f & kS3)) {
      c % s3i.buckets % s3i.ons3 % s3i.link % s3i.strip % encdec::Str(s3i.key, 4) % encdec::Str(s3i.etag, 4);
      if (full) c % s3i.s3size;
      c % obj->s3.s3off;
    }
    if (f & kProject) c % obj->projid;
    c % obj->off % obj->len % obj->access_flags % encdec::View(obj->fh, obj->fh_len, 4) % obj->session_id %
        obj->path_info.ownerId % encdec::Str(obj->path_info.parentEntryId, 4) % obj->osd;
    if (f & kEC) c % obj->ec_block_size % obj->ec_start_index;
    if (f & kGds) c % obj->gds;
    if (full) c % obj->stripe_width % obj->migrate_retry % obj->rts;
  }

  std::string_view Fh() const { return {fh, fh_len}; }
  void SetFh(const std::string& s) {
    fh = s.c_str();
    fh_len = static_cast<uint32_t>(s.size());
  }
  // The message keeps only a pointer: a temporary would be gone before the
  // encoding reads it.
  void SetFh(std::string&&) = delete;

  ChunkS3Info s3;
  uint64_t projid = 0;
  int64_t off = 0;
  int64_t len = 0;
  uint32_t access_flags = 0;
  const char* fh = "";
  uint32_t fh_len = 0;
  uint32_t session_id = 0;
  PathInfo path_info;
  uint16_t osd = 0;
  int32_t ec_block_size = -1;
  uint32_t ec_start_index = 0;
  int64_t stripe_width = 0;
  uint8_t migrate_retry = 0;
  uint8_t rts = 0;
  GdsInfo gds;
};
