// The chunk close request (opcode 3007) and its answer (3008). A client ends
// its use of one chunk file of a session; the answer carries the result and
// the chunk's dynamic attributes after the close. Same threading as
// NetMessage.
//
// Request payload (little-endian; strings are u32 length, bytes, NUL, zero
// padding to 4 counted from the length word):
//   [u32 prefix value when msgFlags 0x2]
//   u32 sfid
//   long S3 form (0x080): u32 bucket, u32 second bucket, u32 ons3, u32 link,
//     u32 strip, str key, i64 size
//   short S3 form (0x040 without 0x080): u32 bucket, u32 second bucket,
//     u8 state, u8 consistency, u32 ons3, i64 size
//   str fh, u32 owner id, str parent entry id, u16 osd
// Answer payload: i64 storage version, i64 size, i64 blocks, i64 mtime,
//   [i64 mtime ns: 0x1], i64 atime, [i64 atime ns: 0x1], [i64 tiered figure:
//   0x4], u32 result, [i64 trailing value: 0x2 without 0x4]
#pragma once

#include <cstdint>
#include <string>

#include "common/chunk_path.h"
#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/catalogue/dynamic_file_attribs.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class CloseChunkMsg : public NetMessageEncDec<CloseChunkMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kCloseChunk;

  static constexpr uint16_t kNoAttribs = 0x001;
  static constexpr uint16_t kMirror = 0x004;
  static constexpr uint16_t kForwarded = 0x008;
  static constexpr uint16_t kNanoseconds = 0x010;
  static constexpr uint16_t kStandby = 0x020;
  static constexpr uint16_t kS3Short = 0x040;
  static constexpr uint16_t kS3Long = 0x080;
  static constexpr uint16_t kTieredFigure = 0x100;
  static constexpr uint16_t kEC = 0x200;

  CloseChunkMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0x3fd; }
  std::string ToStr() const override;

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    uint16_t f = obj->header.featureFlags;
    auto& s3 = obj->s3;
    c % obj->sfid;
    if (f & kS3Long) {
      c % s3.buckets.default_bucket_id % s3.buckets.second_bucket_id % s3.ons3 % s3.link % s3.strip %
          encdec::Str(s3.key, 4) % obj->size;
    } else if (f & kS3Short) {
      c % s3.buckets % s3.ons3 % obj->size;
    }
    c % encdec::Str(obj->fh, 4) % obj->path_info.ownerId % encdec::Str(obj->path_info.parentEntryId, 4) %
        obj->osd;
  }

  uint32_t sfid = 0;
  FileS3Info s3;
  int64_t size = -1;
  std::string fh;
  PathInfo path_info;
  uint16_t osd = 0;
};

class CloseChunkRespMsg : public NetMessageEncDec<CloseChunkRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kCloseChunkResp;

  static constexpr uint16_t kNanoseconds = 0x1;
  static constexpr uint16_t kTrailing = 0x2;
  static constexpr uint16_t kTieredFigure = 0x4;

  CloseChunkRespMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0x7; }

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    uint16_t f = obj->header.featureFlags;
    DynamicFileAttribs::EncodeFmt(&obj->attribs, c,
                                  ((f & kNanoseconds) ? DynamicFileAttribs::kFmtNsecs : 0) |
                                      ((f & kTieredFigure) ? DynamicFileAttribs::kFmtTiered : 0));
    c % obj->result;
    if ((f & kTrailing) && !(f & kTieredFigure)) c % obj->trailing;
  }

  DynamicFileAttribs attribs;
  uint32_t result = 0;
  int64_t trailing = -1;
};
