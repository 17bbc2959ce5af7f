// The configuration query (ConfigMsg 1088) and the mgr's refresh notice
// (RefreshConfigMsg 1090), entered in the daemon's factory with the other
// served classes (served_handlers.h).
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/served_handlers.h"
#include "cluster/sync/mgr_gate.h"
#include "common/config/config.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/timer_queue.h"
#include "net/message/config_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "net/message/response_sink.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

namespace {

// The one App of the process, set before the factory can build a handler
// that needs it (see App::registerSyncMessages); until then both messages
// are refused.
std::atomic<App*> g_config_app{nullptr};

// A query reveals any setting, so only the cluster's own servers may ask.
class ConfigMsgEx : public ConfigMsg {
 public:
  bool Process(RespCtx& ctx) override {
    if (op != kOpQuery) {
      ZLOG_WARN(LogTopic::General, "Received ConfigMsg key={} op={} from={}", key, op, ctx.peer_name());
      return true;
    }
    ZLOG_DBG(LogTopic::General, "Received ConfigMsg key={} op={} from={}", key, op, ctx.peer_name());
    App* app = g_config_app.load();
    if (app == nullptr || !app->IsFromKnownServer(ctx)) {
      ZLOG_LIMITED(LogTopic::General, LogWarn,
                   "Refused ConfigMsg from a peer that is no mgr or storage server. key={} from={}", key,
                   ctx.peer_name());
      return true;
    }
    Config* cfg = app->common_config();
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

// Only a mgr may ask: each accepted notice costs one download from the
// master mgr.
class RefreshConfigMsgEx : public RefreshConfigMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_DBG(LogTopic::General, "Received RefreshConfigMsg from={}", ctx.peer_name());
    App* app = g_config_app.load();
    if (app == nullptr || !app->IsFromMgr(ctx)) {
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Refused RefreshConfigMsg from a peer that is no mgr. from={}",
                   ctx.peer_name());
      return true;
    }
    TimerQueue* q = app->GetConfigQueue();
    if (q == nullptr) return true;
    q->Enqueue(std::chrono::milliseconds(1), [app] { app->DownloadAndApplyDynamicConfig(); });
    AcknowledgeIfRequested(ctx);
    return true;
  }
};

}  // namespace

void RegisterAppConfigHandlers(NetMessageFactory& f) {
  f.RegisterRequest(ConfigMsg::kOpcode, &MakeNetMessage<ConfigMsgEx>);
  f.RegisterRequest(RefreshConfigMsg::kOpcode, &MakeNetMessage<RefreshConfigMsgEx>);
}

void SetConfigMessagesApp(App* app) { g_config_app.store(app); }

void ClearConfigMessagesApp(App* app) { g_config_app.compare_exchange_strong(app, nullptr); }

bool App::IsFromKnownServer(const NetMessage::RespCtx& ctx) {
  if (IsFromMgr(ctx)) return true;
  IpAddr peer;
  if (ctx.peer_addr != nullptr) {
    peer = MgrGate::FromSockaddr(ctx.peer_addr);
  } else if (ctx.sock == nullptr || !ctx.sock->PeerIp(&peer)) {
    return false;
  }
  peer = peer.Plain();
  if (!peer.IsValid()) return false;
  NodeStoreServers* oss = getAbstractNodeMapFromType(NODETYPE_Oss);
  if (oss == nullptr) return false;
  for (const auto& n : oss->RefAllNodes()) {
    if (!n->conn_pool) continue;
    for (const NicAddress& nic : n->conn_pool->nic_list())
      if (nic.ip.Plain() == peer) return true;
  }
  return false;
}
