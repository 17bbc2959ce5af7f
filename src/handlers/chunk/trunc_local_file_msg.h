// The truncate request (opcode 2021): one chunk of an erasure-coded file to
// a new length, its block file created when missing; sent to the group
// master, which forwards it to the members with bit 0x008 and each member's
// own block-file length. Same threading as NetMessage.
//
// Payload (little-endian; strings are u32 length, bytes, NUL, zero padding
// to 4 counted from the length word):
//   [u32 prefix when msgFlags 0x2]
//   i64 fsize, [u32 user, u32 group when 0x002], [i64 proj when 0x040],
//   str eid, u32 owner id, str parent entry id,
//   0x200: u32 bucket, u32 bucket2, u32 ons3, u32 link, u32 strip, str key
//   else 0x080: bucket(10)
//   u16 osd, [u8 tiering when 0x100],
//   [i64 block_size, i64 block_file_size, u32 start_index when 0x800]
// A payload that runs short fails the decode.
#pragma once

#include <cstdint>
#include <string>

#include "common/chunk_path.h"
#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class TruncLocalFileMsg : public NetMessageEncDec<TruncLocalFileMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kTruncLocalFile;

  // Feature bits.
  static constexpr uint16_t kNoAttribs = 0x001;
  static constexpr uint16_t kOwnerIds = 0x002;
  static constexpr uint16_t kMirror = 0x004;
  static constexpr uint16_t kForwarded = 0x008;
  static constexpr uint16_t kNsecs = 0x010;
  static constexpr uint16_t kStandby = 0x020;
  static constexpr uint16_t kProject = 0x040;
  static constexpr uint16_t kS3Bucket = 0x080;
  static constexpr uint16_t kTieringByte = 0x100;
  static constexpr uint16_t kS3Short = 0x200;
  static constexpr uint16_t kGroupSum = 0x400;
  static constexpr uint16_t kEC = 0x800;

  TruncLocalFileMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0xfff; }
  std::string ToStr() const override;

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    const uint16_t f = obj->header.featureFlags;
    c % obj->fsize;
    if (f & kOwnerIds) c % obj->user % obj->group;
    if (f & kProject) c % obj->proj;
    c % encdec::Str(obj->eid, 4) % obj->path_info.ownerId % encdec::Str(obj->path_info.parentEntryId, 4);
    auto& s3 = obj->s3i;
    if (f & kS3Short)
      c % s3.buckets.default_bucket_id % s3.buckets.second_bucket_id % s3.ons3 % s3.link % s3.strip %
          encdec::Str(s3.key, 4);
    else if (f & kS3Bucket)
      c % s3.buckets;
    c % obj->osd;
    if (f & kTieringByte) c % obj->tiering;
    if (f & kEC) c % obj->block_size % obj->block_file_size % obj->start_index;
  }

  // Data on S3 behind the local block cache: the on-S3 flag and the tiering
  // byte are both set.
  bool IsTiered() const { return s3i.ons3 != 0 && tiering != 0; }

  int64_t fsize = 0;
  uint32_t user = 0;
  uint32_t group = 0;
  int64_t proj = 0;
  std::string eid;
  PathInfo path_info;
  FileS3Info s3i;
  uint16_t osd = 0;
  uint8_t tiering = 0;
  int64_t block_size = 0;
  int64_t block_file_size = 0;
  uint32_t start_index = 0;
};
