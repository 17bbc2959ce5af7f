#include "cluster/groups/osd_info.h"

#include "net/message/catalogue/osd_cmd_msgs.h"
#include "net/message/decoder.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"
#include "net/message/request_msgs.h"
#include "net/rpc/msg_lib.h"

namespace {

// The answer's fields: i32 result, then i64 total bytes, free bytes, total
// inodes and free inodes. A factory without the answer class (the pending
// stand-in of the framework) hands over the bytes, which are read here in
// the same layout.
struct StatAnswer {
  int32_t result = 0;
  int64_t total_bytes = 0, free_bytes = 0, total_inodes = 0, free_inodes = 0;
};

bool ReadAnswer(const NetMessage* msg, const char* buf, StatAnswer* a) {
  if (const auto* r = dynamic_cast<const StatOsdPathRespMsg*>(msg)) {
    a->result = static_cast<int32_t>(r->result);
    a->total_bytes = r->size_total;
    a->free_bytes = r->size_free;
    a->total_inodes = r->inodes_total;
    a->free_inodes = r->inodes_free;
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
  dec % a->result % a->total_bytes % a->free_bytes % a->total_inodes % a->free_inodes;
  return dec.Ok();
}

}  // namespace

ZarnErr OsdInfo::StatOsdPath(Node& node, uint16_t osd, int64_t& free_bytes, int64_t& total_bytes,
                             int64_t& free_inodes, int64_t& total_inodes, bool raw, RpcTimeoutCfg timeout) {
  StatOsdPathMsg req(osd);
  req.header.msgFlags = 1;
  req.header.featureFlags = raw ? 0x1 : 0x0;
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &req, StatOsdPathRespMsg::kOpcode, timeout);
  StatAnswer a;
  if (ctx.err != ZarnErr_OK || ctx.resp_msg == nullptr || !ReadAnswer(ctx.resp_msg, ctx.resp_buf, &a))
    return ZarnErr_RpcSendFailed;
  free_bytes = a.free_bytes;
  total_bytes = a.total_bytes;
  free_inodes = a.free_inodes;
  total_inodes = a.total_inodes;
  return static_cast<ZarnErr>(a.result);
}
