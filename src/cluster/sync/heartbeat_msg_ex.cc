#include "cluster/sync/heartbeat_msg_ex.h"

#include <memory>

#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/oss_gate.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "net/message/response_sink.h"
#include "net/server/node_conn_pool.h"
#include "net/sock/node_type.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

namespace {

NodeStoreServers* StoreFor(SyncContext* sync, uint32_t type) {
  if (sync == nullptr) return nullptr;
  switch (type) {
    case NODETYPE_Mds: return sync->mds_nodes;
    case NODETYPE_Oss: return sync->oss_nodes;
    case NODETYPE_Mgr: return sync->mgr_nodes;
    default: return nullptr;
  }
}

// Whether `ctx` came from one of the addresses the store holds for `node`.
bool SentByNode(Node& node, const NetMessage::RespCtx& ctx) {
  const IpAddr from = OssGate::SenderOf(ctx);
  return from.IsValid() && node.HasAddr(from);
}

}  // namespace

void HeartbeatMsgEx::MergeFromMgr(const NetMessage::RespCtx& ctx, NodeStoreServers& store) {
  SyncContext* sync = CoreSync::Context();
  // A heartbeat without NICs leaves the node reachable where it came from,
  // rather than with no address at all.
  std::list<NicAddress> addrs = nics;
  if (addrs.empty() && ctx.peer_addr != nullptr) {
    NicAddress src;
    src.name = "hb";
    src.ip = MgrGate::FromSockaddr(ctx.peer_addr);
    if (src.ip.type == IpAddrType_V4 || src.ip.type == IpAddrType_V6) addrs.push_back(src);
  }
  auto node = std::make_shared<Node>(node_name, node_id, port_udp, port_tcp, addrs, nullptr);
  node->type = static_cast<NodeType>(node_type);
  {
    std::lock_guard<std::mutex> lk(node->mutex);
    node->version_code = version_number;
    node->version_text = (header.featureFlags & kVersionInfo) != 0 ? version_text : std::string();
  }
  node->SetFeatureFlags(features);
  node->is_master.store(is_master);
  std::list<NicAddress> own = sync->local_nics ? sync->local_nics() : std::list<NicAddress>();
  if (node->conn_pool) node->conn_pool->set_rdma_allowed(NicListSupportsRdma(own));
  if (node_type == NODETYPE_Oss && node->sync_pool) {
    std::list<NicAddress> own_sync = sync->local_sync_nics ? sync->local_sync_nics() : std::list<NicAddress>();
    node->sync_pool->set_rdma_allowed(NicListSupportsRdma(own_sync));
  }
  // Named as the heartbeat gave it, before the store may assign an id.
  const std::string text = node->ToStr();
  if (store.AddNode(node))
    ZLOG_INFO(LogTopic::General, "New node. node={}, supports_RDMA={}", text, NicListSupportsRdma(nics));
}

bool HeartbeatMsgEx::RefreshFromNode(const NetMessage::RespCtx& ctx, NodeStoreServers& store) {
  if (node_type == NODETYPE_Mgr || is_master) return false;
  std::shared_ptr<Node> known = store.RefNode(node_id);
  if (!known || known == store.local_node() || known->name != node_name || !SentByNode(*known, ctx)) return false;
  known->RefreshAnnounced(version_number,
                          (header.featureFlags & kVersionInfo) != 0 ? version_text : std::string(), *features);
  return true;
}

bool HeartbeatMsgEx::Process(RespCtx& ctx) {
  SyncContext* sync = CoreSync::Context();
  if (node_type != NODETYPE_Mds && node_type != NODETYPE_Oss && node_type != NODETYPE_Mgr) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Invalid node type. node_type={}",
                 NodeTypeToStr(static_cast<int64_t>(node_type)));
  } else if (NodeStoreServers* store = StoreFor(sync, node_type)) {
    // The node stores are the cluster map: the storage peer gate and the
    // mgr gate admit the addresses they hold. So only the mgr adds a node,
    // changes its addresses or ports, or makes it the master; any other
    // sender may at most refresh the liveness, version and feature flags
    // of a node the mgr gave, and only from that node's own address.
    MgrGate* gate = MgrGate::Instance();
    if (gate != nullptr && gate->IsFromMgr(ctx)) {
      MergeFromMgr(ctx, *store);
    } else if (!RefreshFromNode(ctx, *store)) {
      static LogRateLimit refusals(LogRateLimit::kPeerIntervalMs, LogRateLimit::kPeerBurst);
      uint64_t held_back = 0;
      if (refusals.Allow(&held_back))
        ZLOG_WARN(
            LogTopic::General,
            "Refused heartbeat from a non-mgr address. from={}, node={}.{}.{}, nodes={}, refused_unlogged={}",
            ctx.peer_name(), NodeTypeToStr(static_cast<int64_t>(node_type)), node_name, node_id, store->GetSize(),
            held_back);
    }
  }
  AcknowledgeIfRequested(ctx);
  return true;
}

uint16_t HeartbeatRequestMsgEx::AnswerFeatures(uint16_t req) {
  uint16_t f = HeartbeatMsg::kIpv6 | HeartbeatMsg::kSyncNics | HeartbeatMsg::kVersionInfo;
  if ((req & 0x01) == 0) f &= static_cast<uint16_t>(~HeartbeatMsg::kIpv6);
  if ((req & 0x04) == 0) f &= static_cast<uint16_t>(~HeartbeatMsg::kSyncNics);
  if ((req & 0x08) == 0) f &= static_cast<uint16_t>(~HeartbeatMsg::kVersionInfo);
  if ((req & 0x10) != 0) f |= HeartbeatMsg::kNicStates;
  if ((req & 0x20) != 0) f |= HeartbeatMsg::kNicLinkLayer;
  return f;
}

bool HeartbeatRequestMsgEx::Process(RespCtx& ctx) {
  const uint16_t req = header.featureFlags;
  ZLOG_DBG(LogTopic::General, "Received a hbreq from={} need_nics_states={} need_nics_link_layer={} local_ip={}",
           ctx.peer_name(), (req & 0x10) != 0, (req & 0x20) != 0, ctx.sock != nullptr ? ctx.sock->ToStr() : "");
  HeartbeatMsg hb;
  SyncContext* sync = CoreSync::Context();
  if (sync != nullptr && sync->fill_local_heartbeat) sync->fill_local_heartbeat(&hb);
  hb.node_type = NODETYPE_Oss;
  hb.version_number = HeartbeatMsg::kVersionNumber;
  hb.is_master = false;
  hb.header.featureFlags = AnswerFeatures(req);
  ctx.SendResponse(hb);
  return true;
}
