// How the osd store's needs-resync flags reach the rest of the daemon: the
// group roles and states from the maps, the consistency-state request to the
// master mgr and to a slave's server, the resyncing-parameter request to an
// erasure-coded peer's server; what the map downloads do for promoted
// osds; and the environment of the resyncing-parameter handler.
#include <memory>

#include "app/app.h"
#include "app/app_context.h"
#include "app/ec_resync_params_msg_ex.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/sync/cluster_view.h"
#include "cluster/sync/oss_gate.h"
#include "common/logger.h"
#include "net/message/catalogue/ec_resync_params_msgs.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/response_sink.h"
#include "net/rpc/msg_lib.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/mirror/mirror_resyncer.h"
#include "storage/chunk/synced_storage_paths.h"
#include "storage/osd/osd_lock_store.h"
#include "storage/osd/osd_store.h"

namespace {

// The answer wait of every flag request: the mgr may take its time.
RpcTimeoutCfg AnswerWait() {
  RpcTimeoutCfg cfg;
  cfg.timeout_ms = MsgLib::kDefaultWaitMs;
  cfg.use_default = false;
  cfg.use_custom = true;
  return cfg;
}

FlagSend Exchange(const std::shared_ptr<Node>& node, NetMessage* req, uint32_t resp_op) {
  FlagSend out;
  out.node = node->num_id;
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, req, resp_op, AnswerWait());
  auto* answer = dynamic_cast<SimpleIntMsg*>(ctx.resp_msg);
  if (ctx.err != ZarnErr_OK || answer == nullptr) {
    out.kind = FlagSend::kSendFailed;
    out.result = ctx.err != ZarnErr_OK ? ctx.err : ZarnErr_InternalError;
    return out;
  }
  out.kind = FlagSend::kAnswered;
  out.result = answer->value;
  return out;
}

// One osd's consistency state. To the mgr: the plain announcement. To a
// slave's server: with "do not report" and the second flag byte, which makes
// it apply the state even to an osd it would refuse as just restarted.
FlagSend SendConsistencyState(const std::shared_ptr<Node>& node, uint16_t osd, bool dirty, bool to_peer) {
  const std::list<uint16_t> ids{osd};
  const std::list<uint8_t> states{
      static_cast<uint8_t>(dirty ? OsdConsistencyState_Dirty : OsdConsistencyState_Clean)};
  SetOsdConsistencyStatesMsg msg(&ids, &states);
  if (to_peer) {
    msg.header.featureFlags |= SetOsdConsistencyStatesMsg::FLAG_NO_NOTIFY;
    msg.isForce = true;
  }
  return Exchange(node, &msg, OpCodes::kSetOsdConsistencyStatesResp);
}

std::shared_ptr<Node> NodeOfOsd(OsdMapper* osds, NodeStoreServers* oss, uint16_t osd, uint32_t* node_id) {
  *node_id = osds != nullptr ? osds->GetNodeByOsd(osd) : 0;
  if (*node_id == 0 || oss == nullptr) return nullptr;
  return oss->RefNode(*node_id);
}

}  // namespace

bool App::IsFromNodeOfOsd(const NetMessage::RespCtx& ctx, uint16_t osd) {
  return oss_gate_ != nullptr && oss_gate_->IsFromNodeOfOsd(ctx, osd);
}

