// The chunk attribute query (opcode 2017) and its answer (2018): the dynamic
// attributes of one chunk file as the local osd holds it. Same threading as
// NetMessage.
//
// Request payload (little-endian; strings are u32 length, bytes, NUL, zero
// padding to 4 counted from the length word):
//   [u32 prefix value when msgFlags 0x2]
//   str eid, u32 owner id, str parent entry id, u16 osd,
//   [S3BucketInfo (10 bytes): 0x10], [i64 chunk size: 0x20]
// Answer payload: i64 size, i64 blocks, i64 mtime, [i64 mtime ns: 0x1],
//   i64 atime, [i64 atime ns: 0x1], i64 storage version, u32 result: 44
//   bytes, or 60 with nanoseconds.
#pragma once

#include <cstdint>
#include <string>

#include "common/chunk_path.h"
#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/catalogue/dynamic_file_attribs.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class GetChunkFileAttribsMsg : public NetMessageEncDec<GetChunkFileAttribsMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetChunkFileAttribs;

  static constexpr uint16_t kMirror = 0x01;
  static constexpr uint16_t kForwarded = 0x02;
  static constexpr uint16_t kNanoseconds = 0x04;
  static constexpr uint16_t kStandby = 0x08;
  static constexpr uint16_t kTiered = 0x10;
  static constexpr uint16_t kChunkSize = 0x20;
  static constexpr uint16_t kEC = 0x40;

  GetChunkFileAttribsMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0x7f; }
  std::string ToStr() const override;

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    uint16_t f = obj->header.featureFlags;
    c % encdec::Str(obj->eid, 4) % obj->path_info.ownerId % encdec::Str(obj->path_info.parentEntryId, 4) %
        obj->osd;
    if (f & kTiered) c % obj->bucket;
    if (f & kChunkSize) c % obj->chunk_size;
  }

  std::string eid;
  PathInfo path_info;
  uint16_t osd = 0;
  S3BucketInfo bucket;
  int64_t chunk_size = 0;
};

class GetChunkFileAttribsRespMsg : public NetMessageEncDec<GetChunkFileAttribsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetChunkFileAttribsResp;
  static constexpr uint16_t kNanoseconds = 0x01;

  GetChunkFileAttribsRespMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0x01; }

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    bool ns = (obj->header.featureFlags & kNanoseconds) != 0;
    auto& a = obj->attribs;
    c % a.size % a.blocks % a.mtime_sec;
    if (ns) c % a.mtime_nsec;
    c % a.atime_sec;
    if (ns) c % a.atime_nsec;
    c % a.storage_version % obj->result;
  }

  DynamicFileAttribs attribs;
  uint32_t result = 0;
};
