#include "app/app_mgr_link.h"

#include "app/app.h"
#include "app/version.h"
#include "cluster/sync/heartbeat_msg.h"
#include "common/logger.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/catalogue/pool_resp_msgs.h"
#include "net/message/catalogue/recycle_msgs.h"
#include "net/message/catalogue/registration_msgs.h"
#include "net/message/op_codes.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/rpc/msg_lib.h"
#include "net/server/abstract_udp_server.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_datagram_peer.h"
#include "nodes/node_list_msgs.h"
#include "nodes/node_list_resp_msgs.h"

namespace {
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

bool AppMgrLink::Request(const NetMessage& req, uint16_t resp_op, std::unique_ptr<NetMessage>* answer) {
  return send(req, resp_op, answer, nullptr) == MgrCall::Ok;
}

bool AppMgrLink::FanOut(const NetMessage& req, uint16_t resp_op, ZarnErr* result) {
  if (!env_.fan_out) return false;
  if (env_.stopping && env_.stopping()) {
    *result = ZarnErr_RpcSendFailed;
    return true;
  }
  std::shared_ptr<Node> mgr = master_();
  if (!mgr) {
    *result = ZarnErr_RpcSendFailed;
    return true;
  }
  return env_.fan_out(mgr, req, resp_op, result);
}

MgrCall AppMgrLink::send(const NetMessage& req, uint16_t resp_op, std::unique_ptr<NetMessage>* answer,
                         ZarnErr* err) {
  if (env_.stopping && env_.stopping()) {
    ZLOG_INFO(LogTopic::General, "Not sending to mgr while stopping op={}", OpCodes::ToStr(req.opcode()));
    if (err != nullptr) *err = ZarnErr_Interrupted;
    return MgrCall::Failed;
  }
  std::shared_ptr<Node> mgr = master_();
  if (!mgr) {
    ZLOG_ERR(LogTopic::General, "Failed to reference master mgr");
    return MgrCall::NoMgr;
  }
  RpcTimeoutCfg cfg;
  cfg.timeout_ms = MsgLib::kDefaultWaitMs;
  cfg.use_default = false;
  cfg.use_custom = true;
  // The request library only reads the request while encoding it.
  MsgLib::RpcCtx ctx = MsgLib::SendReq(mgr, const_cast<NetMessage*>(&req), resp_op, cfg);
  if (ctx.err != ZarnErr_OK || ctx.resp_msg == nullptr) {
    if (err != nullptr) *err = ctx.err != ZarnErr_OK ? ctx.err : ZarnErr_InternalError;
    return MgrCall::Failed;
  }
  // An answer may hold views into its receive buffer: the buffer goes along.
  ctx.resp_msg->AdoptReceiveBuffer(ctx.resp_buf);
  ctx.resp_buf = nullptr;
  answer->reset(ctx.resp_msg);
  ctx.resp_msg = nullptr;
  return MgrCall::Ok;
}

MgrCall AppMgrLink::FetchGroupsSnapshot(uint32_t type, std::list<uint16_t>* ids, std::list<uint16_t>* masters,
                                        std::list<uint16_t>* slaves) {
  GetGroupsSnapshotMsg req;
  req.value = static_cast<int32_t>(type);
  return exchange(&req, GetGroupsSnapshotRespMsg::kOpcode,
                  As<GetGroupsSnapshotRespMsg>([&](GetGroupsSnapshotRespMsg& r) {
                    *ids = r.groupIds.get();
                    *masters = r.masters.get();
                    *slaves = r.slaves.get();
                  }));
}

bool AppMgrLink::FetchRecycleInfo(std::map<uint32_t, recycle::Recycle>* out) {
  recycle::RecycleMsg req;
  req.op = 1;
  req.aux = 0;
  req.active = true;
  req.expire_time = -1;
  // Named before the call: a failed call may take the mgr's master mark.
  const std::string mgr = MasterMgrText();
  std::unique_ptr<NetMessage> answer;
  auto* r = send(req, recycle::RecycleRespMsg::kOpcode, &answer, nullptr) == MgrCall::Ok
                ? dynamic_cast<recycle::RecycleRespMsg*>(answer.get())
                : nullptr;
  if (r == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to fetchRecycleInfo node = {}", mgr);
    return false;
  }
  out->swap(r->recycles);
  return true;
}

bool AppMgrLink::StopServerSendDownOsd(NodeType type, uint32_t node_id) {
  ZLOG_INFO(LogTopic::General, "DownOsd msg NodeType={}, node_id={}", static_cast<uint32_t>(type), node_id);
  for (int attempt = 0; attempt < 2; attempt++) {
    std::shared_ptr<Node> mgr = master_();
    if (!mgr) {
      ZLOG_WARN(LogTopic::General, "Failed to reference master mgr");
      return false;
    }
    ZLOG_DBG(LogTopic::General, "start send DownOsd msg");
    DownOsdMsg req;
    req.node_type = static_cast<uint32_t>(type);
    req.node_id = node_id;
    RpcTimeoutCfg cfg;
    cfg.timeout_ms = 2000;
    cfg.use_default = true;
    cfg.use_custom = false;
    MsgLib::RpcCtx ctx = MsgLib::SendReq(mgr, &req, DownOsdRespMsg::kOpcode, cfg);
    if (ctx.err == ZarnErr_OK && ctx.resp_msg != nullptr) {
      auto* resp = dynamic_cast<DownOsdRespMsg*>(ctx.resp_msg);
      const ZarnErr result = resp != nullptr ? static_cast<ZarnErr>(resp->value) : ZarnErr_InternalError;
      if (result == ZarnErr_OK) {
        ZLOG_DBG(LogTopic::General, "Received DownOsdResp msg");
        return true;
      }
      ZLOG_WARN(LogTopic::General, "Mgr reported a error. err={}", result);
    }
    ZLOG_WARN(LogTopic::General, "DownOsdResp msg not receive or error, NodeType={}, node_id={}",
              static_cast<uint32_t>(type), node_id);
  }
  return false;
}

MgrCall AppMgrLink::exchange(NetMessage* req, uint16_t resp_op, const std::function<bool(NetMessage*)>& take,
                             ZarnErr* err) {
  std::unique_ptr<NetMessage> answer;
  MgrCall call = send(*req, resp_op, &answer, err);
  if (call != MgrCall::Ok) return call;
  if (take(answer.get())) return MgrCall::Ok;
  if (err != nullptr) *err = ZarnErr_InternalError;
  return MgrCall::Failed;
}

MgrCall AppMgrLink::SendRegistration() {
  std::shared_ptr<Node> mgr = master_();
  if (!mgr) return MgrCall::NoMgr;
  AbstractUDPServer* server = env_.registration_server ? env_.registration_server() : nullptr;
  if (server == nullptr) return MgrCall::Failed;
  HeartbeatMsg hb;
  if (env_.fill_heartbeat) env_.fill_heartbeat(&hb);
  hb.node_type = NODETYPE_Oss;
  hb.version_number = HeartbeatMsg::kVersionNumber;
  // The NIC states and link layers go only to a mgr that knows them; the
  // UDP host's adaptation adds them by the mgr's version.
  hb.header.featureFlags =
      HeartbeatMsg::kRegistrationFeatures & ~(HeartbeatMsg::kNicStates | HeartbeatMsg::kNicLinkLayer);
  if (server->SendToNodeWithAck(std::make_shared<NodeDatagramPeer>(mgr), &hb, false, 1000, 4)) return MgrCall::Ok;
  // The mgr did not answer: the next attempt looks for the master again.
  mgr->is_master.store(false);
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

MgrCall AppMgrLink::MapZone(uint16_t osd, uint16_t zone, ZarnErr* result) {
  MapZonesMsg req(osd, zone);
  return exchange(&req, MapZonesRespMsg::kOpcode, [result](NetMessage* m) {
    auto* r = dynamic_cast<MapZonesRespMsg*>(m);
    if (r == nullptr) return false;
    *result = r->result;
    return true;
  });
}

MgrCall AppMgrLink::FetchOsdMappings(std::list<uint16_t>* osds, std::list<uint32_t>* nodes) {
  SimpleMsg req(OpCodes::kGetOsdMappings);
  return exchange(&req, GetOsdMappingsRespMsg::kOpcode, As<GetOsdMappingsRespMsg>([&](GetOsdMappingsRespMsg& r) {
    *osds = r.osdIds.get();
    *nodes = r.nodeIds.get();
  }));
}

MgrCall AppMgrLink::FetchMirrorGroups(std::list<uint16_t>* ids, std::list<uint16_t>* masters,
                                      std::list<uint16_t>* slaves) {
  SimpleMsg req(OpCodes::kGetMirrorGroups);
  return exchange(&req, GetMirrorGroupsRespMsg::kOpcode,
                  As<GetMirrorGroupsRespMsg>([&](GetMirrorGroupsRespMsg& r) {
                    *ids = r.groupIds.get();
                    *masters = r.masters.get();
                    *slaves = r.slaves.get();
                  }));
}

MgrCall AppMgrLink::FetchStandbyGroups(std::list<uint16_t>* ids, std::list<uint16_t>* masters,
                                       std::list<uint16_t>* standbys) {
  SimpleMsg req(OpCodes::kGetStandbyGroups);
  return exchange(&req, GetStandbyGroupsRespMsg::kOpcode,
                  As<GetStandbyGroupsRespMsg>([&](GetStandbyGroupsRespMsg& r) {
                    *ids = r.groupIds.get();
                    *masters = r.masters.get();
                    *standbys = r.slaves.get();
                  }));
}

MgrCall AppMgrLink::FetchECGroups(std::list<uint16_t>* ids, std::list<ECGroup>* groups) {
  SimpleMsg req(OpCodes::kGetECGroups);
  return exchange(&req, GetECGroupsRespMsg::kOpcode, As<GetECGroupsRespMsg>([&](GetECGroupsRespMsg& r) {
    *ids = r.groupIds.get();
    *groups = r.groups.get();
  }));
}

MgrCall AppMgrLink::FetchPools(std::vector<std::shared_ptr<Pool>>* pools) {
  GetPoolMsg req;
  req.header.featureFlags = GetPoolRespMsg::kFeatureFull;
  return exchange(&req, GetPoolRespMsg::kOpcode, [pools](NetMessage* m) {
    auto* r = dynamic_cast<GetPoolRespMsg*>(m);
    if (r == nullptr) return false;
    pools->swap(r->ownedPools());
    return true;
  });
}

MgrCall AppMgrLink::FetchNodes(uint32_t type, std::vector<std::shared_ptr<Node>>* nodes, uint32_t* root_id,
                               bool* mirrored, ZarnErr* err) {
  GetNodesMsg req(type);
  req.header.featureFlags = 0x87;
  return exchange(
      &req, GetNodesRespMsg::kOpcode,
      [&](NetMessage* m) {
        auto* r = dynamic_cast<GetNodesRespMsg*>(m);
        if (r == nullptr) return false;
        nodes->swap(r->nodes);
        if (root_id != nullptr) *root_id = r->root_id;
        if (mirrored != nullptr) *mirrored = r->root_mirrored;
        return true;
      },
      err);
}

MgrCall AppMgrLink::FetchNodesPage(uint32_t type, uint16_t features, uint32_t offset, uint32_t max_count, bool,
                                   std::vector<std::shared_ptr<Node>>* nodes, bool* last, ZarnErr* err) {
  GetNodesMsg req(type);
  req.header.featureFlags = features;
  req.offset = offset;
  req.max_count = max_count;
  return exchange(
      &req, GetNodesRespMsg::kOpcode,
      [&](NetMessage* m) {
        auto* r = dynamic_cast<GetNodesRespMsg*>(m);
        if (r == nullptr) return false;
        nodes->swap(r->nodes);
        // An answer without the paged form is the whole list.
        *last = r->trailing_flag || (r->header.featureFlags & 0x10) == 0;
        return true;
      },
      err);
}

MgrCall AppMgrLink::ReserveNode(const std::string& name, uint32_t id, uint16_t udp_port, uint16_t tcp_port,
                                const std::list<NicAddress>& nics, const std::list<NicAddress>& sync_nics,
                                uint32_t* granted) {
  RegisterNodeMsg req;
  req.header.featureFlags = 0x7;
  req.nodeName = name;
  req.nodeType = NODETYPE_Oss;
  req.versionNumber = RegisterNodeMsg::kVersionNumber;
  req.versionText = VersionText();
  req.nodeId = id;
  req.udpPort = udp_port;
  req.tcpPort = tcp_port;
  req.nics = nics;
  req.syncNics = sync_nics;
  req.features.SetSize(32);
  for (uint32_t bit : App::LocalFeatures()) req.features.SetBit(bit, true);
  return exchange(&req, RegisterNodeRespMsg::kOpcode, [granted](NetMessage* m) {
    auto* r = dynamic_cast<RegisterNodeRespMsg*>(m);
    if (r == nullptr) return false;
    *granted = r->nodeId;
    return true;
  });
}

MgrCall AppMgrLink::ReserveOsd(const std::string& string_id, uint16_t id, uint64_t capacity, uint16_t* granted) {
  RegisterOsdMsg req(string_id, id, capacity);
  req.header.featureFlags = RegisterOsdMsg::kFeatureCapacity;
  return exchange(&req, RegisterOsdRespMsg::kOpcode, [granted](NetMessage* m) {
    auto* r = dynamic_cast<RegisterOsdRespMsg*>(m);
    if (r == nullptr) return false;
    *granted = r->value;
    return true;
  });
}