void App::installNeedsResyncFlags(ClusterView& view) {
  MirrorMapper* mirror = mirror_mapper();
  ECMapper* ec = ec_mapper();
  OsdMapper* osds = osd_mapper();
  OsdStateStore* states = osd_state_store();
  NodeStoreServers* oss = getAbstractNodeMapFromType(NODETYPE_Oss);
  OsdStore* store = osd_store_.get();
  SyncedStoragePaths* paths = synced_storage_paths();
  view.restart_path_lock_sequence = [paths](int64_t value) {
    if (paths != nullptr) paths->RestartSequence(value);
  };
  // An App without storage or maps (some tests) has no flags to wire.
  if (store == nullptr || mirror == nullptr || ec == nullptr || osds == nullptr || states == nullptr) return;

  OsdFlagHooks h;
  h.mirror_peer = [mirror](uint16_t osd, bool* is_master) { return mirror->peer_osd_id(osd, is_master); };
  h.ec_peers = [ec](uint16_t osd, bool* is_master) { return ec->peer_osd_ids(osd, is_master); };
  h.osd_mapped = [osds](uint16_t osd) { return osds->HasOsd(osd); };
  h.cluster_state = [states](uint16_t osd, OsdPeerState* out) {
    CombinedOsdState s;
    if (!states->GetState(osd, s)) return false;
    out->reach = s.reachState;
    out->consistency = s.consistencyState;
    return true;
  };
  h.announce_to_mgr = [this](uint16_t osd, bool dirty) {
    std::shared_ptr<Node> mgr = RefMasterMgr(0);
    if (!mgr) return FlagSend{};
    return SendConsistencyState(mgr, osd, dirty, false);
  };
  h.inform_slave = [osds, oss](uint16_t slave) {
    FlagSend out;
    std::shared_ptr<Node> node = NodeOfOsd(osds, oss, slave, &out.node);
    if (!node) return out;
    return SendConsistencyState(node, slave, true, true);
  };
  h.send_ec_resync_params = [osds, oss](uint16_t peer, uint16_t master, bool full, int64_t start_ts,
                                        bool cleanup) {
    FlagSend out;
    std::shared_ptr<Node> node = NodeOfOsd(osds, oss, peer, &out.node);
    if (!node) return out;
    OsdECResyncParamsSettingMsg msg;
    msg.osd = peer;
    msg.master_osd = master;
    msg.is_cleanup = cleanup ? 1 : 0;
    msg.is_fullresync = full ? 1 : 0;
    msg.resync_start_ts = start_ts;
    return Exchange(node, &msg, OpCodes::kOsdECResyncParamsSettingResp);
  };
  OsdLockStore* locks = osd_lock_store();
  if (locks != nullptr) {
    h.try_lock_osd = [locks](uint16_t osd) {
      bool locked = false;
      locks->tryLockOsd(osd, &locked);
      return locked;
    };
    h.unlock_osd = [locks](uint16_t osd) { locks->unlockOsd(osd); };
  }
  // The resyncers are built later (initModules): the hooks find them at
  // each call.
  h.start_mirror_resync = [this](uint16_t master) {
    MirrorResyncer* r = mirror_resyncer();
    return r != nullptr ? r->startResync(master) : ZarnErr_NotSupported;
  };
  h.start_ec_resync = [this](uint16_t master, uint16_t peer) {
    ECResyncer* r = ec_resyncer();
    return r != nullptr ? r->StartResync(master, peer) : ZarnErr_NotSupported;
  };
  store->SetFlagHooks(std::move(h));

  view.reset_master_osd_rpc_err = [store](const std::list<uint16_t>& promoted) {
    store->ResetMasterOsdRpcErr(promoted);
  };
  view.reset_ec_master_osd_rpc_err = [store](const std::list<uint16_t>& promoted) {
    store->ResetECMasterOsdRpcErr(promoted);
  };
  auto env = std::make_shared<ECResyncParamsEnv>();
  env->store = store;
  env->from_master_node = [this](const NetMessage::RespCtx& ctx, uint16_t master) {
    return IsFromNodeOfOsd(ctx, master);
  };
  env->group_master = [ec](uint16_t osd) -> uint16_t {
    ECState state = ECState_None;
    ECGroup g;
    const uint16_t id = ec->GetECGroupID(osd, &state);
    return id != 0 && ec->GetGroup(id, &g) ? g.master : 0;
  };
  env->remove_record = [store](uint16_t osd) { store->RemoveECResyncingParamsFile(osd); };
  env->mark_dirty = [store](uint16_t osd) { (void)store->SetState(osd, OsdConsistencyState_Dirty, true, false); };
  ec_resync_params_env_ = env;
  context_->Lend(env.get());
  installLastPingHandlers();
}

void App::uninstallNeedsResyncFlags() {
  context_->Withdraw(ec_resync_params_env_.get());
  uninstallLastPingHandlers();
}

void App::checkNeedsResyncFlags() {
  if (!osd_store_) return;
  osd_store_->checkMirrorNeedsResync();
  osd_store_->CheckECNeedsResync();
}
