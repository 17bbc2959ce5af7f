#include "cluster/sync/config_query_handlers.h"

#include <chrono>
#include <string>

#include "cluster/sync/dynamic_config_host.h"
#include "cluster/sync/mgr_gate.h"
#include "common/config/config.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "common/timer_queue.h"
#include "net/message/config_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "net/message/response_sink.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

namespace {

class ConfigMsgEx : public ConfigMsg {
 public:
  bool Process(RespCtx& ctx) override {
    if (op != kOpQuery) {
      ZLOG_WARN(LogTopic::General, "Received ConfigMsg key={} op={} from={}", key, op, ctx.peer_name());
      return true;
    }
    ZLOG_DBG(LogTopic::General, "Received ConfigMsg key={} op={} from={}", key, op, ctx.peer_name());
    std::shared_ptr<const ConfigQueryEnv> env = ConfigQueryEnv::Current();
    if (env == nullptr || !FromKnownServer(env->gate, env->oss, ctx)) {
      ZLOG_LIMITED(LogTopic::General, LogWarn,
                   "Refused ConfigMsg from a peer that is no mgr or storage server. key={} from={}", key,
                   ctx.peer_name());
      return true;
    }
    Config* cfg = env->config;
    std::string val;
    bool changing = false;
    if (key == "cidr_priority") {
      val = cfg->CidrPriority();
    } else {
      ConfigItem* item = cfg->FindItem(key);
      if (item == nullptr) {
        ZLOG_INFO(LogTopic::General, "Failed to get config for key={} err=ENOENT", key);
        ctx.SendResponse(ConfigRespMsg(ZarnErr_DontExist));
        return true;
      }
      val = AbstractConfig::DisplayValue(key, *item);
      changing = item->IsChanging();
    }
    ConfigRespMsg resp(ZarnErr_OK);
    resp.header.featureFlags = ConfigRespMsg::kFeatureItemInfo;
    resp.item_info[ConfigRespMsg::kItemValue] = std::move(val);
    resp.item_info[ConfigRespMsg::kItemChanging] = changing ? ConfigRespMsg::kChangingText : "";
    ctx.SendResponse(resp);
    return true;
  }
};

class RefreshConfigMsgEx : public RefreshConfigMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_DBG(LogTopic::General, "Received RefreshConfigMsg from={}", ctx.peer_name());
    std::shared_ptr<const ConfigQueryEnv> env = ConfigQueryEnv::Current();
    if (env == nullptr || env->gate == nullptr || !env->gate->IsFromMgr(ctx)) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Refused RefreshConfigMsg from a peer that is no mgr. from={}",
                   ctx.peer_name());
      return true;
    }
    DynamicConfigHost* host = env->host;
    TimerQueue* q = host != nullptr ? host->GetConfigQueue() : nullptr;
    if (q == nullptr) return true;
    q->Enqueue(std::chrono::milliseconds(1), [host] { host->DownloadAndApplyDynamicConfig(); });
    AcknowledgeIfRequested(ctx);
    return true;
  }
};

}  // namespace

std::shared_ptr<const ConfigQueryEnv> ConfigQueryEnv::Current() {
  return ProcessRegistry::Get().config_queries.load();
}

std::shared_ptr<ConfigQueryEnv> MakeLiveConfigQueryEnv(Config* config, const MgrGate* gate, NodeStoreServers* oss,
                                                       DynamicConfigHost* host) {
  return std::make_shared<ConfigQueryEnv>(ConfigQueryEnv{config, gate, oss, host});
}

bool FromKnownServer(const MgrGate* gate, NodeStoreServers* oss, const NetMessage::RespCtx& ctx) {
  if (gate != nullptr && gate->IsFromMgr(ctx)) return true;
  IpAddr peer;
  if (ctx.peer_addr != nullptr) {
    peer = MgrGate::FromSockaddr(ctx.peer_addr);
  } else if (ctx.sock == nullptr || !ctx.sock->PeerIp(&peer)) {
    return false;
  }
  peer = peer.Plain();
  if (!peer.IsValid() || oss == nullptr) return false;
  for (const auto& n : oss->RefAllNodes()) {
    if (!n->conn_pool) continue;
    for (const NicAddress& nic : n->conn_pool->nic_list())
      if (nic.ip.Plain() == peer) return true;
  }
  return false;
}

void RegisterConfigQueryHandlers(NetMessageFactory& f) {
  f.RegisterRequest(ConfigMsg::kOpcode, &MakeNetMessage<ConfigMsgEx>);
  f.RegisterRequest(RefreshConfigMsg::kOpcode, &MakeNetMessage<RefreshConfigMsgEx>);
}
