// The answers of the set-attributes (2034) and truncate (2022) requests: the
// chunk's dynamic attributes after the change and the result. Same threading
// as NetMessage.
//
// Attributes on the wire: i64 storage version, i64 size, i64 used blocks
// (512-byte units), i64 mtime seconds, [i64 mtime ns], i64 atime seconds,
// [i64 atime ns]; the nanoseconds only when the answer's bit says so.
// SetLocalAttrRespMsg payload: [u32 prefix] attributes (nanoseconds when
// feature 0x02), u32 result. Feature 0x01 selects nothing; the handler sets
// it on every answer.
// TruncLocalFileRespMsg payload: [u32 prefix] attributes (nanoseconds when
// feature 0x01), [i64 group sum when feature 0x02], u32 result.
#pragma once

#include <cstdint>

#include "net/message/catalogue/dynamic_file_attribs.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

template <class This, class Coder>
void EncodeAttribTimes(This a, Coder& c, bool nsecs) {
  DynamicFileAttribs::EncodeFmt(a, c, nsecs ? DynamicFileAttribs::kFmtNsecs : 0);
}

class SetLocalAttrRespMsg : public NetMessageEncDec<SetLocalAttrRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetLocalAttrResp;
  static constexpr uint16_t kAnswered = 0x01;
  static constexpr uint16_t kNsecs = 0x02;

  SetLocalAttrRespMsg() : NetMessageEncDec(kOpcode) {}
  SetLocalAttrRespMsg(uint32_t res, const DynamicFileAttribs& a, bool nsecs) : NetMessageEncDec(kOpcode) {
    result = res;
    attribs = a;
    header.featureFlags = static_cast<uint16_t>(kAnswered | (nsecs ? kNsecs : 0));
  }

  uint16_t GetFeatureMask() const override { return 0x03; }

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    EncodeAttribTimes(&obj->attribs, c, (obj->header.featureFlags & kNsecs) != 0);
    c % obj->result;
  }

  DynamicFileAttribs attribs;
  uint32_t result = 0;
};

class TruncLocalFileRespMsg : public NetMessageEncDec<TruncLocalFileRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kTruncLocalFileResp;
  static constexpr uint16_t kNsecs = 0x01;
  static constexpr uint16_t kGroupSum = 0x02;

  TruncLocalFileRespMsg() : NetMessageEncDec(kOpcode) {}
  TruncLocalFileRespMsg(uint32_t res, const DynamicFileAttribs& a, int64_t sum, uint16_t features)
      : NetMessageEncDec(kOpcode) {
    result = res;
    attribs = a;
    group_sum = sum;
    header.featureFlags = features;
  }

  uint16_t GetFeatureMask() const override { return 0x03; }

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    EncodeAttribTimes(&obj->attribs, c, (obj->header.featureFlags & kNsecs) != 0);
    if (obj->header.featureFlags & kGroupSum) c % obj->group_sum;
    c % obj->result;
  }

  DynamicFileAttribs attribs;
  int64_t group_sum = 0;
  uint32_t result = 0;
};
