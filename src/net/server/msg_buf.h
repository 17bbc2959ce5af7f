// The buffer half of MsgLib: one message encoded into wire bytes, and one
// message received whole from a socket. Kept below the connection pools and
// the request calls (MsgLib, which extends it), so senders with connections
// of their own use it alone. Stateless static functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

class NetMessage;
class Socket;

// The receive wait of one call. use_custom: exactly timeout_ms (-1 no
// limit); else use_default: at least 120000 ms (negative: no limit); else 0.
struct RpcTimeoutCfg {
  int32_t timeout_ms = 0;
  bool use_default = true;
  bool use_custom = false;

  int RecvWaitMs() const;
};

class MsgBuf {
 public:
  static constexpr uint32_t kFirstEncodeBuf = 2048;
  static constexpr uint32_t kFirstRecvBuf = 65536;
  static constexpr uint32_t kMaxMsgSize = 134217728;
  static constexpr int kDefaultWaitMs = 120000;

  struct RecvBuf {
    char* buf = nullptr;
    uint32_t len = 0;
  };

  // Header and payload, sized exactly to the message's msgLength.
  static std::vector<char> CreateMsgBuf(const NetMessage& msg);
  // One whole message in a malloc block the caller frees; {null, 0} when
  // nothing usable arrived (too big, no memory). Socket failures propagate.
  static RecvBuf RecvMsgBuf(Socket* sock, RpcTimeoutCfg cfg);
  // One message into the caller's buffer; 0 when it does not fit.
  static uint32_t RecvMsgBuf(Socket* sock, char* buf, uint64_t size, int timeout_ms);
};
