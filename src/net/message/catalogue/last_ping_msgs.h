// The last-ping exchanges between group peers: the erasure-coded question
// (9105/9106) and the two overrides (2095/2096, 2199/2200). The mirror
// question (1143/1144) is the plain u16/i64 pair of the general records. A
// message object is used by one thread at a time.
#pragma once

#include <cstdint>

#include "net/message/abstract_net_message_factory.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/simple_msgs.h"

// Opcode 9105, 4 bytes raw: u16 local osd (the receiver's), u16 peer osd
// (the asking osd). A shorter payload does not decode.
class ECGetLastPingPeerMsg : public NetMessageEncDec<ECGetLastPingPeerMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kECGetLastPingPeer;
  ECGetLastPingPeerMsg() : NetMessageEncDec(kOpcode) {}
  ECGetLastPingPeerMsg(uint16_t local, uint16_t peer)
      : NetMessageEncDec(kOpcode), local_osd(local), peer_osd(peer) {}

  uint16_t local_osd = 0;
  uint16_t peer_osd = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->local_osd % m->peer_osd;
  }
};

// Opcode 9106, 12 bytes raw: i32 result (0 the time is valid, 1 an override
// is in force, -1 the osd is down), i64 last-ping time.
class ECGetLastPingPeerRespMsg : public NetMessageEncDec<ECGetLastPingPeerRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kECGetLastPingPeerResp;
  ECGetLastPingPeerRespMsg() : NetMessageEncDec(kOpcode) {}
  ECGetLastPingPeerRespMsg(int32_t r, int64_t t) : NetMessageEncDec(kOpcode), result(r), last_ping(t) {}

  int32_t result = 0;
  int64_t last_ping = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result % m->last_ping;
  }
};

// Opcode 2095, 11 bytes raw: u16 osd (the receiver's), i64 timestamp, u8
// restart resync (non-zero aborts the osd's running mirror job).
class SetLastMirrorCommOverrideMsg : public NetMessageEncDec<SetLastMirrorCommOverrideMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetLastMirrorCommOverride;
  SetLastMirrorCommOverrideMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t osd = 0;
  int64_t timestamp = 0;
  uint8_t restart_resync = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->osd % m->timestamp % m->restart_resync;
  }
};

// Opcode 2199, 13 bytes raw: u16 local osd (the receiver's, the master of
// the resync), u16 peer osd (the osd to be resynced), i64 timestamp, u8
// abort (non-zero aborts the pair's job first).
class SetLastECCommOverrideMsg : public NetMessageEncDec<SetLastECCommOverrideMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetLastECCommOverride;
  SetLastECCommOverrideMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t local_osd = 0;
  uint16_t peer_osd = 0;
  int64_t timestamp = 0;
  uint8_t abort = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->local_osd % m->peer_osd % m->timestamp % m->abort;
  }
};

inline void RegisterLastPingAnswers(AbstractNetMessageFactory& f) {
  f.RegisterResponse(GetLastpingpeerRespMsg::kOpcode, &MakeNetMessage<GetLastpingpeerRespMsg>);
  f.RegisterResponse(ECGetLastPingPeerRespMsg::kOpcode, &MakeNetMessage<ECGetLastPingPeerRespMsg>);
  f.RegisterResponse(SetLastMirrorCommOverrideRespMsg::kOpcode,
                     &MakeNetMessage<SetLastMirrorCommOverrideRespMsg>);
  f.RegisterResponse(SetLastECCommOverrideRespMsg::kOpcode, &MakeNetMessage<SetLastECCommOverrideRespMsg>);
}
