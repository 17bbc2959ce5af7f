// The statistics queries on the wire: the client statistics (1031 -> 1032),
// the high-resolution statistics (2051 -> 2052), the monitoring poll
// (6004 -> 6006) and the node information answer (6008; its request 6007 is
// a plain message). Layouts are written once, in the Encode functions below.
// A message object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "common/high_resolution_stats.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/sock/nic_address.h"

// Opcode 1031, feature mask 7: string `cursor` (aligned to 4); with 0x2 a
// second string in the same form, read and not used. 0x1 asks for rows per
// user and network, 0x4 for the keys list.
class GetClientStatsMsg : public NetMessageEncDec<GetClientStatsMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetClientStats;
  static constexpr uint16_t kByUser = 0x1;
  static constexpr uint16_t kCidrs = 0x2;
  static constexpr uint16_t kKeys = 0x4;
  GetClientStatsMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x7; }

  std::string cursor;
  std::string second;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % encdec::Str(m->cursor, 4);
    if (m->header.featureFlags & kCidrs) c % encdec::Str(m->second, 4);
  }
};

// Opcode 1032, feature mask 7: sized collection of u64 `values`; 0x1 the
// `ips`, 0x2 the `cidrs`, 0x4 the `keys` string collections.
class GetClientStatsRespMsg : public NetMessageEncDec<GetClientStatsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetClientStatsResp;
  GetClientStatsRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x7; }

  std::vector<uint64_t> values;
  std::vector<std::string> ips;
  std::vector<std::string> cidrs;
  std::vector<std::string> keys;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    const uint16_t f = m->header.featureFlags;
    c % m->values;
    if (f & 0x1) c % m->ips;
    if (f & 0x2) c % m->cidrs;
    if (f & 0x4) c % m->keys;
  }
};

// One period of one network's work (or their sum) as the answers carry it:
// 52 bytes, u64 time, u32 busy workers, u32 queued works, u64 bytes
// written, read, sent and received, u32 work requests.
struct HighResStatsWire {
  static constexpr uint32_t kWireSize = 52;
  template <class This, class Coder>
  static void Encode(This s, Coder& c) {
    c % s->reserved % s->busy_workers % s->pending_works % s->bytes_written % s->bytes_read % s->net_bytes_sent %
        s->net_bytes_received % s->work_reqs;
  }
};
using HighResStatsList = std::list<HighResolutionStats>;
// u32 count, then the 52-byte elements (no byte size, no padding). A count
// beyond the bytes left fails the decoder before anything is made.
void CodeHighResList(Encoder& enc, const HighResStatsList& list);
void CodeHighResList(Decoder& dec, HighResStatsList& list);

// Opcode 2051, feature mask 1: u64 `since` (ms since the epoch); with 0x1
// the string `cidrs` (no padding), network names separated by commas.
class GetHighResStatsMsg : public NetMessageEncDec<GetHighResStatsMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetHighResStats;
  GetHighResStatsMsg() : GetHighResStatsMsg(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x1; }

  uint64_t since = 0;
  std::string cidrs;

  // The names in `cidrs`: trimmed, empty pieces dropped, each once.
  std::set<std::string> GetcidrStrSet() const;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->since;
    if (m->header.featureFlags & 0x1) c % encdec::Str(m->cidrs, 1);
  }

 protected:
  explicit GetHighResStatsMsg(uint16_t opcode) : NetMessageEncDec(opcode) {}
};

// Opcode 2052, feature mask 7: the list of group 0; 0x1 the lists of
// groups 1 to 3; 0x2 four further lists (never sent here); 0x4 i32 status.
class GetHighResStatsRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetHighResStatsResp;
  static constexpr size_t kGroups = 4;
  GetHighResStatsRespMsg() : NetMessage(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x7; }

  // Groups 0 to 3 and, read from a 0x2 answer, a fifth list.
  HighResStatsList lists[5];
  int32_t status = 0;

  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* data, size_t length) override;
};

// Opcode 6004: the high-resolution request in another opcode, same payload.
class RequestOssDataMsg : public GetHighResStatsMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRequestOssData;
  RequestOssDataMsg() : GetHighResStatsMsg(kOpcode) {}
};

// One local osd in the monitoring poll: u16 id, its path (aligned to 4),
// u64 total and free bytes, u64 total and free inodes, u8 state.
struct OssDataOsdInfo {
  uint16_t osd_id = 0;
  std::string path;
  uint64_t total_space = 0;
  uint64_t free_space = 0;
  uint64_t total_inodes = 0;
  uint64_t free_inodes = 0;
  uint8_t state = 2;

  template <class This, class Coder>
  static void Encode(This o, Coder& c) {
    c % o->osd_id % encdec::Str(o->path, 4) % o->total_space % o->free_space % o->total_inodes % o->free_inodes %
        o->state;
  }
};

// Opcode 6006, feature mask 1 (the NIC records in the 44-byte form with
// mark and family; without it, 24-byte IPv4 records): node name, u32 node
// id, counted NIC list, u32 general and direct works, u64 total and free
// space, u32 sessions, the counted 52-byte statistics, the counted osds.
class RequestOssDataRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRequestOssDataResp;
  RequestOssDataRespMsg() : NetMessage(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x1; }

  std::string node_name;
  uint32_t node_num_id = 0;
  std::list<NicAddress> nics;
  uint32_t general_works = 0;
  uint32_t direct_works = 0;
  uint64_t total_space = 0;
  uint64_t free_space = 0;
  uint32_t session_count = 0;
  // What a decoded answer fills; the sender points the references at lists
  // it owns for the time of the send.
  struct {
    std::list<OssDataOsdInfo> osd_infos;
    HighResStatsList stats;
  } own;
  const HighResStatsList* stats_ref = &own.stats;
  const std::list<OssDataOsdInfo>* osd_infos_ref = &own.osd_infos;

  template <class This, class Coder>
  static void Encode(This m, Coder& c);
  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* data, size_t length) override;
};

// Opcode 6008, no feature bits: node name, u32 node id, processor model,
// i32 processor count, i32 clock in MHz, i32 total and free memory in KiB,
// log path; texts without padding.
class GetNodeInfoRespMsg : public NetMessageEncDec<GetNodeInfoRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetNodeInfoResp;
  GetNodeInfoRespMsg() : NetMessageEncDec(kOpcode) {}

  std::string node_name;
  uint32_t node_num_id = 0;
  std::string cpu_model;
  int32_t cpu_mhz = 0;
  int32_t cpu_count = 0;
  int32_t mem_total = 0;
  int32_t mem_free = 0;
  std::string log_path;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % encdec::Str(m->node_name, 1) % m->node_num_id % encdec::Str(m->cpu_model, 1) % m->cpu_count % m->cpu_mhz %
        m->mem_total % m->mem_free % encdec::Str(m->log_path, 1);
  }
};
