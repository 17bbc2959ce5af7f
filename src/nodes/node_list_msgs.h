// The small requests with which the storage server asks the mgr for nodes,
// osd mappings, groups, pools, states and recycle settings (the S3 settings'
// request sits with its answer in net/message/catalogue/s3_config_msgs.h).
// Payloads follow the header (and the prefix value when msgFlags bit 0x2 is
// set). Same threading as NetMessage.
//   GetNodesMsg 1017: u32 node type [, u32 offset, u32 max count with 0x10]
//   DownOsdMsg 1135: u32 node type, u32 node id; with 0x1 a u16 osd id
//   recycle::RecycleMsg 1198: u32 op, then by op (see Encode)
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "net/message/catalogue/recycle_records.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/simple_msgs.h"

class GetNodesMsg : public NetMessageEncDec<GetNodesMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetNodes;
  explicit GetNodesMsg(uint32_t type = 0) : NetMessageEncDec(kOpcode), node_type(type) {}
  uint16_t GetFeatureMask() const override { return 0x3ff; }
  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->node_type;
    if (obj->header.featureFlags & 0x10) c % obj->offset % obj->max_count;
  }
  // Fields beyond a short payload read as 0.
  bool DecodePayload(const char* data, size_t length) override {
    node_type = offset = max_count = 0;
    return NetMessageEncDec::DecodePayload(data, length);
  }
  uint32_t node_type;
  uint32_t offset = 0;
  uint32_t max_count = 0;
};

#define ZARN_SIMPLE_REQ(Cls, Base, Op, Mask)                  \
  class Cls : public Base {                                   \
   public:                                                    \
    static constexpr uint16_t kOpcode = Op;                   \
    Cls() : Base(kOpcode) {}                                  \
    uint16_t GetFeatureMask() const override { return Mask; } \
  }

ZARN_SIMPLE_REQ(GetOsdMappingsMsg, SimpleMsg, OpCodes::kGetOsdMappings, 0);
ZARN_SIMPLE_REQ(GetMirrorGroupsMsg, SimpleIntMsg, OpCodes::kGetMirrorGroups, 0);
ZARN_SIMPLE_REQ(GetOsdStatesMsg, SimpleIntMsg, OpCodes::kGetOsdStates, 0);
ZARN_SIMPLE_REQ(GetStatesAndMirrorGroupsMsg, SimpleIntMsg, OpCodes::kGetStatesAndMirrorGroups, 0x3);
ZARN_SIMPLE_REQ(GetPoolMsg, SimpleMsg, OpCodes::kGetPool, 0x1);
ZARN_SIMPLE_REQ(GetStandbyGroupsMsg, SimpleMsg, OpCodes::kGetStandbyGroups, 0);
ZARN_SIMPLE_REQ(GetGroupsSnapshotMsg, SimpleIntMsg, OpCodes::kGetGroupsSnapshot, 0);
ZARN_SIMPLE_REQ(GetECGroupsMsg, SimpleIntMsg, OpCodes::kGetECGroups, 0x1);
ZARN_SIMPLE_REQ(GetAllMgrIpMsg, SimpleMsg, OpCodes::kGetAllMgrIp, 0x1);

#undef ZARN_SIMPLE_REQ

class DownOsdMsg : public NetMessageEncDec<DownOsdMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDownOsd;
  DownOsdMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x1; }
  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    if (obj->header.featureFlags & 0x1)
      c % obj->osd_id;
    else
      c % obj->node_type % obj->node_id;
  }
  uint32_t node_type = 0;
  uint32_t node_id = 0;
  uint16_t osd_id = 0;
};

namespace recycle {

// Opcode 1198: u32 op; ops 0 and 3 carry the Recycle record (its `aux`
// travels as the request's key), other ops up to 5 the key alone.
class RecycleMsg : public NetMessageEncDec<RecycleMsg>, public Recycle {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRecycle;
  RecycleMsg() : NetMessageEncDec(kOpcode) {}

  static bool HasBody(uint32_t op) { return op == 0 || op == 3; }
  static bool HasKey(uint32_t op) { return op <= 5; }

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->op;
    if (HasBody(obj->op)) {
      if constexpr (std::is_const_v<std::remove_pointer_t<This>>)
        c % static_cast<const Recycle&>(*obj);
      else
        c % static_cast<Recycle&>(*obj);
    } else if (HasKey(obj->op)) {
      c % obj->aux;
    }
  }
  // Fields beyond a short payload read as 0 (the path as empty).
  bool DecodePayload(const char* data, size_t length) override {
    op = 0;
    static_cast<Recycle&>(*this) = Recycle{};
    active = false;
    expire_time = 0;
    return NetMessageEncDec::DecodePayload(data, length);
  }
  std::string ToStr() const override { return fmt::format("(op={}, msg='{}')", op, Recycle::ToStr()); }

  uint32_t op = 0;
};

}  // namespace recycle
