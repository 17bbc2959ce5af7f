// The client side of the message protocol: encode a request, take a
// connection from the target node's pool, send, wait for one answer, build
// the answer object, turn a control answer into a ZarnErr, give the
// connection back or drop it, retry a failed exchange once. Stateless
// functions; all state of one call lives in the caller's ReqRespArgs, which
// no two threads share. Pools lock themselves; a call blocks its thread
// while connecting and receiving, each wait bounded by the receive wait.
// The encode and receive steps are MsgBuf's, which the pools use below it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/zarn_err.h"
#include "net/message/net_message.h"
#include "net/server/msg_buf.h"

class ConnPoolOwner;
class Node;
class NodeConnPool;
class Socket;
class AbstractNetMessageFactory;

using AfterSendFn = ZarnErr (*)(Socket*, uint64_t);

struct ReqRespArgs {
  ReqRespArgs() = default;
  ~ReqRespArgs();
  ReqRespArgs(const ReqRespArgs&) = delete;
  ReqRespArgs& operator=(const ReqRespArgs&) = delete;

  // Announced on a new connection; null takes the daemon's own node.
  const ConnPoolOwner* local_node = nullptr;
  Node* node = nullptr;
  NetMessage* req = nullptr;
  uint32_t resp_op = 0;
  char* resp_buf = nullptr;  // malloc block, owned
  NetMessage* resp_msg = nullptr;  // owned
  Socket* sock = nullptr;
  bool no_resp = false;
  RpcTimeoutCfg timeout;
  // 0x1 try-again logged, 0x2 indirect error logged, 0x4 no-free-connection
  // logged, 0x8 quiet connect failure
  uint8_t flags = 0;
  AfterSendFn after_send = nullptr;
  uint64_t after_send_arg = 0;
  int8_t sock_state = 0;  // 1 fresh connection, 2 socket failure
  // Keeps the target node (and so its pools) alive until the record goes,
  // even when the node leaves its store during the exchange.
  std::shared_ptr<Node> node_ref;
};

// The request-response calls. A namespace, so that the libraries above this
// one (the osd-addressed calls of cluster/osd_rpc) add their calls under the
// same name. CreateMsgBuf, RecvMsgBuf, RecvBuf and the size and wait
// constants are MsgBuf's, under this name too.
namespace MsgLib {

using RecvBuf = MsgBuf::RecvBuf;
inline constexpr uint32_t kFirstEncodeBuf = MsgBuf::kFirstEncodeBuf;
inline constexpr uint32_t kFirstRecvBuf = MsgBuf::kFirstRecvBuf;
inline constexpr uint32_t kMaxMsgSize = MsgBuf::kMaxMsgSize;
inline constexpr int kDefaultWaitMs = MsgBuf::kDefaultWaitMs;
inline std::vector<char> CreateMsgBuf(const NetMessage& msg) { return MsgBuf::CreateMsgBuf(msg); }
inline RecvBuf RecvMsgBuf(Socket* sock, RpcTimeoutCfg cfg) { return MsgBuf::RecvMsgBuf(sock, cfg); }
inline uint32_t RecvMsgBuf(Socket* sock, char* buf, uint64_t size, int timeout_ms) {
  return MsgBuf::RecvMsgBuf(sock, buf, size, timeout_ms);
}

struct RpcCtx {
  RpcCtx() = default;
  RpcCtx(RpcCtx&& o) noexcept : err(o.err), resp_buf(o.resp_buf), resp_msg(o.resp_msg) {
    o.resp_buf = nullptr;
    o.resp_msg = nullptr;
  }
  RpcCtx& operator=(RpcCtx&&) = delete;
  ~RpcCtx();
  ZarnErr err = ZarnErr_OK;
  char* resp_buf = nullptr;
  NetMessage* resp_msg = nullptr;
};

[[nodiscard]] ZarnErr SendReqComm(ReqRespArgs* args);
[[nodiscard]] ZarnErr SendReqRaw(ReqRespArgs* args);
bool SendReq(ReqRespArgs* args);
RpcCtx SendReq(Node& node, NetMessage* req, uint32_t resp_op, RpcTimeoutCfg cfg);
// As above, holding `node` for the whole exchange.
RpcCtx SendReq(std::shared_ptr<Node> node, NetMessage* req, uint32_t resp_op, RpcTimeoutCfg cfg);
bool SendReq(Node& node, NetMessage* req, uint32_t resp_op, char** buf_out, NetMessage** msg_out,
             RpcTimeoutCfg cfg);
[[nodiscard]] ZarnErr HandleControlResponse(ReqRespArgs* args);
// The answer received on `sock` (`rb`, owned by `args` from here) taken
// into `args`. The expected answer or a control answer that keeps the
// connection usable gives `sock` back to the pool and nulls it; `*expected`
// tells the caller whether the answer is its result. Any other outcome
// leaves `sock` for the caller to invalidate.
[[nodiscard]] ZarnErr TakeRecvAnswer(ReqRespArgs* args, NodeConnPool* pool, Socket*& sock, RecvBuf rb,
                                     const std::string& node_name, const std::string& op_name, bool* expected);
bool AdjustRecvTimeoutMs(const RpcTimeoutCfg& cfg, ReqRespArgs* args, int& counter);

bool IsSyncPoolResp(uint32_t resp_op);

// The first half of SendReqComm: encode, send and run `after_send` over a
// connection taken without waiting, which then stays in `sock` for
// RecvRespOnSock. 22 (TryAgain) when the pool is at its cap with no idle
// connection; nothing is held then. `resp_buf` and `resp_msg` are untouched.
[[nodiscard]] ZarnErr SendReqWithoutResp(ReqRespArgs* args);
// The second half: the answer on `sock` from `pool` (the pool it came from),
// waiting `args->timeout` for its first byte and then `rest` for the whole
// message, so a time-out never strikes inside a message. With
// `tolerate_timeout` a first byte that does not come in time gives 22 with the
// connection kept in `sock`. Any other end is final: the connection has gone
// back to the pool or been invalidated, and `sock` is null.
[[nodiscard]] ZarnErr RecvRespOnSock(ReqRespArgs* args, NodeConnPool* pool, bool tolerate_timeout,
                                     RpcTimeoutCfg rest);

// The application's message factory, lent through the process registry; a
// built-in NetMessageFactory when none is lent.
AbstractNetMessageFactory* Factory();

}  // namespace MsgLib
