// A metadata server's report on its own resync job (answer 2118). The daemon
// never asks for it; the shared answer table builds it so one arriving here
// decodes exactly. Same threading as NetMessage.
//
// MdsResyncJobStats, 335 bytes, little-endian, no padding: i32 leadWord,
// i64 leadValueA, i64 leadValueB, u8 firstSwitch, 33 x i64 counters (from
// byte 21), u8 secondSwitch, i64 middleValueA, i64 middleValueB, u8
// thirdSwitch, 4 x i64 tailValues (from byte 303).
#pragma once

#include <array>
#include <cstdint>

#include "net/message/catalogue/record_ref.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

struct MdsResyncJobStats {
  int32_t leadWord = 0;
  int64_t leadValueA = 0;
  int64_t leadValueB = 0;
  bool firstSwitch = false;
  std::array<int64_t, 33> counters{};
  bool secondSwitch = false;
  int64_t middleValueA = 0;
  int64_t middleValueB = 0;
  bool thirdSwitch = false;
  std::array<int64_t, 4> tailValues{};

  bool operator==(const MdsResyncJobStats&) const = default;

  template <class This, class Coder>
  static void Encode(This s, Coder& c) {
    c % s->leadWord % s->leadValueA % s->leadValueB % s->firstSwitch;
    for (auto& v : s->counters) c % v;
    c % s->secondSwitch % s->middleValueA % s->middleValueB % s->thirdSwitch;
    for (auto& v : s->tailValues) c % v;
  }
};

class GetMdsResyncStatsRespMsg : public NetMessageEncDec<GetMdsResyncStatsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetMdsResyncStatsResp;
  GetMdsResyncStatsRespMsg() : NetMessageEncDec(kOpcode) {}

  RecordRef<MdsResyncJobStats> jobStats;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    CodeRecord(c, m->jobStats);
  }
};
