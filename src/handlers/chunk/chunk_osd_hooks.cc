// The chunk handlers' hooks over the application's osd store; tests give the
// handlers hooks of their own instead.
#include "handlers/chunk/chunk_osd_hooks.h"

#include <mutex>
#include <shared_mutex>

#include "storage/osd/osd_store.h"

UniqueFd OsdDirFdOf(OsdStore& store, uint16_t osd, OsdFDType kind) {
  // Standby data is served only while the standby maps are fresh.
  if (kind == OsdFDType::kStandbyFD && store.tick_counts.load() <= 0) return UniqueFd();
  return UniqueFd(store.DupOsdFD(osd, kind));
}

ChunkOsdHooks MakeChunkOsdHooks(OsdStore& store) {
  ChunkOsdHooks h;
  OsdStore* s = &store;
  h.osd_fd = [s](uint16_t osd, OsdFDType kind) { return OsdDirFdOf(*s, osd, kind); };
  h.consistency = [s](uint16_t osd, uint32_t* state) { return s->ConsistencyStateOf(osd, state); };
  h.set_state = [s](uint16_t osd, uint32_t state) {
    (void)s->SetState(osd, static_cast<OsdConsistencyState>(state), true, false);  // false only for an osd gone
  };
  h.is_local = [s](uint16_t osd) {
    for (uint16_t id : s->LocalOsdIDs())
      if (id == osd) return true;
    return false;
  };
  h.check_full = [s](uint16_t osd) { return s->CheckOsdFull(osd, true); };
  h.mirror_switch_in_progress = [s](uint16_t osd) { return s->MirrorSwitchMarked(osd); };
  h.mirror_resync_in_progress = [s](uint16_t osd) { return s->MirrorResyncRunning(osd); };
  h.ec_switch_in_progress = [s](uint16_t osd) { return s->IsECSwitchInProgress(osd); };
  h.ec_resync_in_progress = [s](uint16_t osd) { return s->ECResyncRunning(osd); };
  h.hold_kv_resync = [s](uint16_t osd) -> std::shared_ptr<void> {
    struct Hold {
      std::shared_ptr<OsdKV> kv;
      std::shared_lock<std::shared_mutex> lk;
    };
    std::shared_ptr<OsdKV> kv = s->FindOsdKV(osd);
    if (!kv) return nullptr;
    auto hold = std::make_shared<Hold>();
    hold->lk = std::shared_lock<std::shared_mutex>(kv->resync_lock_);
    hold->kv = std::move(kv);
    return hold;
  };
  h.standby_ticks = [s]() -> int16_t { return s->tick_counts.load(); };
  // The counters and marks are the osd store's own: a good send never
  // creates a counter, a mark is on disk and told to the mgr before it
  // counts, and an erasure-coded peer is marked as the master's peer, never
  // through the mirror flag.
  h.mirror_conn_err = [s](uint16_t osd, bool failed) { return s->UpdateConnErrToMirror(osd, failed); };
  h.ec_conn_err = [s](uint16_t master, uint16_t member, bool failed) {
    return s->UpdateECConnErrToMirror(master, member, failed);
  };
  h.set_mirror_needs_resync = [s](uint16_t master) { return s->setMirrorNeedsResync(master); };
  h.set_ec_needs_resync = [s](uint16_t master, uint16_t member) { return s->SetECNeedsResync(master, member); };
  return h;
}
