// The client side of the message protocol: encode a request, take a
// connection from the target node's pool, send, wait for one answer, build
// the answer object, turn a control answer into a ZarnErr, give the
// connection back or drop it, retry a failed exchange once. Stateless static
// functions; all state of one call lives in the caller's ReqRespArgs, which
// no two threads share. Pools lock themselves; a call blocks its thread
// while connecting and receiving, each wait bounded by the receive wait.
// The encode and receive steps are MsgBuf's, which the pools use below it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/zarn_err.h"
#include "net/message/net_message.h"
#include "net/server/msg_buf.h"

class Node;
class Socket;
class AbstractNetMessageFactory;

using AfterSendFn = ZarnErr (*)(Socket*, uint64_t);

struct ReqRespArgs {
  ReqRespArgs() = default;
  ~ReqRespArgs();
  ReqRespArgs(const ReqRespArgs&) = delete;
  ReqRespArgs& operator=(const ReqRespArgs&) = delete;

  const Node* local_node = nullptr;
  Node* node = nullptr;
  NetMessage* req = nullptr;
  uint32_t resp_op = 0;
  char* resp_buf = nullptr;  // malloc block, owned
  NetMessage* resp_msg = nullptr;  // owned
  Socket* sock = nullptr;
  bool no_resp = false;
  RpcTimeoutCfg timeout;
  uint8_t flags = 0;  // 0x1 try-again logged, 0x2 indirect error logged, 0x8 quiet connect failure
  AfterSendFn after_send = nullptr;
  uint64_t after_send_arg = 0;
  int8_t sock_state = 0;  // 1 fresh connection, 2 socket failure
  // Keeps the target node (and so its pools) alive until the record goes,
  // even when the node leaves its store during the exchange.
  std::shared_ptr<Node> node_ref;
};

// CreateMsgBuf, RecvMsgBuf, RecvBuf and the size and wait constants come
// from MsgBuf.
class MsgLib : public MsgBuf {
 public:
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

  [[nodiscard]] static ZarnErr SendReqComm(ReqRespArgs* args);
  [[nodiscard]] static ZarnErr SendReqRaw(ReqRespArgs* args);
  static bool SendReq(ReqRespArgs* args);
  static RpcCtx SendReq(Node& node, NetMessage* req, uint32_t resp_op, RpcTimeoutCfg cfg);
  // As above, holding `node` for the whole exchange.
  static RpcCtx SendReq(std::shared_ptr<Node> node, NetMessage* req, uint32_t resp_op, RpcTimeoutCfg cfg);
  static bool SendReq(Node& node, NetMessage* req, uint32_t resp_op, char** buf_out, NetMessage** msg_out,
                      RpcTimeoutCfg cfg);
  [[nodiscard]] static ZarnErr HandleControlResponse(ReqRespArgs* args);
  static bool AdjustRecvTimeoutMs(const RpcTimeoutCfg& cfg, ReqRespArgs* args, int& counter);

  static bool IsSyncPoolResp(uint32_t resp_op);

 private:
  // The application's own node and message factory, lent through the
  // process registry. With no factory lent a built-in NetMessageFactory is
  // used.
  static AbstractNetMessageFactory* Factory();
};
