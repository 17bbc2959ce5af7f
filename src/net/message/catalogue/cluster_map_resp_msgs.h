// The mgr's answers to the cluster layout downloads: osd map, mirror,
// standby and EC groups, osd states. The download functions send the
// requests and take the lists out of the answers; every class here only
// decodes what arrives (or encodes for a test or a peer). An answer whose
// parallel lists differ in length decodes, but ShapeOk() is false and the
// download must refuse it. One thread per message object.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "cluster/maps/ec_group.h"
#include "net/message/catalogue/list_ref.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

// Opcode 1026: osd ids and the node serving each.
class GetOsdMappingsRespMsg : public NetMessageEncDec<GetOsdMappingsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetOsdMappingsResp;
  GetOsdMappingsRespMsg() : NetMessageEncDec(kOpcode) {}
  GetOsdMappingsRespMsg(const std::list<uint16_t>* osds, const std::list<uint32_t>* nodes)
      : NetMessageEncDec(kOpcode) {
    osdIds.ref = osds;
    nodeIds.ref = nodes;
  }
  bool ShapeOk() const { return osdIds.get().size() == nodeIds.get().size(); }

  ListRef<std::list<uint16_t>> osdIds;
  ListRef<std::list<uint32_t>> nodeIds;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    CodeList(c, m->osdIds);
    CodeList(c, m->nodeIds);
  }
};

// Three parallel u16 lists: group ids, masters, and slaves (or standbys).
template <class T, uint16_t Op>
class GroupListsRespMsg : public NetMessageEncDec<T> {
 public:
  static constexpr uint16_t kOpcode = Op;
  GroupListsRespMsg() : NetMessageEncDec<T>(Op) {}
  GroupListsRespMsg(const std::list<uint16_t>* ids, const std::list<uint16_t>* m, const std::list<uint16_t>* s)
      : NetMessageEncDec<T>(Op) {
    groupIds.ref = ids;
    masters.ref = m;
    slaves.ref = s;
  }
  bool ShapeOk() const {
    return groupIds.get().size() == masters.get().size() && groupIds.get().size() == slaves.get().size();
  }

  ListRef<std::list<uint16_t>> groupIds;
  ListRef<std::list<uint16_t>> masters;
  ListRef<std::list<uint16_t>> slaves;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    CodeList(c, m->groupIds);
    CodeList(c, m->masters);
    CodeList(c, m->slaves);
  }
};

class GetMirrorGroupsRespMsg : public GroupListsRespMsg<GetMirrorGroupsRespMsg, OpCodes::kGetMirrorGroupsResp> {
  using GroupListsRespMsg::GroupListsRespMsg;
};
class GetStandbyGroupsRespMsg
    : public GroupListsRespMsg<GetStandbyGroupsRespMsg, OpCodes::kGetStandbyGroupsResp> {
  using GroupListsRespMsg::GroupListsRespMsg;
};
class GetGroupsSnapshotRespMsg
    : public GroupListsRespMsg<GetGroupsSnapshotRespMsg, OpCodes::kGetGroupsSnapshotResp> {
  using GroupListsRespMsg::GroupListsRespMsg;
};

// Opcode 1084: the mirror group ids the mgr confirms.
class GetRealMirrorGroupsRespMsg : public NetMessageEncDec<GetRealMirrorGroupsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetRealMirrorGroupsResp;
  GetRealMirrorGroupsRespMsg() : NetMessageEncDec(kOpcode) {}
  ListRef<std::list<uint16_t>> groupIds;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    CodeList(c, m->groupIds);
  }
};

// Opcode 1076: two u16 lists of the mgr's.
class GetZoneMappingsRespMsg : public NetMessageEncDec<GetZoneMappingsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetZoneMappingsResp;
  GetZoneMappingsRespMsg() : NetMessageEncDec(kOpcode) {}
  ListRef<std::list<uint16_t>> list_1;
  ListRef<std::list<uint16_t>> list_2;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    CodeList(c, m->list_1);
    CodeList(c, m->list_2);
  }
};

// Opcode 1050: osd ids and two parallel u8 lists of reach and consistency states.
class GetOsdStatesRespMsg : public NetMessageEncDec<GetOsdStatesRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetOsdStatesResp;
  GetOsdStatesRespMsg() : NetMessageEncDec(kOpcode) {}
  bool ShapeOk() const {
    return osdIds.get().size() == reachStates.get().size() &&
           osdIds.get().size() == consistencyStates.get().size();
  }
  ListRef<std::list<uint16_t>> osdIds;
  ListRef<std::list<uint8_t>> reachStates;
  ListRef<std::list<uint8_t>> consistencyStates;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    CodeList(c, m->osdIds);
    CodeList(c, m->reachStates);
    CodeList(c, m->consistencyStates);
  }
};

// Opcode 1054: mirror groups and osd states together. Bit 0x1 adds a u32,
// bit 0x2 a text (alignment 4).
class GetStatesAndMirrorGroupsRespMsg : public NetMessageEncDec<GetStatesAndMirrorGroupsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetStatesAndMirrorGroupsResp;
  static constexpr uint16_t kFeatureU32 = 0x1;
  static constexpr uint16_t kFeatureText = 0x2;
  GetStatesAndMirrorGroupsRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x3; }
  bool ShapeOk() const {
    return groupIds.get().size() == masters.get().size() && groupIds.get().size() == slaves.get().size() &&
           osdIds.get().size() == reachStates.get().size() &&
           osdIds.get().size() == consistencyStates.get().size();
  }
  ListRef<std::list<uint16_t>> groupIds;
  ListRef<std::list<uint16_t>> masters;
  ListRef<std::list<uint16_t>> slaves;
  ListRef<std::list<uint16_t>> osdIds;
  ListRef<std::list<uint8_t>> reachStates;
  ListRef<std::list<uint8_t>> consistencyStates;
  uint32_t u32_1 = 0;
  std::string text;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    CodeList(c, m->groupIds);
    CodeList(c, m->masters);
    CodeList(c, m->slaves);
    CodeList(c, m->osdIds);
    CodeList(c, m->reachStates);
    CodeList(c, m->consistencyStates);
    if ((m->header.featureFlags & kFeatureU32) != 0) c % m->u32_1;
    if ((m->header.featureFlags & kFeatureText) != 0) c % encdec::Str(m->text, 4);
  }
};

// Opcode 1215: EC group ids and one ECGroup record per id. The records are
// validated where they enter the EC map, not here.
class GetECGroupsRespMsg : public NetMessageEncDec<GetECGroupsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetECGroupsResp;
  GetECGroupsRespMsg() : NetMessageEncDec(kOpcode) {}
  bool ShapeOk() const { return groupIds.get().size() == groups.get().size(); }
  ListRef<std::list<uint16_t>> groupIds;
  ListRef<std::list<ECGroup>> groups;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    CodeList(c, m->groupIds);
    CodeList(c, m->groups);
  }
};
