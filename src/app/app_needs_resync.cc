// The needs-resync flags' reach above the cluster sync: the resync jobs the
// flags start, found at each call (the resyncers are built after the flags'
// hooks), and the environment of the resyncing-parameter handler that goes
// with them.
#include <memory>

#include "app/app.h"
#include "app/app_context.h"
#include "app/app_osd_state.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/sync/osd_state_bindings.h"
#include "cluster/sync/oss_gate.h"
#include "resync/ec/ec_resync_params_msg_ex.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/mirror/mirror_resyncer.h"
#include "storage/osd/osd_store.h"

std::shared_ptr<ECResyncParamsEnv> InstallNeedsResyncFlags(App& app, const OssGate* oss_gate) {
  OsdStore* store = app.osd_store();
  const OsdStateMaps maps = OsdStateMapsOf(app);
  // An App without storage or maps (some tests) has no flags to wire.
  if (store == nullptr || maps.mirror == nullptr || maps.ec == nullptr || maps.osds == nullptr ||
      maps.states == nullptr)
    return nullptr;
  App* a = &app;
  OsdFlagHooks h = MakeLiveOsdFlagHooks(maps, app.osd_lock_store(), [a] { return a->RefMasterMgr(0); });
  h.start_mirror_resync = [a](uint16_t master) {
    MirrorResyncer* r = a->mirror_resyncer();
    return r != nullptr ? r->startResync(master) : ZarnErr_NotSupported;
  };
  h.start_ec_resync = [a](uint16_t master, uint16_t peer) {
    ECResyncer* r = a->ec_resyncer();
    return r != nullptr ? r->StartResync(master, peer) : ZarnErr_NotSupported;
  };
  store->SetFlagHooks(std::move(h));
  return MakeLiveECResyncParamsEnv(*store, *maps.ec, oss_gate);
}

void App::uninstallNeedsResyncFlags() {
  context_->Withdraw(ec_resync_params_env_.get());
  context_->Withdraw(last_ping_env_.get());
}

void App::checkNeedsResyncFlags() {
  if (!osd_store_) return;
  osd_store_->checkMirrorNeedsResync();
  osd_store_->CheckECNeedsResync();
}
