// The environment of the peer osd state jobs (CoreSync::requestMirrorOsdStates
// and CoreSync::RequestECOsdStates): the cluster view, the oss node store,
// the state store and one request to a partner's daemon. The jobs run on the
// timer queue, first 1 s and 5 s after the modules start. Set up on the main
// thread once the sync objects exist; taken back before they go.
#include <algorithm>

#include "app/app.h"
#include "app/app_context.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/peer_state_requests.h"
#include "common/timer_queue.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/rpc/msg_lib.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

void App::initPeerStateRequests() {
  if (peer_state_env_ || !sync_ctx_) return;
  auto env = std::make_shared<PeerStateEnv>();
  SyncContext* sync = sync_ctx_.get();
  env->view = &sync->view;
  env->local_osds = [sync] {
    std::vector<uint16_t> ids = sync->view.LocalOsdIds();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  NodeStoreServers* osses = sync->oss_nodes;
  env->ref_node = [osses](uint32_t id) { return osses != nullptr ? osses->RefNode(id) : nullptr; };
  OsdStateStore* states = osd_state_store();
  env->osd_up = [states](uint16_t osd) {
    CombinedOsdState s;
    return states != nullptr && states->GetState(osd, s) && s.reachState == OsdReachState_Up;
  };
  env->ask = [](const std::shared_ptr<Node>& node, uint16_t peer, std::vector<OsdConsistencyState>* out) {
    GetOsdConsistencyStatesMsg req({peer});
    RpcTimeoutCfg cfg;
    cfg.timeout_ms = MsgLib::kDefaultWaitMs;
    cfg.use_default = false;
    cfg.use_custom = true;
    MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &req, GetOsdConsistencyStatesRespMsg::kOpcode, cfg);
    auto* resp = dynamic_cast<GetOsdConsistencyStatesRespMsg*>(ctx.resp_msg);
    if (ctx.err != ZarnErr_OK || resp == nullptr) return false;
    *out = resp->consistencyStates;
    return true;
  };
  env->requeue = [this](void (*job)(), int delay_ms) {
    if (timer_queue_) timer_queue_->Enqueue(std::chrono::milliseconds(delay_ms), job);
  };
  installPeerStateStoreHooks(*env);
  peer_state_env_ = env;
  context_->Lend(env.get());
}

void App::startPeerStateRequests() {
  if (!timer_queue_) return;
  timer_queue_->Enqueue(std::chrono::milliseconds(PeerStateRequests::kMirrorFirstMs),
                        &CoreSync::requestMirrorOsdStates);
  timer_queue_->Enqueue(std::chrono::milliseconds(PeerStateRequests::kECFirstMs), &CoreSync::RequestECOsdStates);
}
