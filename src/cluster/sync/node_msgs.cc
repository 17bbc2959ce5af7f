#include "cluster/sync/node_msgs.h"

#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_gate.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/server/node_conn_pool.h"
#include "net/sock/node_type.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

bool OsdMapperNodeView::GetNodeId(uint16_t osd, uint32_t* node_id) const {
  if (map_ == nullptr || !map_->HasOsd(osd)) return false;
  *node_id = map_->GetNodeByOsd(osd);
  return true;
}

void OsdMapperNodeView::UnmapByNodeID(uint32_t node_id) {
  if (map_ != nullptr) map_->UnmapByNodeID(node_id);
}

bool RemoveNodeMsgEx::Process(RespCtx& ctx) {
  // Dropping a storage server from the store also drops its osd mappings:
  // only the mgr may, and a refused command is not answered.
  if (!MgrGate::AdmitByInstance(ctx, "RemoveNodeMsg")) return true;
  SyncContext* sync = CoreSync::Context();
  if (nodeType == NODETYPE_Oss && sync != nullptr && sync->oss_nodes != nullptr) {
    std::shared_ptr<Node> node = sync->oss_nodes->RefNode(nodeId);
    bool removed = sync->oss_nodes->DelNode(nodeId);
    if (removed) {
      ZLOG_INFO(LogTopic::General, "Removed node. node={}",
                node ? node->ToStr() : NodeTypeToStr(NODETYPE_Oss) + ".." + std::to_string(nodeId));
      ZLOG_INFO(LogTopic::General, "Number of nodes in the system. mds={}, oss={}",
                sync->mds_nodes != nullptr ? sync->mds_nodes->GetSize() : 0, sync->oss_nodes->GetSize());
    }
  }
  if (!AcknowledgeIfRequested(ctx)) ctx.SendResponse(RemoveNodeRespMsg(0));
  return true;
}

bool GetAllMgrIpRespMsgEx::Replaces(const std::string& current, const std::string& received) {
  if (received.size() < current.size()) return false;
  return received != current;
}

bool GetAllMgrIpRespMsgEx::Process(RespCtx& ctx) {
  ZLOG_LIMITED(LogTopic::General, LogInfo, "Received a GetAllMgrIpResp. from={}, all ip={}", ctx.peer_name(),
               allIp);
  // A new mgr list decides where every later mgr command may come from.
  if (!MgrGate::AdmitByInstance(ctx, "GetAllMgrIpRespMsg")) return true;
  SyncContext* sync = CoreSync::Context();
  if (sync == nullptr || !sync->cluster_addr) return true;
  if (sync->cluster_addr(allIp) && MgrGate::Instance() != nullptr) MgrGate::Instance()->SetConfiguredAddrs(allIp);
  return true;
}
