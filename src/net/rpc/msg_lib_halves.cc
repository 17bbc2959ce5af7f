// The two halves of an exchange for callers that send to several peers before
// they collect any answer: send now, receive later on the kept connection.
#include <cstdlib>
#include <list>
#include <string>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "net/message/abstract_net_message_factory.h"
#include "net/message/op_codes.h"
#include "net/message/special_resp_msg.h"
#include "net/rpc/msg_lib.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "nodes/node.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;

void FreeAnswer(ReqRespArgs* args) {
  delete args->resp_msg;
  std::free(args->resp_buf);
  args->resp_msg = nullptr;
  args->resp_buf = nullptr;
}

}  // namespace

ZarnErr MsgLib::SendReqWithoutResp(ReqRespArgs* args) {
  if (!args->local_node) args->local_node = ProcessRegistry::Get().local_node.load(std::memory_order_acquire);
  Node& node = *args->node;
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  bool sync = IsSyncPoolResp(args->resp_op);
  NodeConnPool* pool = sync ? node.sync_pool.get() : node.conn_pool.get();
  std::shared_ptr<std::list<NicAddress>> list_ref;
  std::list<NicAddress> sync_copy;
  const std::list<NicAddress>* nics;
  if (sync) {
    sync_copy = env.sync_nics ? *env.sync_nics : *env.local_nics;
    nics = &sync_copy;
  } else {
    list_ref = env.local_nics;
    nics = list_ref.get();
  }
  args->sock = nullptr;
  std::string op_name = OpCodes::ToStr(args->req->opcode());
  Socket* sock = nullptr;

  auto finish = [&](ZarnErr e) -> ZarnErr {
    if (sock) {
      ZLOG_INFO(kTopic, "err={} node={} op={} peer={} local={}", ZarnErrToStr(e), node.ToStr(), op_name,
                sock->peer_name, sock->local_endpoint);
      pool->InvalidateSock(sock);
      sock = nullptr;
    }
    return e;
  };

  if (!pool) return finish(ZarnErr_RpcSendFailed);
  try {
    sock = pool->AcquireSocket(args->local_node, *nics, false);
    if (!sock) {
      // A caller that polls a full pool asks again on every pass; once per
      // record is enough to tell why it waits.
      if (!(args->flags & 0x4)) {
        args->flags |= 0x4;
        ZLOG_WARN(kTopic, "Failed to acquire availabe sock to peer={}", node.ToStr());
      }
      return ZarnErr_TryAgain;
    }
    if (sock->first_used()) args->sock_state = 1;
    std::vector<char> buf = CreateMsgBuf(*args->req);
    if (buf.empty()) {
      ZLOG_ERR(kTopic, "Failed to alloc memory for send buffer");
      return finish(ZarnErr_OutOfMemory);
    }
    sock->Send(buf.data(), buf.size(), 0);
    if (args->after_send) {
      ZarnErr e = args->after_send(sock, args->after_send_arg);
      if (e != ZarnErr_OK) return finish(e);
    }
    args->sock = sock;
    return ZarnErr_OK;
  } catch (const SocketConnectException&) {
    // Once per failed call: limited, as the pool's own lines under it.
    if (!(args->flags & 0x8))
      ZLOG_LIMITED(kTopic, LogInfo, "Failed to connect node={} op={}", node.ToStr(), op_name);
    return finish(ZarnErr_RpcSendFailed);
  } catch (const SocketException& e) {
    ZLOG_INFO(kTopic, "Failed rpc err='{}' peer={} op={}", e.what(), node.ToStr(), op_name);
    args->sock_state = 2;
    if (sock && sock->first_used()) pool->AddUnreachable(sock);
    return finish(ZarnErr_RpcSendFailed);
  } catch (const Exception& e) {
    ZLOG_INFO(kTopic, "Unknown exception err='{}' peer={} op={}", e.what(), node.ToStr(), op_name);
    return finish(ZarnErr_RpcSendFailed);
  } catch (const NamedException& e) {
    ZLOG_INFO(kTopic, "Unknown exception err='{}' peer={} op={}", e.what(), node.ToStr(), op_name);
    return finish(ZarnErr_RpcSendFailed);
  }
}

ZarnErr MsgLib::RecvRespOnSock(ReqRespArgs* args, NodeConnPool* pool, bool tolerate_timeout, RpcTimeoutCfg rest) {
  std::string node_name = args->node ? args->node->ToStr() : pool->OwnerNodeToStr();
  std::string op_name = OpCodes::ToStr(args->req->opcode());
  Socket* sock = args->sock;
  FreeAnswer(args);

  auto finish = [&](ZarnErr e) -> ZarnErr {
    if (sock) {
      ZLOG_INFO(kTopic, "err={} node={} op={} peer={} local={}", ZarnErrToStr(e), node_name, op_name,
                sock->peer_name, sock->local_endpoint);
      pool->InvalidateSock(sock);
      sock = nullptr;
    }
    args->sock = nullptr;
    FreeAnswer(args);
    return e;
  };

  if (!sock) return finish(ZarnErr_RpcSendFailed);
  try {
    // Wait for the first byte only: a short wait that struck inside a
    // message would lose what it had read and leave the stream out of step.
    // Once the answer has begun it is read whole with the longer wait.
    char first;
    try {
      sock->RecvT(&first, 1, MSG_PEEK, args->timeout.RecvWaitMs());
    } catch (const SocketTimeoutException&) {
      if (tolerate_timeout) return ZarnErr_TryAgain;
      throw;
    }
    bool expected = false;
    ZarnErr e = TakeRecvAnswer(args, pool, sock, RecvMsgBuf(sock, rest), node_name, op_name, &expected);
    if (!expected) return finish(e);
    args->sock = nullptr;
    return e;
  } catch (const SocketException& e) {
    ZLOG_INFO(kTopic, "Failed rpc err='{}' peer={} op={}", e.what(), node_name, op_name);
    args->sock_state = 2;
    if (sock->first_used()) pool->AddUnreachable(sock);
    return finish(ZarnErr_RpcSendFailed);
  } catch (const Exception& e) {
    ZLOG_INFO(kTopic, "Unknown exception err='{}' peer={} op={}", e.what(), node_name, op_name);
    return finish(ZarnErr_RpcSendFailed);
  } catch (const NamedException& e) {
    ZLOG_INFO(kTopic, "Unknown exception err='{}' peer={} op={}", e.what(), node_name, op_name);
    return finish(ZarnErr_RpcSendFailed);
  }
}
