// The group creators' link over the request library: the size query through
// OsdInfo, the set-group commands to the master mgr.
#include <vector>

#include "cluster/groups/group_creator_link.h"
#include "cluster/groups/group_msgs.h"
#include "cluster/groups/osd_info.h"
#include "net/message/decoder.h"
#include "net/message/net_message.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"
#include "net/rpc/msg_lib.h"

namespace {

// The answer's i32 result and u16 group id. A factory without the answer
// classes (the framework's pending stand-ins) hands over the bytes, which
// are read here in the same layout.
template <class Resp>
bool ReadSetAnswer(const NetMessage* msg, const char* buf, ZarnErr* result, uint16_t* group_id) {
  if (const auto* r = dynamic_cast<const Resp*>(msg)) {
    *result = static_cast<ZarnErr>(r->result);
    *group_id = r->groupId;
    return true;
  }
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
    // Every command goes with an empty ack id, so the mgr answers with the
    // kind's answer.
    switch (cmd.kind) {
      case SetGroupCommand::Kind::EC: {
        SetECGroupMsg req;
        req.groupId = cmd.group_id;
        req.k = cmd.k;
        req.m = cmd.m;
        req.masterOsdId = cmd.master;
        req.osdIds = cmd.osds;
        req.allowUpdate = cmd.allow_update;
        return Exchange<SetECGroupRespMsg>(mgr, req, timeout, result, answer_group_id);
      }
      case SetGroupCommand::Kind::Mirror: {
        SetMirrorGroupMsg req;
        req.nodeType = cmd.node_type;
        req.masterOsdId = cmd.master;
        req.slaveOsdId = cmd.second;
        req.groupId = cmd.group_id;
        req.allowUpdate = cmd.allow_update;
        return Exchange<SetMirrorGroupRespMsg>(mgr, req, timeout, result, answer_group_id);
      }
      case SetGroupCommand::Kind::Standby: {
        SetStandbyGroupMsg req;
        req.masterOsdId = cmd.master;
        req.standbyOsdId = cmd.second;
        req.groupId = cmd.group_id;
        req.allowUpdate = cmd.allow_update;
        return Exchange<SetStandbyGroupRespMsg>(mgr, req, timeout, result, answer_group_id);
      }
    }
    return false;
  }

 private:
  template <class Resp>
  static bool Exchange(Node& mgr, NetMessage& req, RpcTimeoutCfg timeout, ZarnErr* result, uint16_t* group_id) {
    MsgLib::RpcCtx ctx = MsgLib::SendReq(mgr, &req, Resp::kOpcode, timeout);
    if (ctx.err != ZarnErr_OK || ctx.resp_msg == nullptr) return false;
    return ReadSetAnswer<Resp>(ctx.resp_msg, ctx.resp_buf, result, group_id);
  }
};

}  // namespace

GroupCreatorLink& MessageGroupCreatorLink() {
  static MessageLink link;
  return link;
}
