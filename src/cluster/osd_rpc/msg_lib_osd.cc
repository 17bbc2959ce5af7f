#include "cluster/osd_rpc/msg_lib_osd.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "cluster/maps/ec_group.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/standby_mapper.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "net/message/op_codes.h"
#include "net/server/node_conn_pool.h"
#include "net/sock/socket.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/nodes_tk.h"

namespace {

constexpr LogTopic kComm = LogTopic::Communication;

// The osd map as the node store reads it.
class OsdMapLookup : public OsdMapperView {
 public:
  explicit OsdMapLookup(const OsdMapper* map) : map_(map) {}
  bool GetNodeId(uint16_t osd, uint32_t* node_id) const override {
    if (!map_) return false;
    *node_id = map_->GetNodeByOsd(osd);
    return *node_id != 0;
  }
  void UnmapByNodeID(uint32_t) override {}

 private:
  const OsdMapper* map_;
};

std::shared_ptr<Node> RefNodeOfOsd(const ReqRespOsd& osd, uint16_t t) {
  if (!osd.oss_nodes) return nullptr;
  OsdMapLookup lookup(osd.osd_mapper);
  return osd.oss_nodes->RefNodeByOsdID(t, &lookup, nullptr);
}

// Step 1 to 5 of one attempt and the send itself. `t` gets the target osd;
// `retry` whether a failure may be retried (the state gate's may not).
ZarnErr SendOnce(ReqRespOsd* osd, ReqRespArgs* args, uint16_t* t_out, bool* retry) {
  *retry = false;
  uint16_t t = 0;
  if (osd->mirror_mapper) {
    OsdGroup g = osd->mirror_mapper->group(osd->id);
    t = osd->to_slave ? g.slave : g.master;
    if (t == 0) {
      ZLOG_LIMITED(kComm, LogErr, "Invalid osd group={}", osd->id);
      return ZarnErr_UnknownOsd;
    }
  } else if (osd->standby_mapper) {
    OsdGroup g = osd->standby_mapper->group(osd->id);
    t = osd->to_slave ? g.slave : g.master;
    if (t == 0) {
      ZLOG_LIMITED(kComm, LogErr, "Invalid osd standby group={}", osd->id);
      return ZarnErr_UnknownOsd;
    }
  } else if (osd->ec_mapper) {
    ECGroup g;
    if (!osd->ec_mapper->GetGroup(osd->id, &g) || g.master == 0) {
      ZLOG_LIMITED(kComm, LogErr, "Invalid osd ec group={}", osd->id);
      return ZarnErr_UnknownOsd;
    }
    t = g.master;
  } else {
    t = osd->id;
  }
  *t_out = t;
  // The peer serves several osds; this word says which one the request is for.
  args->req->header.aux16 = t;

  if (osd->state_store) {
    CombinedOsdState st;
    if (osd->state_store->GetState(t, st)) {
      osd->state.reach = st.reachState;
      osd->state.consistency = st.consistencyState;
      if (st.reachState != OsdReachState_Up || st.consistencyState != OsdConsistencyState_Clean) {
        if (st.reachState == OsdReachState_Down) {
          ZLOG_DBG(kComm, "Skip rpc with unhealthy osd={}", t);
          return ZarnErr_RpcSendFailed;
        }
        // A mirror slave that is behind takes only what brings it up to
        // date: it is sent to while dirty (resync), not while in warning
        // or still pending.
        if (osd->mirror_mapper && st.consistencyState != OsdConsistencyState_Dirty) {
          ZLOG_DBG(kComm, "Skip rpc with osd={} osd_state={}", t, OsdStateStore::StateToStr(st.consistencyState));
          return ZarnErr_RpcSendFailed;
        }
      }
    } else if (osd->osd_mapper && osd->osd_mapper->HasOsd(t)) {
      ZLOG_DBG(kComm, "Osd has unknown state osd={}", t);
      return ZarnErr_RpcSendFailed;
    } else {
      ZLOG_LIMITED(kComm, LogErr, "Unknown osd id group_id={} osd_id={}", osd->id, t);
      return ZarnErr_UnknownOsd;
    }
  }

  std::shared_ptr<Node> node = RefNodeOfOsd(*osd, t);
  if (!node) {
    ZLOG_WARN(kComm, "Failed to ref osd={}", t);
    return ZarnErr_UknownNode;
  }
  if (!NodesTk::NodeSupport(args->req, node->VersionText(), node->type)) return ZarnErr_NotSupported;

  *retry = true;
  args->node = node.get();
  args->node_ref = node;
  ZarnErr e = args->no_resp ? MsgLib::SendReqWithoutResp(args) : MsgLib::SendReqComm(args);
  args->node = nullptr;
  // A request that waits for its answer keeps the node until then.
  if (!(args->no_resp && e == ZarnErr_OK)) args->node_ref.reset();
  return e;
}

ZarnErr Reported(ZarnErr e) { return e == ZarnErr_WouldBlock ? ZarnErr_RpcSendFailed : e; }

// RecvResp with the wait for the rest of an answer that has begun.
ZarnErr RecvRespWithin(ReqRespOsd* osd, ReqRespArgs* args, bool tolerate_timeout, RpcTimeoutCfg rest) {
  std::shared_ptr<Node> current = RefNodeOfOsd(*osd, osd->id);
  // The connection belongs to the pool of the node it was sent over.
  std::shared_ptr<Node> held = args->node_ref ? args->node_ref : current;
  if (!held) {
    // Nothing to give the connection back to; its pool went with its node.
    args->sock = nullptr;
    ZLOG_WARN(kComm, "Failed to ref osd={}", osd->id);
    return ZarnErr_UknownNode;
  }
  NodeConnPool* pool = MsgLib::IsSyncPoolResp(args->resp_op) ? held->sync_pool.get() : held->conn_pool.get();
  if (!current) {
    ZLOG_WARN(kComm, "Failed to ref osd={}", osd->id);
    if (args->sock && pool) pool->InvalidateSock(args->sock);
    args->sock = nullptr;
    args->node_ref.reset();
    return ZarnErr_UknownNode;
  }
  if (!pool) {
    args->sock = nullptr;
    args->node_ref.reset();
    return ZarnErr_RpcSendFailed;
  }
  args->node = held.get();
  ZarnErr e = MsgLib::RecvRespOnSock(args, pool, tolerate_timeout, rest);
  args->node = nullptr;
  if (!args->sock) args->node_ref.reset();
  return e;
}

std::unique_ptr<ReqRespArgs> SlaveArgs(const ReqRespArgs& a) {
  auto c = std::make_unique<ReqRespArgs>();
  c->local_node = a.local_node;
  c->req = a.req;
  c->resp_op = a.resp_op;
  c->no_resp = true;
  c->timeout = a.timeout;
  c->flags = a.flags;
  c->after_send = a.after_send;
  c->after_send_arg = a.after_send_arg;
  return c;
}

}  // namespace

