// The capacity report to the mgr (SetOsdInfoMsg 2099, answered by the
// integer SetOsdInfoRespMsg) and the question which blocked masters the mgr
// confirms after a master switch (GetRealMirrorGroupsMsg 1083, answered by
// GetRealMirrorGroupsRespMsg). Each list field refers to the sender's list
// when built for sending and to the message's own list once decoded. Same
// threading as NetMessage.
#pragma once

#include <cstdint>
#include <list>

#include "net/message/acknowledgeable_msg.h"
#include "net/message/catalogue/list_ref.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "storage/osd/osd_info.h"

class SetOsdInfoMsg : public NetMessage {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetOssInfo;
  // The node type this daemon reports as (oss).
  static constexpr uint32_t kSenderOss = 2;
  // The smallest record on the wire: u16 id, an empty string field (4 + 1
  // NUL + 3 padding), four i64 and the state byte.
  static constexpr uint32_t kMinRecordBytes = 2 + 8 + 32 + 1;

  SetOsdInfoMsg() : NetMessage(kOpcode) {}
  SetOsdInfoMsg(uint32_t sender, const std::list<OsdInfo>* infos) : NetMessage(kOpcode), senderKind(sender) {
    ref_ = infos;
  }

  const std::list<OsdInfo>& infos() const { return ref_ != nullptr ? *ref_ : own_; }

  void EncodePayload(Encoder& enc) const override;
  // Fails when the payload ends inside a record or its count cannot fit.
  bool DecodePayload(const char* data, size_t length) override;

  uint32_t senderKind = kSenderOss;

 private:
  const std::list<OsdInfo>* ref_ = nullptr;
  std::list<OsdInfo> own_;
};

class GetRealMirrorGroupsMsg : public AcknowledgeableMsgEncDec<GetRealMirrorGroupsMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetRealMirrorGroups;
  GetRealMirrorGroupsMsg() : AcknowledgeableMsgEncDec(kOpcode) {}
  GetRealMirrorGroupsMsg(uint32_t sender, const std::list<uint16_t>* osds, bool ec_groups,
                         const std::list<uint16_t>* manual)
      : AcknowledgeableMsgEncDec(kOpcode), senderNodeType(sender), ec(ec_groups) {
    osdIds.ref = osds;
    manualOsdIds.ref = manual;
  }

  static constexpr uint32_t kSenderOss = 2;
  uint32_t senderNodeType = kSenderOss;
  ListRef<std::list<uint16_t>> osdIds;
  bool ec = false;
  ListRef<std::list<uint16_t>> manualOsdIds;

  // No ack id on the wire and no padding after `ec`.
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->senderNodeType;
    CodeList(c, m->osdIds);
    c % m->ec;
    CodeList(c, m->manualOsdIds);
  }
};
