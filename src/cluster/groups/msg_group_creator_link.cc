// The group creators' link over the request library: the size query through
// OsdInfo, the set-group commands to the master mgr.
#include <vector>

#include "cluster/groups/group_creator_link.h"
#include "cluster/groups/osd_info.h"
#include "net/message/decoder.h"
#include "net/message/encoder.h"
#include "net/message/net_message.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"
#include "net/rpc/msg_lib.h"

namespace {

// A set-group command as the creators send it: every field in the layout of
// its kind, then an empty ack id (u32 0 and the 0 byte), so the mgr answers
// with the kind's answer.
class SetGroupRequest : public NetMessage {
 public:
  explicit SetGroupRequest(const SetGroupCommand& cmd) : NetMessage(OpcodeOf(cmd.kind)), cmd_(cmd) {}
  static uint16_t OpcodeOf(SetGroupCommand::Kind kind) {
    switch (kind) {
      case SetGroupCommand::Kind::Mirror: return OpCodes::kSetMirrorGroup;
      case SetGroupCommand::Kind::Standby: return OpCodes::kSetStandbyGroup;
      case SetGroupCommand::Kind::EC: break;
    }
    return OpCodes::kSetECGroup;
  }
  static uint16_t AnswerOf(SetGroupCommand::Kind kind) {
    switch (kind) {
      case SetGroupCommand::Kind::Mirror: return OpCodes::kSetMirrorGroupResp;
      case SetGroupCommand::Kind::Standby: return OpCodes::kSetStandbyGroupResp;
      case SetGroupCommand::Kind::EC: break;
    }
    return OpCodes::kSetECGroupResp;
  }
  void EncodePayload(Encoder& enc) const override {
    const uint8_t allow = cmd_.allow_update ? 1 : 0;
    switch (cmd_.kind) {
      case SetGroupCommand::Kind::EC: enc % cmd_.group_id % cmd_.m % cmd_.master % cmd_.k % cmd_.osds; break;
      case SetGroupCommand::Kind::Mirror: enc % cmd_.node_type % cmd_.master % cmd_.second % cmd_.group_id; break;
      case SetGroupCommand::Kind::Standby: enc % cmd_.master % cmd_.second % cmd_.group_id; break;
    }
    enc % allow % uint32_t{0} % uint8_t{0};
  }
  bool DecodePayload(const char*, size_t) override { return false; }

 private:
  const SetGroupCommand& cmd_;
};

// The answer's i32 result and u16 group id, read from the received bytes.
bool ReadSetAnswer(const char* buf, ZarnErr* result, uint16_t* group_id) {
  NetMessageHeader h;
  if (buf == nullptr || !NetMessageHeader::Parse(buf, NetMessageHeader::kLength, &h) ||
      h.msgLength < NetMessageHeader::kLength)
    return false;
  Decoder dec(buf + NetMessageHeader::kLength, h.msgLength - NetMessageHeader::kLength);
  if (h.msgFlags & NetMessageHeader::kFlagPrefix) {
    uint32_t prefix = 0;
    dec % prefix;
  }
  int32_t r = 0;
  uint16_t id = 0, pad = 0;
  dec % r % id % pad;
  if (!dec.Ok()) return false;
  *result = static_cast<ZarnErr>(r);
  *group_id = id;
  return true;
}

class MessageLink : public GroupCreatorLink {
 public:
  ZarnErr StatOsdPath(Node& node, uint16_t osd, int64_t* free_bytes, int64_t* total_bytes, int64_t* free_inodes,
                      int64_t* total_inodes, bool raw, RpcTimeoutCfg timeout) override {
    return OsdInfo::StatOsdPath(node, osd, *free_bytes, *total_bytes, *free_inodes, *total_inodes, raw, timeout);
  }
  bool SetGroup(Node& mgr, const SetGroupCommand& cmd, RpcTimeoutCfg timeout, ZarnErr* result,
                uint16_t* answer_group_id) override {
    SetGroupRequest req(cmd);
    MsgLib::RpcCtx ctx = MsgLib::SendReq(mgr, &req, SetGroupRequest::AnswerOf(cmd.kind), timeout);
    if (ctx.err != ZarnErr_OK || ctx.resp_msg == nullptr) return false;
    return ReadSetAnswer(ctx.resp_buf, result, answer_group_id);
  }
};

}  // namespace

GroupCreatorLink& MessageGroupCreatorLink() {
  static MessageLink link;
  return link;
}