ZarnErr MsgLib::SendReqToOsd(ReqRespOsd* osd, ReqRespArgs* args) {
  std::string op_name = OpCodes::ToStr(args->req->opcode());
  uint16_t t = 0;
  bool retry = false;
  ZarnErr e = SendOnce(osd, args, &t, &retry);
  if (e != ZarnErr_RpcSendFailed || !retry) return Reported(e);
  // Resolved afresh: the group's master or slave may have changed meanwhile.
  ZLOG_DBG(kComm, "Retrying rpc osd={} msg={}", t, op_name);
  e = SendOnce(osd, args, &t, &retry);
  if (e == ZarnErr_RpcSendFailed)
    ZLOG_WARN(kComm, "Retried rpc peer={} msg={} err={}", t, op_name, ZarnErrToStr(e));
  else
    ZLOG_DBG(kComm, "Retried rpc peer={} msg={} err={}", t, op_name, ZarnErrToStr(e));
  return Reported(e);
}

ZarnErr MsgLib::RecvResp(ReqRespOsd* osd, ReqRespArgs* args, bool tolerate_timeout) {
  // A short poll of the first byte must not cut the rest of the answer short.
  RpcTimeoutCfg rest = args->timeout;
  int wait = rest.RecvWaitMs();
  if (wait >= 0 && wait < MsgLib::kDefaultWaitMs) rest = RpcTimeoutCfg{MsgLib::kDefaultWaitMs, false, true};
  return RecvRespWithin(osd, args, tolerate_timeout, rest);
}

