#include "net/server/udp_server.h"

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/socket_tk.h"
#include "net/message/op_codes.h"

namespace {

// The mgr's pushes, heartbeats and acks, and the mirror ping, which peers
// use to test a path. The ping is the one opcode served beyond the mgr's:
// its answer is the fixed 44-byte pong to a 40-byte ping, four bytes more
// than was sent, so the port is no useful amplifier. The work-time query,
// whose table can fill 64 KiB, is served on streams only.
const uint16_t kServed[] = {
    OpCodes::kRemoveNode,
    OpCodes::kHeartbeatRequest,
    OpCodes::kHeartbeat,
    OpCodes::kMapOsds,
    OpCodes::kUnmapOsd,
    OpCodes::kSetMirrorGroup,
    OpCodes::kRefreshOsdStates,
    OpCodes::kRefreshNicsStates,
    OpCodes::kPublishCapacities,
    OpCodes::kRefreshPool,
    OpCodes::kSetStandbyGroup,
    OpCodes::kRefreshConfig,
    OpCodes::kMirrorPing,
    OpCodes::kRefreshS3Info,
    OpCodes::kGetAllMgrIpResp,
    OpCodes::kSetECGroup,
    OpCodes::kAck,
};

}  // namespace

bool UDPServer::Serves(uint16_t opcode) {
  for (uint16_t op : kServed)
    if (op == opcode) return true;
  return false;
}

void UDPServer::HandleRequest(sockaddr* from, NetMessage* msg, UdpSocket* sock) {
  NetMessage::RespCtx ctx;
  ctx.peer_addr = from;
  ctx.sock = sock;
  ctx.send_buf = sock->send_buf;
  ctx.send_buf_size = UdpSocket::kBufSize;
  if (!Serves(msg->opcode())) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Received a invalid msg={} from={}", OpCodes::ToStr(msg->opcode()),
                 SenderText(from));
    return;
  }
  ZLOG_DBG(LogTopic::General, "Received msg. type={}", OpCodes::ToStr(msg->opcode()));
  if (!msg->Process(ctx))
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Failed to handle msg={}", OpCodes::ToStr(msg->opcode()));
}
