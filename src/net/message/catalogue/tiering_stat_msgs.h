// Tiering resync state and statistics: the records the mgr keeps per tiering
// configuration (S3TieringResyncInfo, also what the S3 store keeps per
// tiering id), its statistic records, and the four answers that carry them
// (1166, 1170, 1183, 2180). No request of this daemon expects them; the
// shared response factory builds them. A message is used by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>

#include "net/message/abstract_net_message_factory.h"
#include "net/message/catalogue/list_ref.h"
#include "net/message/op_codes.h"

// Wire form (53 bytes): u32 tiering_id, i64 start_time, i64 end_time, u8 full
// (any non-zero byte is true), u32 state, u32 epoch, u64 dispatched, u64
// failed, u64 completed. Times in seconds since the epoch, 0 when unset.
struct S3TieringResyncInfo {
  static constexpr uint32_t kWireBytes = 53;

  uint32_t tiering_id = 0;
  int64_t start_time = 0;
  int64_t end_time = 0;
  bool full = false;
  uint32_t state = 0;  // TieringResyncStatus
  uint32_t epoch = 0;
  uint64_t dispatched = 0;
  uint64_t failed = 0;
  uint64_t completed = 0;

  bool operator==(const S3TieringResyncInfo&) const = default;

  template <class This, class Coder>
  static void Encode(This r, Coder& c) {
    c % r->tiering_id % r->start_time % r->end_time % r->full % r->state % r->epoch % r->dispatched % r->failed %
        r->completed;
  }
};

// TieringResyncStatus: 2 runs; 1, 3 and 4 end a run (their setting stamps
// the end time); 3 is what an abort for a down default bucket records.
enum TieringResyncStatus : uint32_t {
  TieringResync_Idle = 0,
  TieringResync_Ended = 1,
  TieringResync_Running = 2,
  TieringResync_Aborted = 3,
  TieringResync_Stopped = 4,
};

// Wire form (65 bytes): u32 trec_u32_1, u32 trec_u32_2, u64 created (wall
// clock, ns since the epoch), u64 trec_u64, u8 trec_flag, u64 trec_count_1
// to trec_count_5. Shared between holders; the flag and counters are atomic.
struct TieringRecord {
  static constexpr uint32_t kWireBytes = 65;

  TieringRecord();  // created = now

  uint32_t trec_u32_1 = 0;
  uint32_t trec_u32_2 = 0;
  uint64_t created = 0;
  uint64_t trec_u64 = 0;
  std::atomic<uint8_t> trec_flag{0};
  std::atomic<uint64_t> trec_count_1{0};
  std::atomic<uint64_t> trec_count_2{0};
  std::atomic<uint64_t> trec_count_3{0};
  std::atomic<uint64_t> trec_count_4{0};
  std::atomic<uint64_t> trec_count_5{0};
};

// Wire form (28 bytes): u32 tfs_u32, u64 tfs_u64_1, tfs_u64_2, tfs_u64_3.
struct TieringFileStatisticCfg {
  uint32_t tfs_u32 = 0;
  uint64_t tfs_u64_1 = 0;
  uint64_t tfs_u64_2 = 0;
  uint64_t tfs_u64_3 = 0;

  bool operator==(const TieringFileStatisticCfg&) const = default;

  template <class This, class Coder>
  static void Encode(This r, Coder& c) {
    c % r->tfs_u32 % r->tfs_u64_1 % r->tfs_u64_2 % r->tfs_u64_3;
  }
};

// 1166: u32 result; feature 0x1 first_stats, 0x2 second_stats (sized
// collections).
class ListTieringFileStatisticRespMsg : public NetMessageEncDec<ListTieringFileStatisticRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kListTieringFileStatisticResp;
  ListTieringFileStatisticRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x3; }

  uint32_t result = 0;
  ListRef<std::list<TieringFileStatisticCfg>> first_stats;
  ListRef<std::list<TieringFileStatisticCfg>> second_stats;

  static void Encode(const ListTieringFileStatisticRespMsg* m, Encoder& enc);
  static void Encode(ListTieringFileStatisticRespMsg* m, Decoder& dec);
};

// 1170: u32 result; recover_info only when result is 0.
class ListS3TieringRecoverStatRespMsg : public NetMessageEncDec<ListS3TieringRecoverStatRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kListS3TieringRecoverStatResp;
  ListS3TieringRecoverStatRespMsg() : NetMessageEncDec(kOpcode) {}

  uint32_t result = 0;
  S3TieringResyncInfo recover_info;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result;
    if (m->result == 0) c % m->recover_info;
  }
};

// 1183: u32 result, then the records as a sized collection in queue order.
class S3TieringStatRespMsg : public NetMessageEncDec<S3TieringStatRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kS3TieringStatResp;
  S3TieringStatRespMsg() : NetMessageEncDec(kOpcode) {}

  uint32_t result = 0;
  std::deque<std::shared_ptr<TieringRecord>> records;

  static void Encode(const S3TieringStatRespMsg* m, Encoder& enc);
  static void Encode(S3TieringStatRespMsg* m, Decoder& dec);
};

// 2180: u32 result, then resync_infos as a sized collection.
class GetS3TieringResyncDataRespMsg : public NetMessageEncDec<GetS3TieringResyncDataRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetS3TieringResyncDataResp;
  GetS3TieringResyncDataRespMsg() : NetMessageEncDec(kOpcode) {}

  uint32_t result = 0;
  ListRef<std::list<S3TieringResyncInfo>> resync_infos;

  static void Encode(const GetS3TieringResyncDataRespMsg* m, Encoder& enc);
  static void Encode(GetS3TieringResyncDataRespMsg* m, Decoder& dec);
};
