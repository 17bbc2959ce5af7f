// The mgr's commands that set and remove mirror, standby and erasure-coded
// groups on a storage server, and their answers. The set commands end with
// an ack id and are also sent as acknowledged datagrams; the remove
// commands carry none. Little-endian, no padding, after the 40-byte header:
//   SetECGroupMsg 1212: u16 group id | u16 m | u16 master | u16 k |
//       sized u16 collection of osds (byte size 8 + 2n) | u8 allow_update | ack id
//   SetMirrorGroupMsg 1045: u32 node type | u16 master | u16 slave |
//       u16 group id | u8 allow_update | ack id
//   SetStandbyGroupMsg 1077: u16 master | u16 standby | u16 group id |
//       u8 allow_update | ack id
//   answers 1213, 1046, 1078: i32 result | u16 group id | u16 0
//   RemoveECGroupMsg 1216, RemoveMirrorGroupMsg 1060: u32 node type |
//       u16 group id | u8 check_only | u8 force
//   RemoveStandbyGroupMsg 1081: u16 group id | u8 check_only | u8 force
//   answers 1217, 1061, 1082: i32 result
// The ack id is u32 length, the bytes and a 0 byte. Same threading as
// NetMessage.
#pragma once

#include <cstdint>
#include <vector>

#include "common/zarn_err.h"
#include "net/message/acknowledgeable_msg.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class SetECGroupMsg : public AcknowledgeableMsgEncDec<SetECGroupMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetECGroup;
  SetECGroupMsg() : AcknowledgeableMsgEncDec(kOpcode) {}

  uint16_t groupId = 0;  // 0: the map chooses a new id
  uint16_t m = 0;
  uint16_t masterOsdId = 0;
  uint16_t k = 0;
  std::vector<uint16_t> osdIds;  // master included, in group order
  bool allowUpdate = false;

  template <class This, class Coder>
  static void Encode(This msg, Coder& c) {
    c % msg->groupId % msg->m % msg->masterOsdId % msg->k % msg->osdIds % msg->allowUpdate %
        encdec::View(msg->ack_id, msg->ack_id_len, 1);
  }
};

class SetMirrorGroupMsg : public AcknowledgeableMsgEncDec<SetMirrorGroupMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetMirrorGroup;
  SetMirrorGroupMsg() : AcknowledgeableMsgEncDec(kOpcode) {}

  uint32_t nodeType = 0;  // of the members; only 2 (oss) is mapped
  uint16_t masterOsdId = 0;
  uint16_t slaveOsdId = 0;
  uint16_t groupId = 0;
  bool allowUpdate = false;

  template <class This, class Coder>
  static void Encode(This msg, Coder& c) {
    c % msg->nodeType % msg->masterOsdId % msg->slaveOsdId % msg->groupId % msg->allowUpdate %
        encdec::View(msg->ack_id, msg->ack_id_len, 1);
  }
};

class SetStandbyGroupMsg : public AcknowledgeableMsgEncDec<SetStandbyGroupMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetStandbyGroup;
  SetStandbyGroupMsg() : AcknowledgeableMsgEncDec(kOpcode) {}

  uint16_t masterOsdId = 0;
  uint16_t standbyOsdId = 0;
  uint16_t groupId = 0;
  bool allowUpdate = false;

  template <class This, class Coder>
  static void Encode(This msg, Coder& c) {
    c % msg->masterOsdId % msg->standbyOsdId % msg->groupId % msg->allowUpdate %
        encdec::View(msg->ack_id, msg->ack_id_len, 1);
  }
};

// The answer of the three set commands: the map's result and the group's
// id (0 unless the result is 0).
template <uint16_t Opcode>
class SetGroupRespMsg : public NetMessageEncDec<SetGroupRespMsg<Opcode>> {
 public:
  static constexpr uint16_t kOpcode = Opcode;
  SetGroupRespMsg() : NetMessageEncDec<SetGroupRespMsg>(kOpcode) {}
  SetGroupRespMsg(ZarnErr r, uint16_t id) : NetMessageEncDec<SetGroupRespMsg>(kOpcode), result(r), groupId(id) {}

  int32_t result = 0;
  uint16_t groupId = 0;
  uint16_t reserved = 0;

  template <class This, class Coder>
  static void Encode(This msg, Coder& c) {
    c % msg->result % msg->groupId % msg->reserved;
  }
};

using SetECGroupRespMsg = SetGroupRespMsg<OpCodes::kSetECGroupResp>;
using SetMirrorGroupRespMsg = SetGroupRespMsg<OpCodes::kSetMirrorGroupResp>;
using SetStandbyGroupRespMsg = SetGroupRespMsg<OpCodes::kSetStandbyGroupResp>;

// RemoveECGroupMsg and RemoveMirrorGroupMsg share their layout.
template <uint16_t Opcode>
class RemoveTypedGroupMsg : public NetMessageEncDec<RemoveTypedGroupMsg<Opcode>> {
 public:
  static constexpr uint16_t kOpcode = Opcode;
  RemoveTypedGroupMsg() : NetMessageEncDec<RemoveTypedGroupMsg>(kOpcode) {}

  uint32_t nodeType = 0;
  uint16_t groupId = 0;
  bool checkOnly = false;  // every check, but the group stays mapped
  bool force = false;  // a directory that still holds files does not stop it

  template <class This, class Coder>
  static void Encode(This msg, Coder& c) {
    c % msg->nodeType % msg->groupId % msg->checkOnly % msg->force;
  }
};

using RemoveECGroupMsg = RemoveTypedGroupMsg<OpCodes::kRemoveECGroup>;
using RemoveMirrorGroupMsg = RemoveTypedGroupMsg<OpCodes::kRemoveMirrorGroup>;

class RemoveStandbyGroupMsg : public NetMessageEncDec<RemoveStandbyGroupMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRemoveStandbyGroup;
  RemoveStandbyGroupMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t groupId = 0;
  bool checkOnly = false;
  bool force = false;

  template <class This, class Coder>
  static void Encode(This msg, Coder& c) {
    c % msg->groupId % msg->checkOnly % msg->force;
  }
};

template <uint16_t Opcode>
class RemoveGroupRespMsg : public NetMessageEncDec<RemoveGroupRespMsg<Opcode>> {
 public:
  static constexpr uint16_t kOpcode = Opcode;
  RemoveGroupRespMsg() : NetMessageEncDec<RemoveGroupRespMsg>(kOpcode) {}
  explicit RemoveGroupRespMsg(ZarnErr r) : NetMessageEncDec<RemoveGroupRespMsg>(kOpcode), result(r) {}

  int32_t result = 0;

  template <class This, class Coder>
  static void Encode(This msg, Coder& c) {
    c % msg->result;
  }
};

using RemoveECGroupRespMsg = RemoveGroupRespMsg<OpCodes::kRemoveECGroupResp>;
using RemoveMirrorGroupRespMsg = RemoveGroupRespMsg<OpCodes::kRemoveMirrorGroupResp>;
using RemoveStandbyGroupRespMsg = RemoveGroupRespMsg<OpCodes::kRemoveStandbyGroupResp>;
