#include "nic/nic_status_handler.h"

#include <utility>
#include <vector>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "net/message/net_message_factory.h"
#include "net/server/node_conn_pool_env.h"
#include "nic/msg_tk.h"
#include "nic/nic_msgs.h"
#include "nodes/node_store_servers.h"

namespace {

void Fill(NodeStoreServers* store, std::vector<DumpNicStatusData>& out) {
  if (store != nullptr) out = mc::MsgTk::GetNicStatusData(store->RefAllNodes());
}

class DumpNicStatusMsgEx : public DumpNicStatusMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_DBG(LogTopic::States, "Received DumpNicStatusMsgEx from={}", ctx.peer_name());
    DumpNicStatusRespMsg resp;
    std::shared_ptr<const NicStatusEnv> env = NicStatusEnv::Current();
    if (env == nullptr || !env->from_cluster_node || !env->from_cluster_node(ctx)) {
      ZLOG_LIMITED(LogTopic::States, LogWarn,
                   "Refused DumpNicStatusMsg from a sender that is no node of the cluster. from={}",
                   ctx.peer_name());
      resp.result = ZarnErr_PermissionDenied;
      ctx.SendResponse(resp);
      return true;
    }
    switch (node_type) {
      case 0:
        Fill(env->mgr_nodes, resp.mgr_status);
        Fill(env->mds_nodes, resp.mds_status);
        Fill(env->oss_nodes, resp.oss_status);
        break;
      case NODETYPE_Mgr: Fill(env->mgr_nodes, resp.mgr_status); break;
      case NODETYPE_Mds: Fill(env->mds_nodes, resp.mds_status); break;
      case NODETYPE_Oss: Fill(env->oss_nodes, resp.oss_status); break;
      default:
        ZLOG_LIMITED(LogTopic::States, LogWarn, "Unsupport node_type={}", NodeTypeToStr(node_type));
        resp.result = ZarnErr_InvalidArgument;
        break;
    }
    NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
    if (pools.local_nics) resp.local_nics = *pools.local_nics;
    if (pools.sync_nics) resp.sync_nics = *pools.sync_nics;
    ctx.SendResponse(resp);
    return true;
  }
};

}  // namespace

std::shared_ptr<const NicStatusEnv> NicStatusEnv::Current() { return ProcessRegistry::Get().nic_status.load(); }

std::shared_ptr<NicStatusEnv> MakeLiveNicStatusEnv(
    std::function<bool(const NetMessage::RespCtx&)> from_cluster_node, NodeStoreServers* mgr_nodes,
    NodeStoreServers* mds_nodes, NodeStoreServers* oss_nodes) {
  return std::make_shared<NicStatusEnv>(
      NicStatusEnv{std::move(from_cluster_node), mgr_nodes, mds_nodes, oss_nodes});
}

void RegisterNicStatusHandler(NetMessageFactory& f) {
  f.RegisterRequest(DumpNicStatusMsg::kOpcode, &MakeNetMessage<DumpNicStatusMsgEx>);
  f.RegisterResponse(DumpNicStatusRespMsg::kOpcode, &MakeNetMessage<DumpNicStatusRespMsg>);
}
