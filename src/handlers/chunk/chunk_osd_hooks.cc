// The chunk handlers' hooks over the application's osd store; tests give the
// handlers hooks of their own instead.
#include "handlers/chunk/chunk_osd_hooks.h"

#include <mutex>
#include <shared_mutex>

#include "storage/osd/osd_store.h"

UniqueFd OsdDirFdOf(OsdStore& store, const std::atomic<int16_t>* standby_ticks, uint16_t osd, OsdFDType kind) {
  // Standby data is served only while the standby maps are fresh.
  if (kind == OsdFDType::kStandbyFD && (standby_ticks == nullptr || standby_ticks->load() <= 0))
    return UniqueFd();
  return UniqueFd(store.DupOsdFD(osd, kind));
}

ChunkOsdHooks MakeChunkOsdHooks(OsdStore& store, const std::atomic<int16_t>* standby_ticks) {
  ChunkOsdHooks h;
  OsdStore* s = &store;
  h.osd_fd = [s, standby_ticks](uint16_t osd, OsdFDType kind) {
    return OsdDirFdOf(*s, standby_ticks, osd, kind);
  };
  h.consistency = [s](uint16_t osd, uint32_t* state) {
    std::shared_ptr<OsdData> d = s->GetOsdData(osd);
    if (!d) return false;
    std::shared_lock lk(s->storeLock);
    *state = d->consistencyState;
    return true;
  };
  h.set_state = [s](uint16_t osd, uint32_t state) {
    (void)s->SetState(osd, static_cast<OsdConsistencyState>(state), true, false);
  };
  h.is_local = [s](uint16_t osd) {
    for (uint16_t id : s->LocalOsdIDs())
      if (id == osd) return true;
    return false;
  };
  h.check_full = [s](uint16_t osd) { return s->CheckOsdFull(osd, true); };
  h.mirror_switch_in_progress = [s](uint16_t osd) {
    std::shared_ptr<OsdData> d = s->GetOsdData(osd);
    if (!d) return false;
    std::shared_lock lk(s->storeLock);
    return d->mirrorSwitchInProgress;
  };
  h.mirror_resync_in_progress = [s](uint16_t osd) {
    std::shared_lock lk(s->storeLock);
    return s->IsMirrorResyncInProgressUnlocked(osd);
  };
  h.standby_ticks = [standby_ticks]() -> int16_t { return standby_ticks ? standby_ticks->load() : 0; };
  h.mirror_conn_err = [s](uint16_t osd, bool failed) -> uint16_t {
    std::shared_ptr<OsdData> d = s->GetOsdData(osd);
    if (!d) return 0;
    if (!failed) {
      d->mirrorConnErrCount.store(0);
      return 0;
    }
    return static_cast<uint16_t>(d->mirrorConnErrCount.fetch_add(1) + 1);
  };
  h.ec_conn_err = [s](uint16_t master, uint16_t member, bool failed) -> uint16_t {
    std::shared_ptr<OsdData> d = s->GetOsdData(master);
    if (!d) return 0;
    std::unique_lock lk(s->storeLock);
    uint16_t& c = d->ecConnErrCounts[member];
    c = failed ? static_cast<uint16_t>(c + 1) : 0;
    return c;
  };
  return h;
}
