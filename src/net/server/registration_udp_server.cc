#include "net/server/registration_udp_server.h"

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/socket_tk.h"
#include "net/message/op_codes.h"

void RegistrationUDPServer::HandleRequest(sockaddr* from, NetMessage* msg, UdpSocket* sock) {
  NetMessage::RespCtx ctx;
  ctx.peer_addr = from;
  ctx.sock = sock;
  ctx.send_buf = sock->send_buf;
  ctx.send_buf_size = UdpSocket::kBufSize;
  uint16_t op = msg->opcode();
  if (op != OpCodes::kHeartbeat && op != OpCodes::kAck) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Received invalid msg={} from={}", OpCodes::ToStr(op),
                 SenderText(from));
    return;
  }
  if (!msg->Process(ctx)) ZLOG_LIMITED(LogTopic::General, LogWarn, "Unexpected msg={}", OpCodes::ToStr(op));
}
