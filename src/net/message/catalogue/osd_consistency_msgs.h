// The requests that set and read the consistency states of a daemon's own
// osds. The mgr and peer storage servers send the set request to this daemon,
// and this daemon sends the same record to the master mgr (publications,
// finished resyncs, needs-resync requests) and to a mirror slave or EC peer.
// The read request is what a peer asks its partner's daemon. Same threading
// as NetMessage.
//   SetOsdConsistencyStatesMsg 1055: u32 sender node type | sized collection
//     of u16 osd ids | sized collection of u8 states | ack id (u32 length,
//     bytes, NUL, zero padding to 4) | u8 isPublish | u8 isForce | u16 master
//     osd (only with feature flag 0x2). Never a prefix value. Answered by
//     SetOsdConsistencyStatesRespMsg (1056, one i32 ZarnErr).
//   GetOsdConsistencyStatesMsg 1062: [prefix] | sized collection of u16 ids
//   GetOsdConsistencyStatesRespMsg 1063: [prefix] | sized collection of u32
//     states, one per requested osd in request order
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "net/message/acknowledgeable_msg.h"
#include "net/message/catalogue/list_ref.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/plain_resp_msgs.h"
#include "storage/osd/osd_consistency_state.h"

class SetOsdConsistencyStatesMsg : public AcknowledgeableMsgEncDec<SetOsdConsistencyStatesMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetOsdConsistencyStates;
  // Header feature flags.
  // The receiving osd store does not report the change to the mgr.
  static constexpr uint16_t FLAG_NO_NOTIFY = 0x1;
  // masterOsdId follows isForce; warning states are checked against it.
  static constexpr uint16_t FLAG_HAS_MASTER = 0x2;
  // The receiving osd store records a one-shot mark for the osd.
  static constexpr uint16_t FLAG_MARK_OSD = 0x4;

  SetOsdConsistencyStatesMsg() : AcknowledgeableMsgEncDec(kOpcode) {}
  // A message to send, over lists the caller keeps alive until it is encoded.
  SetOsdConsistencyStatesMsg(const std::list<uint16_t>* ids, const std::list<uint8_t>* states)
      : AcknowledgeableMsgEncDec(kOpcode) {
    osdIds.ref = ids;
    consistencyStates.ref = states;
  }

  uint16_t GetFeatureMask() const override { return FLAG_NO_NOTIFY | FLAG_HAS_MASTER | FLAG_MARK_OSD; }

  // Names the EC resync master and announces the field in the header.
  void SetMasterOsd(uint16_t osd) {
    masterOsdId = osd;
    header.featureFlags |= FLAG_HAS_MASTER;
  }
  bool HasMaster() const { return (header.featureFlags & FLAG_HAS_MASTER) != 0; }
  bool ShapeOk() const { return osdIds.get().size() == consistencyStates.get().size(); }

  uint32_t senderNodeType = 2;
  ListRef<std::list<uint16_t>> osdIds;
  ListRef<std::list<uint8_t>> consistencyStates;
  bool isPublish = false;
  bool isForce = false;
  uint16_t masterOsdId = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->senderNodeType;
    CodeList(c, m->osdIds);
    CodeList(c, m->consistencyStates);
    c % encdec::View(m->ack_id, m->ack_id_len, 4);
    c % m->isPublish % m->isForce;
    if ((m->header.featureFlags & FLAG_HAS_MASTER) != 0) c % m->masterOsdId;
  }
};

class GetOsdConsistencyStatesMsg : public NetMessageEncDec<GetOsdConsistencyStatesMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetOsdConsistencyStates;
  GetOsdConsistencyStatesMsg() : NetMessageEncDec(kOpcode) {}
  explicit GetOsdConsistencyStatesMsg(std::vector<uint16_t> ids)
      : NetMessageEncDec(kOpcode), osdIds(std::move(ids)) {}

  std::vector<uint16_t> osdIds;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->osdIds;
  }
};

class GetOsdConsistencyStatesRespMsg : public NetMessageEncDec<GetOsdConsistencyStatesRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetOsdConsistencyStatesResp;
  GetOsdConsistencyStatesRespMsg() : NetMessageEncDec(kOpcode) {}
  explicit GetOsdConsistencyStatesRespMsg(std::vector<OsdConsistencyState> states)
      : NetMessageEncDec(kOpcode), consistencyStates(std::move(states)) {}

  // Values above 3 are kept as received.
  std::vector<OsdConsistencyState> consistencyStates;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->consistencyStates;
  }
};
