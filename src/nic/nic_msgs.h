// The NIC messages: the state report to the mgr (1224, answered by 1225),
// the mgr's refresh order over UDP (1052) and the status dump (1228 answered
// by 1229). NIC records travel in the 52-byte form with mark, state and link
// protocol. Plain records; the handlers derive from them.
//
// 1224 payload: u32 node_id, i32 node_type, u32 count + records (nics),
//   u32 count + records (sync_nics).
// 1052 payload: i32 node_type; no ack id. Shorter than 4 bytes fails.
// 1228 payload: node_type as one signed byte; empty fails.
// 1229 payload: u32 count + records (local_nics), the same (sync_nics),
//   i32 result, then three sized collections (u32 byte size with the 8-byte
//   head, u32 count) of status records: u16 node_id, u8 is_sync, u8
//   nic_type, ip (u32 length, bytes, NUL), and a sized collection of
//   (local address text as ip is, u64 seconds).
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "net/message/acknowledgeable_msg.h"
#include "net/message/catalogue/nic_address_codec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/sock/nic_address.h"

constexpr uint32_t kNicStateRecordFormat =
    NicAddressFormat_Extended | NicAddressFormat_State | NicAddressFormat_LinkLayer;

class PublishNicsStatesMsg : public NetMessageEncDec<PublishNicsStatesMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kPublishNicsStates;
  PublishNicsStatesMsg() : NetMessageEncDec(kOpcode) {}

  uint32_t node_id = 0;
  int32_t node_type = 2;
  std::list<NicAddress> nics;
  std::list<NicAddress> sync_nics;

  static void Encode(const PublishNicsStatesMsg* m, Encoder& enc);
  static void Encode(PublishNicsStatesMsg* m, Decoder& dec);
};

class RefreshNicsStatesMsg : public AcknowledgeableMsgEncDec<RefreshNicsStatesMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRefreshNicsStates;
  RefreshNicsStatesMsg() : AcknowledgeableMsgEncDec(kOpcode) {}

  int32_t node_type = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->node_type;
    if constexpr (std::is_same_v<Coder, Decoder>)
      if (c.Failed()) m->node_type = 0;
  }
};

class DumpNicStatusMsg : public NetMessageEncDec<DumpNicStatusMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDumpNicStatus;
  DumpNicStatusMsg() : NetMessageEncDec(kOpcode) {}

  int32_t node_type = 0;

  static void Encode(const DumpNicStatusMsg* m, Encoder& enc) { enc % static_cast<int8_t>(m->node_type); }
  static void Encode(DumpNicStatusMsg* m, Decoder& dec) {
    int8_t t = 0;
    dec % t;
    m->node_type = t;
  }
};

// One mark of a peer address: the local address text and whole seconds.
struct UnreachablePeer {
  std::string local;
  uint64_t secs = 0;

  static void Encode(const UnreachablePeer* p, Encoder& enc);
  static void Encode(UnreachablePeer* p, Decoder& dec);
};

// One peer address with unreachable marks.
struct DumpNicStatusData {
  uint16_t node_id = 0;
  bool is_sync = false;
  uint32_t nic_type = 0;
  std::string ip;
  std::vector<UnreachablePeer> unreachable_peers;

  static void Encode(const DumpNicStatusData* d, Encoder& enc);
  static void Encode(DumpNicStatusData* d, Decoder& dec);
};

class DumpNicStatusRespMsg : public NetMessageEncDec<DumpNicStatusRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDumpNicStatusResp;
  DumpNicStatusRespMsg() : NetMessageEncDec(kOpcode) {}

  int32_t result = 0;
  std::list<NicAddress> local_nics;
  std::list<NicAddress> sync_nics;
  std::vector<DumpNicStatusData> mgr_status;
  std::vector<DumpNicStatusData> mds_status;
  std::vector<DumpNicStatusData> oss_status;

  static void Encode(const DumpNicStatusRespMsg* m, Encoder& enc);
  static void Encode(DumpNicStatusRespMsg* m, Decoder& dec);
};