void MsgLib::SendReqToEcSlaves(ReqRespOsd* osd, ReqRespArgs* args, std::vector<ECResp>& results, ECSendType type,
                               std::function<void(ReqRespArgs*, int)> before_send, int start) {
  constexpr LogTopic kEc = LogTopic::Ec;
  if (!osd->ec_mapper) {
    ZLOG_ERR(kEc, "EC mapper is null");
    return;
  }
  ECGroup g;
  if (!osd->ec_mapper->GetGroup(osd->id, &g)) g.master = 0;
  if (g.master == 0) {
    ZLOG_ERR(kEc, "EC group {} not found", osd->id);
    return;
  }
  // The sum in 32 bits: two u16 counts must not wrap to a small divisor.
  uint32_t km = uint32_t{g.k} + g.m;
  if (km == 0 || g.osds.size() != km) {
    ZLOG_ERR(kEc, "EC group {} is not usable k={} m={} members={}", osd->id, g.k, g.m, g.osds.size());
    return;
  }
  uint64_t r = static_cast<uint64_t>(static_cast<int64_t>(start)) % km;
  std::vector<uint16_t> members = g.osds;
  std::rotate(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(r), members.end());

  std::vector<ECResp> pending;
  for (uint32_t i = 0; i < km; ++i) {
    if (type == ECSendType_Data && i >= g.k) break;
    if (type == ECSendType_Parity && i < g.k) continue;
    if (members[i] == g.master) continue;
    ECResp e;
    e.osd = std::make_unique<ReqRespOsd>(*osd);
    e.osd->id = members[i];
    e.osd->ec_mapper = nullptr;
    e.args = SlaveArgs(*args);
    e.idx = static_cast<int32_t>(i);
    pending.push_back(std::move(e));
  }

  const int n = args->timeout.RecvWaitMs();
  int c = 0;
  std::vector<ECResp> sent;
  while (!pending.empty() || !sent.empty()) {
    bool progress = false;
    for (auto it = pending.begin(); it != pending.end();) {
      if (before_send) before_send(it->args.get(), it->idx);
      it->err = SendReqToOsd(it->osd.get(), it->args.get());
      if (it->err == ZarnErr_TryAgain) {
        ++it;
        continue;
      }
      progress = true;
      (it->err == ZarnErr_OK ? sent : results).push_back(std::move(*it));
      it = pending.erase(it);
    }
    bool polled = !sent.empty();
    for (auto it = sent.begin(); it != sent.end();) {
      ReqRespArgs* a = it->args.get();
      a->timeout = RpcTimeoutCfg{1, false, true};
      if (a->sock) a->sock->SetTimeOutLog(false);
      ++c;
      if (c == n && a->sock) a->sock->SetTimeOutLog(true);
      // Once an answer has begun, the rest of the budget is its to finish in.
      RpcTimeoutCfg rest{n < 0 ? -1 : std::max(n - c, 1), false, true};
      it->err = RecvRespWithin(it->osd.get(), a, n == -1 || c <= n, rest);
      // 22 with the connection still held is a poll that saw nothing yet;
      // a peer's own try-again answer has ended the exchange.
      if (it->err == ZarnErr_TryAgain && a->sock) {
        ++it;
        continue;
      }
      progress = true;
      results.push_back(std::move(*it));
      it = sent.erase(it);
    }
    if (pending.empty()) continue;
    // Slaves waiting for a free connection share the budget with the polls:
    // a pass that neither sent nor polled backs off a millisecond and is
    // charged for it, so a pool that never frees cannot spin the thread.
    if (!progress && !polled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++c;
    }
    if (n >= 0 && c > n) {
      // Never sent: the caller may send these again without a duplicate.
      for (auto& e : pending) {
        e.err = ZarnErr_TryAgain;
        results.push_back(std::move(e));
      }
      pending.clear();
    }
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const ECResp& a, const ECResp& b) { return a.idx < b.idx; });
}
