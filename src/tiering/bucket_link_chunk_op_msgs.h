// The bucket-link chunk operation: the link requester's order to work on one
// chunk of a linked file on its erasure-coded group's master (2187), and its
// one answer (2188). Same threading as NetMessage; a decoded message owns its
// strings.
//
// 2187 payload (after the optional u32 code version of header flag 0x2;
// strings aligned to 4):
//   i32 op | S3BucketInfo (10 bytes) | u32 ons3 | u32 link | u32 strip
//   | str key | str etag | i64 s3size | i64 s3off | u8 (carried, unread)
//   | i64 idx | u32 width | i64 fsize | u16 osd (the EC group) | str chunk id
//   | u32 owner id | str parent entry id | str upload | u32 put_bid
//   | u32 partno | u16 stripe chunk count | str s3_key
//   | [u64 project_id: feature 0x4] | i32 ec_block_size | u32 ec_start_index
// Feature 0x10 lets op 5 also reset the stored S3 size; 0x1 and 0x2 are
// accepted and not read.
// 2188 payload: i32 needs-upload flag | i32 err | u16 osd | str msg (align 1,
//   always empty) | sized collection of (i32 part number, str ETag align 1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/chunk_path.h"
#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

namespace s3link {

class BucketLinkChunkOpMsg : public NetMessageEncDec<BucketLinkChunkOpMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kBucketLinkChunkOp;
  static constexpr uint16_t kFeatureProject = 0x4;
  static constexpr uint16_t kFeatureResetS3Size = 0x10;

  enum Op : int32_t {
    kPreload = 1,
    kExport = 2,
    kNeedsUpload = 3,
    kNothing = 4,
    kDontUpload = 5,
  };

  BucketLinkChunkOpMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x17; }
  // "(op={}.{} s3i={} fsize={} idx={} osd={} upload={} put_bid={}
  // partno={}.{} project_id={})".
  std::string ToStr() const override;

  int32_t op = 0;
  ChunkS3Info s3;
  bool unread_flag = false;
  int64_t idx = 0;
  uint32_t width = 0;
  int64_t fsize = 0;
  uint16_t osd = 0;
  std::string chunk_id;
  PathInfo path_info;
  std::string upload;
  uint32_t put_bid = 0;
  uint32_t partno = 0;
  uint16_t stripe_chunks = 0;
  std::string s3_key;
  uint64_t project_id = 0;
  int32_t ec_block_size = 0;
  uint32_t ec_start_index = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    using encdec::Str;
    auto& s = m->s3.s3i;
    c % m->op % s.buckets % s.ons3 % s.link % s.strip % Str(s.key, 4) % Str(s.etag, 4) % s.s3size % m->s3.s3off %
        m->unread_flag % m->idx % m->width % m->fsize % m->osd % Str(m->chunk_id, 4) % m->path_info.ownerId %
        Str(m->path_info.parentEntryId, 4) % Str(m->upload, 4) % m->put_bid % m->partno % m->stripe_chunks %
        Str(m->s3_key, 4);
    if (m->header.featureFlags & kFeatureProject) c % m->project_id;
    c % m->ec_block_size % m->ec_start_index;
  }
};

struct CompletedPart {
  int32_t part_number = 0;
  std::string etag;

  template <class This, class Coder>
  static void Encode(This p, Coder& c) {
    c % p->part_number % encdec::Str(p->etag, 1);
  }
};

class BucketLinkChunkOpRespMsg : public NetMessageEncDec<BucketLinkChunkOpRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kBucketLinkChunkOpResp;

  BucketLinkChunkOpRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0; }
  // "(err={} msg={})".
  std::string ToStr() const override;

  int32_t need_upload = 0;
  int32_t err = 0;
  uint16_t osd = 0;
  std::string msg;
  std::vector<CompletedPart> parts;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->need_upload % m->err % m->osd % encdec::Str(m->msg, 1) % m->parts;
  }
};

}  // namespace s3link
