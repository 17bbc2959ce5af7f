// The mgr's command that assigns osds (with their pools) to a node, and its
// answer of one result per osd. The daemon sends the command at start-up to
// register its own osds and receives it from the mgr; the handler lives with
// the sync code, which checks the sender. Same threading as NetMessage.
//   MapOsdsMsg 1023: sized collection of (u16 osd, u16 pool) | u32 node id |
//                    ack id (u32 length, bytes, NUL, no padding)
//   MapOsdsRespMsg 1024: sized collection of i32 ZarnErr, one per osd
#pragma once

#include <cstdint>
#include <vector>

#include "common/zarn_err.h"
#include "net/message/acknowledgeable_msg.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

// One (osd id, pool id) entry of the command.
struct OsdPoolPair {
  uint16_t osd = 0;
  uint16_t pool = 0;
  bool operator==(const OsdPoolPair& o) const { return osd == o.osd && pool == o.pool; }
  template <class This, class Coder>
  static void Encode(This p, Coder& c) {
    c % p->osd % p->pool;
  }
};

class MapOsdsMsg : public AcknowledgeableMsgEncDec<MapOsdsMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMapOsds;
  MapOsdsMsg() : AcknowledgeableMsgEncDec(kOpcode) {}
  MapOsdsMsg(uint32_t node, std::vector<OsdPoolPair> pairs)
      : AcknowledgeableMsgEncDec(kOpcode), osdPools(std::move(pairs)), nodeId(node) {}

  std::vector<OsdPoolPair> osdPools;
  uint32_t nodeId = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->osdPools % m->nodeId % encdec::View(m->ack_id, m->ack_id_len, 1);
  }
};

class MapOsdsRespMsg : public NetMessageEncDec<MapOsdsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMapOsdsResp;
  MapOsdsRespMsg() : NetMessageEncDec(kOpcode) {}
  explicit MapOsdsRespMsg(std::vector<ZarnErr> r) : NetMessageEncDec(kOpcode), results(std::move(r)) {}

  std::vector<ZarnErr> results;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->results;
  }
};
