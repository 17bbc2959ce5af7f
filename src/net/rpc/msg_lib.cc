#include "net/rpc/msg_lib.h"

#include <cstdlib>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "net/message/net_message_factory.h"
#include "net/message/op_codes.h"
#include "net/message/special_resp_msg.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "nodes/node.h"

ReqRespArgs::~ReqRespArgs() {
  delete resp_msg;
  std::free(resp_buf);
}

MsgLib::RpcCtx::~RpcCtx() {
  delete resp_msg;
  std::free(resp_buf);
}

AbstractNetMessageFactory* MsgLib::Factory() {
  if (AbstractNetMessageFactory* f = ProcessRegistry::Get().msg_factory.load(std::memory_order_acquire)) return f;
  static NetMessageFactory builtin;
  return &builtin;
}

bool MsgLib::IsSyncPoolResp(uint32_t op) {
  return op == OpCodes::kResyncLocalFileResp || op == OpCodes::kListChunkDirIncrementalResp ||
         op == OpCodes::kRmChunkPathsResp || op == OpCodes::kResyncSessionStoreResp ||
         op == OpCodes::kResyncRawInodesResp;
}

ZarnErr MsgLib::SendReqComm(ReqRespArgs* args) {
  constexpr LogTopic kTopic = LogTopic::General;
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
  delete args->resp_msg;
  std::free(args->resp_buf);
  args->resp_msg = nullptr;
  args->resp_buf = nullptr;
  std::string op_name = OpCodes::ToStr(args->req->opcode());
  Socket* sock = nullptr;

  auto finish = [&](ZarnErr e) -> ZarnErr {
    if (sock) {
      ZLOG_INFO(kTopic, "err={} node={} op={} peer={} local={}", ZarnErrToStr(e), node.ToStr(), op_name,
                sock->peer_name, sock->local_endpoint);
      pool->InvalidateSock(sock);
      sock = nullptr;
    }
    delete args->resp_msg;
    std::free(args->resp_buf);
    args->resp_msg = nullptr;
    args->resp_buf = nullptr;
    return e;
  };

  if (!pool) return finish(ZarnErr_RpcSendFailed);
  try {
    sock = pool->AcquireSocket(args->local_node, *nics, true);
    if (!sock) return finish(ZarnErr_RpcSendFailed);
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
    bool expected = false;
    ZarnErr e =
        TakeRecvAnswer(args, pool, sock, RecvMsgBuf(sock, args->timeout), node.ToStr(), op_name, &expected);
    return expected ? e : finish(e);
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

ZarnErr MsgLib::TakeRecvAnswer(ReqRespArgs* args, NodeConnPool* pool, Socket*& sock, RecvBuf rb,
                               const std::string& node_name, const std::string& op_name, bool* expected) {
  constexpr LogTopic kTopic = LogTopic::General;
  *expected = false;
  args->resp_buf = rb.buf;
  if (rb.len == 0) {
    ZLOG_INFO(kTopic, "Failed to receive resp peer={} from={} op={} local={}", node_name, sock->peer_name,
              op_name, sock->local_endpoint);
    return ZarnErr_RpcSendFailed;
  }
  args->resp_msg = Factory()->CreateMessage(rb.buf, rb.len);
  uint16_t op = args->resp_msg->opcode();
  if (op == SpecialRespMsg::kOpcode) {
    ZarnErr e = HandleControlResponse(args);
    if (e != ZarnErr_InternalError && e != ZarnErr_MgrNotMaster) {
      pool->ReleaseSocket(sock);
      sock = nullptr;
    }
    return e;
  }
  if (op != 0 && op == args->resp_op) {
    sock->nic_list_ref.reset();
    sock->local_nic = nullptr;
    pool->ReleaseSocket(sock);
    sock = nullptr;
    *expected = true;
    return ZarnErr_OK;
  }
  ZLOG_ERR(kTopic, "Received invalid resp op={} expected={} peer={}@{}", OpCodes::ToStr(op),
           OpCodes::ToStr(static_cast<int>(args->resp_op)), node_name, sock->peer_name);
  return ZarnErr_RpcSendFailed;
}

ZarnErr MsgLib::HandleControlResponse(ReqRespArgs* args) {
  auto* m = static_cast<SpecialRespMsg*>(args->resp_msg);
  std::string details(m->Text());
  std::string op_name = OpCodes::ToStr(args->req->opcode());
  std::string node = args->node->ToStr();
  switch (m->value) {
    case SpecialRespMsg::TryAgain:
      if (!(args->flags & 0x1)) {
        args->flags |= 0x1;
        ZLOG_DBG(LogTopic::Communication, "Peer asking for a tryagain peer={} reason={} op={}", node, details,
                 op_name);
      }
      return ZarnErr_TryAgain;
    case SpecialRespMsg::IndirectRpcError:
      if (!(args->flags & 0x2)) {
        args->flags |= 0x2;
        ZLOG_INFO(LogTopic::General, "Peer reported indirect rpc error node={} details={} op={}", node, details,
                  op_name);
      }
      return ZarnErr_RpcSendFailed;
    case SpecialRespMsg::MgrNotMaster:
      ZLOG_WARN(LogTopic::General, "Request denied by slave mgr={}", node);
      return ZarnErr_MgrNotMaster;
    case SpecialRespMsg::S3WorkerBusy:
      ZLOG_WARN(LogTopic::General, "Mds S3 reload worker busy peer={}", node);
      return ZarnErr_S3WorkerBusy;
    default:
      ZLOG_INFO(LogTopic::General, "Peer replied with unknown control code node={} code={} details={} op={}",
                node, m->value, details, op_name);
      return ZarnErr_InternalError;
  }
}

ZarnErr MsgLib::SendReqRaw(ReqRespArgs* args) {
  std::string op_name = OpCodes::ToStr(args->req->opcode());
  ZarnErr e = SendReqComm(args);
  if (e == ZarnErr_RpcSendFailed) {
    ZLOG_DBG(LogTopic::General, "Retrying rpc peer={} msg={}", args->node->ToStr(), op_name);
    e = SendReqComm(args);
  }
  if ((e == ZarnErr_RpcSendFailed || e == ZarnErr_MgrNotMaster) && args->node->type == NODETYPE_Mgr) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Mark mgr to slave as rpc failed peer={} msg={}",
                 args->node->ToStr(), op_name);
    args->node->is_master.exchange(false);
    return e;
  }
  if (e == ZarnErr_RpcSendFailed)
    ZLOG_WARN(LogTopic::General, "Failed to rpc peer={} msg={}", args->node->ToStr(), op_name);
  return e;
}

