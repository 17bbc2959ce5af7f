// The tiering clean check: whether one tiered chunk of an EC group is not
// marked dirty on the group's master. Request 2137, answer 2138. Same
// threading as NetMessage; a decoded message owns its strings.
//
// 2137 payload (after the optional u32 code version of header flag 0x2):
//   i32 op | string eid (align 1) | i32 owner id | string parent id (align 4)
//   | u16 mds | u16 group | u32 | u32 | string | string (align 1) | u8 | u8
//   | 4 strings (align 1) | u8 | bool | i64 | u32 | i64 | 4 x u32
//   | u32 tiering_id | S3BucketInfo (10 bytes) | collection of u16 | bool
// The unnamed fields are carried through unread so that a re-encoded
// request keeps them.
// 2138 payload: i32 result | u8 clean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/chunk_path.h"
#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class TieringCheckCleanMsg : public NetMessageEncDec<TieringCheckCleanMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kTieringCheckClean;
  static constexpr int32_t kOpCheck = 0;

  TieringCheckCleanMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0; }

  int32_t op = kOpCheck;
  std::string eid;
  PathInfo path_info;
  uint16_t mds = 0;
  uint16_t group = 0;
  uint32_t u32_a = 0, u32_b = 0;
  std::string str_a, str_b;
  uint8_t u8_a = 0, u8_b = 0;
  std::string str_c, str_d, str_e, str_f;
  uint8_t u8_c = 0;
  bool flag_a = false;
  int64_t i64_a = 0;
  uint32_t u32_c = 0;
  int64_t i64_b = 0;
  uint32_t u32_d = 0, u32_e = 0, u32_f = 0, u32_g = 0;
  uint32_t tiering_id = 0;
  S3BucketInfo buckets;
  std::vector<uint16_t> ids;
  bool flag_b = false;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    using encdec::Str;
    c % m->op % Str(m->eid, 1) % m->path_info.ownerId % Str(m->path_info.parentEntryId, 4) % m->mds % m->group %
        m->u32_a % m->u32_b % Str(m->str_a, 1) % Str(m->str_b, 1) % m->u8_a % m->u8_b % Str(m->str_c, 1) %
        Str(m->str_d, 1) % Str(m->str_e, 1) % Str(m->str_f, 1) % m->u8_c % m->flag_a % m->i64_a % m->u32_c %
        m->i64_b % m->u32_d % m->u32_e % m->u32_f % m->u32_g % m->tiering_id % m->buckets % m->ids % m->flag_b;
  }
};

class TieringCheckCleanRespMsg : public NetMessageEncDec<TieringCheckCleanRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kTieringCheckCleanResp;

  TieringCheckCleanRespMsg() : NetMessageEncDec(kOpcode) {}
  TieringCheckCleanRespMsg(int32_t r, bool c) : NetMessageEncDec(kOpcode), result(r), clean(c) {}
  uint16_t GetFeatureMask() const override { return 0; }

  int32_t result = 0;
  bool clean = false;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result % m->clean;
  }
};
