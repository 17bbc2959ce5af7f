// The environment of the consistency-state handlers (set 1055, read 1062):
// the osd store's records of the local osds and the sender rules over the
// mgr gate, the oss gate and the cluster view. Installed once the sync
// objects exist and taken back before the App tears them down; main thread.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "app/app.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/osd_consistency_msg_ex.h"
#include "cluster/sync/oss_gate.h"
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
    env->get_states = [store](const std::vector<uint16_t>& osds) {
      const std::vector<uint16_t> local = store->LocalOsdIDs();
      std::vector<OsdConsistencyState> out;
      out.reserve(osds.size());
      for (uint16_t osd : osds) {
        OsdConsistencyState s = OsdConsistencyState_Warning;
        std::shared_ptr<OsdData> d;
        if (std::find(local.begin(), local.end(), osd) != local.end()) d = store->GetOsdData(osd);
        if (d) {
          std::shared_lock lk(store->storeLock);
          s = static_cast<OsdConsistencyState>(d->consistencyState);
        }
        out.push_back(s);
      }
      return out;
    };
  }
  // No record of EC resync masters is kept yet: no warning is refused.
  env->ec_resync_master = [](uint16_t) -> uint16_t { return 0; };
  env->from_mgr = [this](const NetMessage::RespCtx& ctx) { return IsFromMgr(ctx); };
  OssGate* gate = oss_gate_.get();
  env->from_oss = [gate](const NetMessage::RespCtx& ctx) { return gate != nullptr && gate->IsFromOss(ctx); };
  SyncContext* sync = sync_ctx_.get();
  env->from_partner_of = [gate, sync](const NetMessage::RespCtx& ctx, uint16_t osd) {
    return gate != nullptr && sync != nullptr && OsdConsistencyEnv::FromPartnerOf(sync->view, *gate, ctx, osd);
  };
  osd_state_cmds_env_ = env;
  SetOsdConsistencyStatesMsgEx::SetEnv(env.get());
}

void App::clearOsdStateCmds() {
  // Handlers made after this find no environment and refuse.
  SetOsdConsistencyStatesMsgEx::SetEnv(nullptr);
}
