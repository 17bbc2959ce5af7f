#include "cluster/sync/startup_osd_states.h"

#include <algorithm>
#include <exception>
#include <string>

#include "cluster/maps/osd_state_store.h"
#include "common/logger.h"
#include "storage/osd/osd_store.h"

void DecideStartupOsdStates(OsdStore& store, OsdStateStore& states, const std::list<uint16_t>& ids,
                            std::list<uint8_t>& reach, std::list<uint8_t>& consistency) {
  OsdStore::OsdStateMap reported, decided;
  OsdStore::fillOsdStateMap(ids, reach, consistency, reported);
  // Masters that were not shut down cleanly wait for the mgr to notice their
  // restart before their own state counts.
  store.addStartupTimeout();
  store.DecideResync(reported, decided, false);
  for (const auto& [osd, state] : decided)
    ZLOG_CTX(LogTopic::States, "osd_id={}, state={}", osd, OsdStateStore::StateToStr(state));
  OsdStore::updateOsdStateLists(decided, ids, reach, consistency);
  (void)states.SyncStatesFromLists(ids, reach, consistency, false);  // logged
}

bool CheckAndSetNewOsdsResync(OsdStore& store, const std::function<bool()>& stop) {
  std::list<uint16_t> ids;
  store.getAllOsdIDs(&ids);
  // The whole pass waits for peers at most the first wait of one question:
  // past it, the osds left ask in the background only.
  const uint64_t deadline = store.NowMs() + static_cast<uint64_t>(std::max(store.PeerAskWaitMs(), 0));
  for (uint16_t osd : ids) {
    if (stop && stop()) {
      ZLOG_INFO(LogTopic::General, "Check and set new osd resync stopped");
      return false;
    }
    std::string path;
    if (!store.GetPath(osd, &path)) {
      ZLOG_WARN(LogTopic::General, "No path available for osd. osd_id={}", osd);
      return false;
    }
    const uint64_t now = store.NowMs();
    const int left = now < deadline ? static_cast<int>(deadline - now) : 0;
    try {
      (void)store.CheckAndSetNewOsdResync(osd, path, left);  // logged
    } catch (const std::exception& e) {
      // One osd's failed check leaves the others checked and the start going.
      ZLOG_ERR(LogTopic::General, "Failed to check full resync. osd_id={}, err={}", osd, e.what());
    }
  }
  ZLOG_INFO(LogTopic::General, "Check and set new osd resync finished");
  return true;
}
