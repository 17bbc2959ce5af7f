// The mgr's membership commands: removal of a storage server, and the list
// of all mgr addresses. Records and handlers; the handlers accept only what
// a mgr address sent. Run on the UDP server's thread or a worker.
//   RemoveNodeMsg 1013: u16 node type | u32 node id | [text, with feature
//                       0x1] | ack id (strings: u32 length, bytes, NUL)
//   GetAllMgrIpRespMsg 1174: [prefix] i32 value | addresses (string)
#pragma once

#include <cstdint>
#include <string>

#include "net/message/acknowledgeable_msg.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "nodes/store_attachments.h"

class OsdMapper;

class RemoveNodeMsg : public AcknowledgeableMsgEncDec<RemoveNodeMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRemoveNode;
  static constexpr uint16_t kFeatureText = 0x1;
  RemoveNodeMsg() : AcknowledgeableMsgEncDec(kOpcode) {}
  RemoveNodeMsg(uint16_t type, uint32_t id) : AcknowledgeableMsgEncDec(kOpcode), nodeType(type), nodeId(id) {}
  uint16_t GetFeatureMask() const override { return 0x1; }

  uint16_t nodeType = 0;
  uint32_t nodeId = 0;
  std::string text;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->nodeType % m->nodeId;
    if ((m->header.featureFlags & kFeatureText) != 0) c % encdec::Str(m->text, 1);
    c % encdec::View(m->ack_id, m->ack_id_len, 1);
  }
};

class RemoveNodeMsgEx : public RemoveNodeMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class GetAllMgrIpRespMsg : public NetMessageEncDec<GetAllMgrIpRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetAllMgrIpResp;
  GetAllMgrIpRespMsg() : NetMessageEncDec(kOpcode) {}
  int32_t value = 0;
  std::string allIp;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->value % encdec::Str(m->allIp, 1);
  }
};

// Keeps the longer (or, at equal length, the changed) address list as the
// cluster_addr value; the gate learns it too.
class GetAllMgrIpRespMsgEx : public GetAllMgrIpRespMsg {
 public:
  bool Process(RespCtx& ctx) override;
  // The merge rule: whether `received` replaces `current`.
  static bool Replaces(const std::string& current, const std::string& received);
};

// The osd map as the oss node store sees it: a removed node's osds leave it.
class OsdMapperNodeView : public OsdMapperView {
 public:
  explicit OsdMapperNodeView(OsdMapper* map) : map_(map) {}
  bool GetNodeId(uint16_t osd, uint32_t* node_id) const override;
  void UnmapByNodeID(uint32_t node_id) override;

 private:
  OsdMapper* map_;
};
