#include "app/app_mgr_link.h"

#include "common/logger.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/msg_lib.h"
#include "net/message/simple_msgs.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"

namespace {
constexpr uint16_t kGetOsdMappings = 1025;
constexpr uint16_t kGetMirrorGroups = 1047;
constexpr uint16_t kGetStandbyGroups = 1079;
constexpr uint16_t kGetECGroups = 1214;

template <class Resp, class Fn>
std::function<bool(NetMessage*)> As(Fn fn) {
  return [fn](NetMessage* m) {
    auto* r = dynamic_cast<Resp*>(m);
    if (r == nullptr || !r->ShapeOk()) return false;
    fn(*r);
    return true;
  };
}
}  // namespace

std::string AppMgrLink::MasterMgrText() {
  std::shared_ptr<Node> mgr = master_();
  return mgr ? mgr->ToStr() : std::string();
}

// The node's registration heartbeat has no message class in the tree yet, so
// the registration cannot be acknowledged: start-up keeps retrying.
MgrCall AppMgrLink::SendRegistration() {
  if (!master_()) return MgrCall::NoMgr;
  ZLOG_WARN(LogTopic::General, "Registration heartbeat to mgr={} is not available in this build",
            MasterMgrText());
  return MgrCall::Failed;
}

MgrCall AppMgrLink::MapOsds(uint32_t node_id, const std::vector<OsdPoolPair>& pairs,
                            std::vector<ZarnErr>* results) {
  MapOsdsMsg req(node_id, pairs);
  return exchange(&req, MapOsdsRespMsg::kOpcode, [results](NetMessage* m) {
    auto* r = dynamic_cast<MapOsdsRespMsg*>(m);
    if (r == nullptr) return false;
    *results = r->results;
    return true;
  });
}

// The zone request has no message class in the tree yet.
MgrCall AppMgrLink::MapZone(uint16_t, uint16_t, ZarnErr*) { return MgrCall::Failed; }

MgrCall AppMgrLink::FetchOsdMappings(std::list<uint16_t>* osds, std::list<uint32_t>* nodes) {
  SimpleMsg req(kGetOsdMappings);
  return exchange(&req, GetOsdMappingsRespMsg::kOpcode, As<GetOsdMappingsRespMsg>([&](GetOsdMappingsRespMsg& r) {
                    *osds = r.osdIds.get();
                    *nodes = r.nodeIds.get();
                  }));
}

MgrCall AppMgrLink::FetchMirrorGroups(std::list<uint16_t>* ids, std::list<uint16_t>* masters,
                                      std::list<uint16_t>* slaves) {
  SimpleMsg req(kGetMirrorGroups);
  return exchange(&req, GetMirrorGroupsRespMsg::kOpcode,
                  As<GetMirrorGroupsRespMsg>([&](GetMirrorGroupsRespMsg& r) {
                    *ids = r.groupIds.get();
                    *masters = r.masters.get();
                    *slaves = r.slaves.get();
                  }));
}

MgrCall AppMgrLink::FetchStandbyGroups(std::list<uint16_t>* ids, std::list<uint16_t>* masters,
                                       std::list<uint16_t>* standbys) {
  SimpleMsg req(kGetStandbyGroups);
  return exchange(&req, GetStandbyGroupsRespMsg::kOpcode,
                  As<GetStandbyGroupsRespMsg>([&](GetStandbyGroupsRespMsg& r) {
                    *ids = r.groupIds.get();
                    *masters = r.masters.get();
                    *standbys = r.slaves.get();
                  }));
}

MgrCall AppMgrLink::FetchECGroups(std::list<uint16_t>* ids, std::list<ECGroup>* groups) {
  SimpleMsg req(kGetECGroups);
  return exchange(&req, GetECGroupsRespMsg::kOpcode, As<GetECGroupsRespMsg>([&](GetECGroupsRespMsg& r) {
                    *ids = r.groupIds.get();
                    *groups = r.groups.get();
                  }));
}

// The pool download's request and answer classes are not in the tree yet.
MgrCall AppMgrLink::FetchPools(std::vector<std::shared_ptr<Pool>>*) { return MgrCall::Failed; }

bool AppMgrLink::Request(const NetMessage& req, uint16_t resp_op, std::unique_ptr<NetMessage>* answer) {
  std::shared_ptr<Node> mgr = master_();
  if (!mgr) {
    ZLOG_ERR(LogTopic::General, "Failed to reference master mgr");
    return false;
  }
  RpcTimeoutCfg cfg;
  cfg.timeout_ms = MsgLib::kDefaultWaitMs;
  cfg.use_default = false;
  cfg.use_custom = true;
  // The request library only reads the request while encoding it.
  MsgLib::RpcCtx ctx = MsgLib::SendReq(mgr, const_cast<NetMessage*>(&req), resp_op, cfg);
  if (ctx.err != ZarnErr_OK || ctx.resp_msg == nullptr) return false;
  // A decoded answer owns its lists and texts; its buffer may go.
  answer->reset(ctx.resp_msg);
  ctx.resp_msg = nullptr;
  return true;
}

MgrCall AppMgrLink::exchange(NetMessage* req, uint16_t resp_op, const std::function<bool(NetMessage*)>& take) {
  if (!master_()) {
    ZLOG_ERR(LogTopic::General, "Failed to reference master mgr");
    return MgrCall::NoMgr;
  }
  std::unique_ptr<NetMessage> answer;
  if (!Request(*req, resp_op, &answer)) return MgrCall::Failed;
  return take(answer.get()) ? MgrCall::Ok : MgrCall::Failed;
}
