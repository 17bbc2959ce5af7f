// Records of the node and osd reservation at the master mgr, and three small
// mgr answers of the shared catalogue. The daemon only sends the requests and
// only receives the answers; none has a handler. A message object is used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/bit_store.h"
#include "common/zarn_err.h"
#include "net/message/acknowledgeable_msg.h"
#include "net/message/catalogue/nic_address_codec.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

// Opcode 1039. Feature bits: 0x1 NIC list in the extended form (else the
// IPv4-only form), 0x2 sync NIC list, 0x4 version text, 0x8 two strings,
// 0x10 a string and a u32.
class RegisterNodeMsg : public NetMessageEncDec<RegisterNodeMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRegisterNode;
  static constexpr uint16_t kFeatureNicExtended = 0x1;
  static constexpr uint16_t kFeatureSyncNics = 0x2;
  static constexpr uint16_t kFeatureVersionText = 0x4;
  static constexpr uint16_t kFeatureTwoStrings = 0x8;
  static constexpr uint16_t kFeatureStringAndU32 = 0x10;
  static constexpr uint32_t kVersionNumber = 0x04070300;
  static constexpr const char* kVersionText = "7.3.0.1.000000000000.0000000";

  RegisterNodeMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x1f; }

  BitStore features;
  uint64_t u64_1 = 0;
  uint64_t u64_2 = 0;
  std::string nodeName;
  std::list<NicAddress> nics;
  uint32_t nodeType = 0;
  uint32_t versionNumber = 0;
  std::string versionText;
  uint32_t nodeId = 0;
  uint32_t u32_1 = 0;
  bool bool_1 = false;
  uint16_t udpPort = 0;
  uint16_t tcpPort = 0;
  // Sent in the extended form; empty means: the NIC list in reverse order.
  std::list<NicAddress> syncNics;
  std::string str_1, str_2, str_3;
  uint32_t u32_2 = 0;

  static void Encode(const RegisterNodeMsg* m, Encoder& enc);
  static void Encode(RegisterNodeMsg* m, Decoder& dec);
};

// Opcode 1040: the node id the mgr grants; 0 is a refusal, not a decode error.
class RegisterNodeRespMsg : public NetMessageEncDec<RegisterNodeRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRegisterNodeResp;
  explicit RegisterNodeRespMsg(uint32_t id = 0) : NetMessageEncDec(kOpcode), nodeId(id) {}
  uint32_t nodeId;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->nodeId;
  }
};

// Opcode 1041. The name is a view: on sending it points at the caller's
// string (which must outlive the send), on receiving into the payload.
class RegisterOsdMsg : public NetMessageEncDec<RegisterOsdMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRegisterOsd;
  static constexpr uint16_t kFeatureCapacity = 0x1;
  RegisterOsdMsg() : NetMessageEncDec(kOpcode) {}
  RegisterOsdMsg(const std::string& name, uint16_t id, uint64_t cap)
      : NetMessageEncDec(kOpcode),
        osdName(name.data()),
        osdNameLen(static_cast<uint32_t>(name.size())),
        osdId(id),
        capacity(cap) {}
  uint16_t GetFeatureMask() const override { return 0x1; }

  const char* osdName = "";
  uint32_t osdNameLen = 0;
  uint16_t osdId = 0;
  uint64_t capacity = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % encdec::View(m->osdName, m->osdNameLen, 1) % m->osdId;
    if ((m->header.featureFlags & kFeatureCapacity) != 0) c % m->capacity;
  }
};

// Opcode 1065: a u32 and a u16 of the mgr's.
class AddPoolRespMsg : public NetMessageEncDec<AddPoolRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kAddPoolResp;
  AddPoolRespMsg() : NetMessageEncDec(kOpcode) {}
  uint32_t u32_1 = 0;
  uint16_t u16_1 = 0;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->u32_1 % m->u16_1;
  }
};

// Opcode 1072: a u32 of the mgr's.
class RemovePoolRespMsg : public NetMessageEncDec<RemovePoolRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRemovePoolResp;
  RemovePoolRespMsg() : NetMessageEncDec(kOpcode) {}
  uint32_t u32_1 = 0;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->u32_1;
  }
};

// Opcode 1073: the zone of one local osd; acknowledgeable (the daemon sends
// an empty ack id and waits for 1074 instead).
//   payload: u16 osd | u16 zone | ack id (u32 length, bytes, NUL)
class MapZonesMsg : public AcknowledgeableMsgEncDec<MapZonesMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMapZones;
  MapZonesMsg() : AcknowledgeableMsgEncDec(kOpcode) {}
  MapZonesMsg(uint16_t osd_id, uint16_t zone_id)
      : AcknowledgeableMsgEncDec(kOpcode), osd(osd_id), zone(zone_id) {}
  uint16_t osd = 0;
  uint16_t zone = 0;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->osd % m->zone % encdec::View(m->ack_id, m->ack_id_len, 1);
  }
};

// Opcode 1074: the result of the zone registration.
class MapZonesRespMsg : public NetMessageEncDec<MapZonesRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMapZonesResp;
  explicit MapZonesRespMsg(ZarnErr e = ZarnErr_OK) : NetMessageEncDec(kOpcode), result(e) {}
  ZarnErr result;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result;
  }
};
