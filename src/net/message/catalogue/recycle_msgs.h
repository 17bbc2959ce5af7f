// The answers of the recycle facility (1199, 1201, 1205, 1209, 2198) and of
// the deleted-data collection progress query (9202). The daemon never asks
// for them; the shared answer table builds them so one arriving here decodes
// exactly. Same threading as NetMessage.
//
// Payloads after the optional u32 prefix, little-endian, no alignment:
//   1199  u32 op, u32 err; op 0 or 1: the Recycle map
//   1201  u32 err, u32 op; op 101: the RecycleKv map, op 102: the Recycle map
//   1209  u32 op, u32 err, the RecycleTask map
//   1205, 2198  u32 result
//   9202  u32 word1, numbers1 (u64), times (i64 ns since the epoch),
//         numbers2, numbers3 (u64) as collections, u32 word2, u8 flag
// Any other op carries no map and is no error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/message/catalogue/recycle_records.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

namespace recycle {

class RecycleRespMsg : public NetMessageEncDec<RecycleRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRecycleResp;
  RecycleRespMsg() : NetMessageEncDec(kOpcode) {}
  std::string ToStr() const override;

  static bool HasMap(uint32_t op) { return op == 0 || op == 1; }

  uint32_t op = 0;
  uint32_t err = 0;
  RecycleMap recycles;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->op % m->err;
    if (HasMap(m->op)) c % m->recycles;
  }
};

class RecycleMdsOpRespMsg : public NetMessageEncDec<RecycleMdsOpRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRecycleMdsOpResp;
  static constexpr uint32_t kOpKvs = 101;
  static constexpr uint32_t kOpRecycles = 102;
  RecycleMdsOpRespMsg() : NetMessageEncDec(kOpcode) {}
  std::string ToStr() const override;

  uint32_t op = 0;
  uint32_t err = 0;
  RecycleKvMap kvs;
  RecycleMap recycles;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->err % m->op;
    if (m->op == kOpKvs)
      CodeKvMap(c, m->kvs);
    else if (m->op == kOpRecycles)
      c % m->recycles;
  }
};

class RecycleTaskOpRespMsg : public NetMessageEncDec<RecycleTaskOpRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRecycleTaskOpResp;
  RecycleTaskOpRespMsg() : NetMessageEncDec(kOpcode) {}
  std::string ToStr() const override;

  uint32_t op = 0;
  uint32_t err = 0;
  RecycleTaskMap tasks;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->op % m->err % m->tasks;
  }
};

template <uint16_t Op>
class RecycleResultRespMsg : public NetMessageEncDec<RecycleResultRespMsg<Op>> {
 public:
  static constexpr uint16_t kOpcode = Op;
  RecycleResultRespMsg() : NetMessageEncDec<RecycleResultRespMsg<Op>>(kOpcode) {}

  uint32_t result = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result;
  }
};
using RecycleDeleteFileRespMsg = RecycleResultRespMsg<OpCodes::kRecycleDeleteFileResp>;

}  // namespace recycle

using ReMkFileFromRecyclingRespMsg = recycle::RecycleResultRespMsg<OpCodes::kReMkFileFromRecyclingResp>;

class QueryGcDeletedProgressRespMsg : public NetMessageEncDec<QueryGcDeletedProgressRespMsg> {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
  static constexpr uint16_t kOpcode = OpCodes::kQueryGcDeletedProgressResp;
  QueryGcDeletedProgressRespMsg() : NetMessageEncDec(kOpcode) {}

  std::vector<uint64_t> numbers1;
  std::vector<TimePoint> times;
  std::vector<uint64_t> numbers2;
  std::vector<uint64_t> numbers3;
  uint32_t word2 = 0;
  bool flag = false;
  uint32_t word1 = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->word1 % m->numbers1;
    CodeTimes(c, m->times);
    c % m->numbers2 % m->numbers3 % m->word2 % m->flag;
  }

 private:
  static void CodeTimes(Encoder& enc, const std::vector<TimePoint>& times);
  static void CodeTimes(Decoder& dec, std::vector<TimePoint>& times);
};
