// The metadata servers' stat answers (2016, 2172), and the items that their
// lookup, open and entry answers share: the PathInfo item and the forms of
// FileS3Info. The daemon never asks for these answers; the shared answer
// table builds them so one arriving here decodes exactly. Same threading as
// NetMessage.
//
// Payloads after the optional u32 prefix, little-endian, no alignment:
//   2016  i32 result, StatData (format 0x1011 under feature 0x2, else
//         0x11); feature 0x1: extraText (align 4), i32 extraValue
//   2172  results (a collection of i32), u32 n (a bare count), n StatData
//         records in format 0x1011
// PathInfo item: u32 owner id, the id text (align 4).
// FileS3Info forms: full (S3BucketInfo, u32 ons3, u32 link, u32 strip, key,
// etag (align 4), i64 s3size); without size; key only (up to key); bucket
// ids (the two u32 ids, ons3, link, strip, key). A form leaves the members
// it does not carry as they were.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <type_traits>
#include <vector>

#include "common/chunk_path.h"
#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/catalogue/list_ref.h"
#include "net/message/catalogue/stat_data.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

template <class This, class Coder>
void CodePathInfo(This p, Coder& c) {
  c % p->ownerId % encdec::Str(p->parentEntryId, 4);
}

enum class FileS3InfoForm { None, Full, NoSize, KeyOnly, BucketIds };

template <class This, class Coder>
void CodeFileS3Info(This s, Coder& c, FileS3InfoForm form) {
  if (form == FileS3InfoForm::None) return;
  if (form == FileS3InfoForm::BucketIds)
    c % s->buckets.default_bucket_id % s->buckets.second_bucket_id;
  else
    c % s->buckets;
  c % s->ons3 % s->link % s->strip % encdec::Str(s->key, 4);
  if (form == FileS3InfoForm::KeyOnly || form == FileS3InfoForm::BucketIds) return;
  c % encdec::Str(s->etag, 4);
  if (form == FileS3InfoForm::Full) c % s->s3size;
}

class StatRespMsg : public NetMessageEncDec<StatRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kStatResp;
  static constexpr uint16_t kExtra = 0x1;
  static constexpr uint16_t kNsecs = 0x2;
  StatRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return kExtra | kNsecs; }

  int32_t result = 0;
  StatData statData;
  std::string extraText;
  int32_t extraValue = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    const uint16_t f = m->header.featureFlags;
    c % m->result;
    StatData::EncodeFmt(&m->statData, c, (f & kNsecs) != 0 ? StatData::kFmtLong : StatData::kFmtShort);
    if ((f & kExtra) != 0) c % encdec::Str(m->extraText, 4) % m->extraValue;
  }
};

class BatchStatRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kBatchStatResp;
  BatchStatRespMsg() : NetMessage(kOpcode) {}

  ListRef<std::vector<int32_t>> results;
  ListRef<std::list<StatData>> statDatas;

  void EncodePayload(Encoder& enc) const override;
  // A count beyond the records present fails after keeping the complete
  // records read before it.
  bool DecodePayload(const char* data, size_t length) override;
};
