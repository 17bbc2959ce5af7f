#include "net/server/msg_buf.h"

#include <cstdlib>
#include <cstring>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "net/message/net_message.h"
#include "net/sock/socket.h"

int RpcTimeoutCfg::RecvWaitMs() const {
  if (use_custom) return timeout_ms;
  if (use_default) {
    if (timeout_ms < 0) return -1;
    return timeout_ms > MsgBuf::kDefaultWaitMs ? timeout_ms : MsgBuf::kDefaultWaitMs;
  }
  return 0;
}

std::vector<char> MsgBuf::CreateMsgBuf(const NetMessage& msg) {
  std::vector<char> buf(kFirstEncodeBuf, 0);
  Encoder enc = msg.EncodeMessage(buf.data(), kFirstEncodeBuf);
  if (enc.Failed() || enc.length() > enc.capacity()) {
    uint32_t len = enc.length();
    buf.assign(len, 0);
    enc = msg.EncodeMessage(buf.data(), len);
    buf.resize(enc.length());
    return buf;
  }
  buf.resize(enc.length());
  return buf;
}

MsgBuf::RecvBuf MsgBuf::RecvMsgBuf(Socket* sock, RpcTimeoutCfg cfg) {
  char* block = static_cast<char*>(std::malloc(kFirstRecvBuf));
  if (!block) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Failed to alloc mem peer={}", sock->peer_name);
    return {};
  }
  int wait = cfg.RecvWaitMs();
  try {
    sock->RecvExactT(block, NetMessageHeader::kLength, 0, wait);
    uint32_t n;
    std::memcpy(&n, block, 4);
    if (n > kMaxMsgSize) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Received a overbig msg size={} from={}", n, sock->peer_name);
      std::free(block);
      return {};
    }
    if (n > kFirstRecvBuf) {
      char* big = static_cast<char*>(std::malloc(n));
      if (!big) {
        ZLOG_LIMITED(LogTopic::General, LogWarn, "Failed to realloc len={} peer={}", n, sock->peer_name);
        std::free(block);
        return {};
      }
      std::memcpy(big, block, NetMessageHeader::kLength);
      std::free(block);
      block = big;
    }
    if (n > NetMessageHeader::kLength)
      sock->RecvExactT(block + NetMessageHeader::kLength, n - NetMessageHeader::kLength, 0, wait);
    return {block, n};
  } catch (...) {
    std::free(block);
    throw;
  }
}

uint32_t MsgBuf::RecvMsgBuf(Socket* sock, char* buf, uint64_t size, int timeout_ms) {
  sock->RecvExactT(buf, NetMessageHeader::kLength, 0, timeout_ms);
  uint32_t n;
  std::memcpy(&n, buf, 4);
  if (n > size) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Received a too big msg from={}", sock->peer_name);
    return 0;
  }
  if (n > NetMessageHeader::kLength)
    sock->RecvExactT(buf + NetMessageHeader::kLength, n - NetMessageHeader::kLength, 0, timeout_ms);
  return n;
}