bool MsgLib::SendReq(ReqRespArgs* args) { return SendReqRaw(args) == ZarnErr_OK; }

namespace {

// One exchange whose answer the caller takes over.
MsgLib::RpcCtx TakeAnswer(ReqRespArgs& args, ZarnErr err) {
  MsgLib::RpcCtx ctx;
  ctx.err = err;
  ctx.resp_buf = args.resp_buf;
  ctx.resp_msg = args.resp_msg;
  args.resp_buf = nullptr;
  args.resp_msg = nullptr;
  return ctx;
}

}  // namespace

MsgLib::RpcCtx MsgLib::SendReq(Node& node, NetMessage* req, uint32_t resp_op, RpcTimeoutCfg cfg) {
  ReqRespArgs args;
  args.node = &node;
  args.req = req;
  args.resp_op = resp_op;
  args.timeout = cfg;
  ZarnErr err = SendReqRaw(&args);
  return TakeAnswer(args, err);
}

MsgLib::RpcCtx MsgLib::SendReq(std::shared_ptr<Node> node, NetMessage* req, uint32_t resp_op, RpcTimeoutCfg cfg) {
  ReqRespArgs args;
  args.node_ref = std::move(node);
  args.node = args.node_ref.get();
  args.req = req;
  args.resp_op = resp_op;
  args.timeout = cfg;
  ZarnErr err = SendReqRaw(&args);
  return TakeAnswer(args, err);
}

bool MsgLib::SendReq(Node& node, NetMessage* req, uint32_t resp_op, char** buf_out, NetMessage** msg_out,
                     RpcTimeoutCfg cfg) {
  RpcCtx ctx = SendReq(node, req, resp_op, cfg);
  *buf_out = ctx.resp_buf;
  *msg_out = ctx.resp_msg;
  ctx.resp_buf = nullptr;
  ctx.resp_msg = nullptr;
  return ctx.err == ZarnErr_OK;
}

bool MsgLib::AdjustRecvTimeoutMs(const RpcTimeoutCfg& cfg, ReqRespArgs* args, int& counter) {
  int wait = cfg.RecvWaitMs();
  args->timeout.use_custom = true;
  args->timeout.timeout_ms = 1;
  ++counter;
  return wait < 0 || counter < wait;
}
