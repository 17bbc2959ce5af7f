// The environment of the consistency-state handlers (set 1055, read 1062):
// the osd store's records of the local osds and the sender rules over the
// mgr gate, the oss gate and the cluster view. Installed once the sync
// objects exist and taken back before the App tears them down; main thread.
#include <mutex>
#include <shared_mutex>

#include "app/app.h"
#include "app/app_context.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/osd_consistency_msg_ex.h"
#include "cluster/sync/oss_gate.h"
#include "cluster/sync/peer_state_requests.h"
#include "storage/osd/osd_store.h"

void App::initOsdStateCmds() {
  if (osd_state_cmds_env_) return;
  auto env = std::make_shared<OsdConsistencyEnv>();
  OsdStore* store = osd_store_.get();
  if (store != nullptr) {
    env->local_osds = [store] { return store->LocalOsdIDs(); };
    env->osd_epoch = [store](uint16_t osd, uint32_t* epoch) {
      std::shared_ptr<OsdData> d = store->GetOsdData(osd);
      if (!d) return false;
      *epoch = d->epoch.load();
      return true;
    };
    env->get_states = [store](const std::vector<uint16_t>& osds) { return store->getOsdConsistencyStates(osds); };
    env->set_state = [store](uint16_t osd, OsdConsistencyState state, bool notify, bool mark) {
      return store->SetState(osd, state, notify, mark);
    };
    env->ec_resync_master = [store](uint16_t osd) {
      uint16_t master = 0;
      return store->GetECResyncMaster(osd, &master) ? master : uint16_t{0};
    };
  }
  env->from_mgr = [this](const NetMessage::RespCtx& ctx) { return IsFromMgr(ctx); };
  OssGate* gate = oss_gate_.get();
  env->from_oss = [gate](const NetMessage::RespCtx& ctx) { return gate != nullptr && gate->IsFromOss(ctx); };
  SyncContext* sync = sync_ctx_.get();
  env->from_partner_of = [gate, sync](const NetMessage::RespCtx& ctx, uint16_t osd) {
    return gate != nullptr && sync != nullptr && OsdConsistencyEnv::FromPartnerOf(sync->view, *gate, ctx, osd);
  };
  osd_state_cmds_env_ = env;
  context_->Lend(env.get());
}

void App::installPeerStateStoreHooks(PeerStateEnv& env) {
  OsdStore* store = osd_store_.get();
  if (store == nullptr) return;
  env.mirror_needs_resync = [store](uint16_t osd, int* state) {
    std::shared_ptr<OsdData> d = store->GetOsdData(osd);
    if (!d) return false;
    std::shared_lock lk(store->storeLock);
    *state = d->resyncStatFile ? d->resyncStatFile->cached() : 0;
    return true;
  };
  // The store logs an osd it does not know and reads it as unmarked.
  env.ec_needs_resync = [store](uint16_t osd, uint16_t peer, int* state) {
    std::shared_lock lk(store->storeLock);
    *state = store->GetECNeedsResyncStateUnlocked(osd, peer);
    return true;
  };
  env.write_last_ping = [store](uint16_t osd) { store->WriteLastPingPeerTime(osd); };
  env.write_ec_last_ping = [store](uint16_t osd, uint16_t peer) { store->WriteECLastPingPeerTime(osd, peer); };
}

void App::clearOsdStateCmds() {
  // Handlers made after this find no environment and refuse; a peer state
  // job that runs after this does nothing and ends.
  context_->Withdraw(osd_state_cmds_env_.get());
  context_->Withdraw(peer_state_env_.get());
}
