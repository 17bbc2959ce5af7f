// Maintenance requests for the key-value stores of this node's osds, sent by
// a mgr, and the answer of the administrative operation (the other two are
// answered with a plain i32, plain_resp_msgs.h). Same threading as
// NetMessage. Every payload may begin with the framework's u32 prefix value
// (header flag 0x2); the fields below follow it, little-endian, and a string
// is a u32 length, the bytes and one NUL with no padding.
#pragma once

#include <cstdint>
#include <string>

#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

// Deletes keys of one family, in one osd's store or in every local osd's.
//   payload: u16 osd | i32 cf | i32 type | start_key | end_key | prefix | suffix
class DelKVMsg : public NetMessageEncDec<DelKVMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDelKV;
  // What to delete in family cf. Any other value deletes nothing.
  enum Type : int32_t {
    kKeyOrRange = 0,  // start_key alone when it equals end_key, else [start_key, end_key)
    kBySuffix = 1,
    kByPrefix = 2,
    kWholeFamily = 3,
  };
  static constexpr uint16_t kEveryOsd = 0;

  DelKVMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t osd = 0;
  int32_t cf = 0;
  int32_t type = 0;
  std::string start_key;
  std::string end_key;
  std::string prefix;
  std::string suffix;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->osd % m->cf % m->type % encdec::Str(m->start_key, 1) % encdec::Str(m->end_key, 1) %
        encdec::Str(m->prefix, 1) % encdec::Str(m->suffix, 1);
  }
};

// Flushes one family (or all) of one osd's store.
//   payload: i32 cf | u16 osd (only with feature 0x1; 0 otherwise)
class FlushKVMsg : public NetMessageEncDec<FlushKVMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kFlushKV;
  static constexpr uint16_t kFeatureOsd = 0x1;
  static constexpr int32_t kAllFamilies = 5;

  FlushKVMsg() : NetMessageEncDec(kOpcode) {}
  FlushKVMsg(int32_t family, uint16_t osd_id) : NetMessageEncDec(kOpcode), cf(family), osd(osd_id) {
    header.featureFlags = kFeatureOsd;
  }
  uint16_t GetFeatureMask() const override { return kFeatureOsd; }

  int32_t cf = 0;
  uint16_t osd = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->cf;
    if ((m->header.featureFlags & kFeatureOsd) != 0) c % m->osd;
  }
};

// An administrative operation on one osd's store.
//   payload: i32 op | i32 m_osd_id (only with feature 0x1; 0 otherwise; its
//   low 16 bits name the osd)
class KvOpMsg : public NetMessageEncDec<KvOpMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kKvOp;
  static constexpr uint16_t kFeatureOsd = 0x1;
  enum Op : int32_t { kCompactAll = 1 };

  KvOpMsg() : NetMessageEncDec(kOpcode) {}
  KvOpMsg(int32_t operation, int32_t osd_id) : NetMessageEncDec(kOpcode), op(operation), m_osd_id(osd_id) {
    header.featureFlags = kFeatureOsd;
  }
  uint16_t GetFeatureMask() const override { return kFeatureOsd; }
  std::string ToStr() const override;

  uint16_t osd() const { return static_cast<uint16_t>(static_cast<uint32_t>(m_osd_id) & 0xffff); }

  int32_t op = 0;
  int32_t m_osd_id = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->op;
    if ((m->header.featureFlags & kFeatureOsd) != 0) c % m->m_osd_id;
  }
};

// The result of a KvOpMsg, a ZarnErr value.
//   payload: i32 result
class KvOpRespMsg : public NetMessageEncDec<KvOpRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kKvOpResp;
  explicit KvOpRespMsg(int32_t r = 0) : NetMessageEncDec(kOpcode), result(r) {}

  int32_t result = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result;
  }
};
