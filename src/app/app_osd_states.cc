// The osd states as the App holds them: the maps and stores its osd-state
// bindings find at each call, the start-up decision of the local osds'
// states and the start-up check of new or returning osds.
#include "app/app.h"
#include "app/app_osd_state.h"
#include "cluster/maps/osd_state_store.h"
#include "common/logger.h"
#include "nodes/node.h"
#include "storage/osd/osd_store.h"

OsdStateMaps OsdStateMapsOf(App& app) {
  OsdMapper* osds = app.osd_mapper();
  // The node stores come with the maps: before them (a hook of the osd
  // store met early) there is neither.
  return OsdStateMaps{app.mirror_mapper(), app.ec_mapper(), osds, app.osd_state_store(),
                      osds != nullptr ? app.getAbstractNodeMapFromType(NODETYPE_Oss) : nullptr};
}

OsdStoreSources OsdStoreSourcesOf(App& app) {
  return OsdStoreSources{app.osd_store(), OsdStateMapsOf(app), app.mgr_requester()};
}

void App::decideStartupOsdStates(const std::list<uint16_t>& ids, std::list<uint8_t>& reach,
                                 std::list<uint8_t>& consistency) {
  OsdStore::OsdStateMap reported, decided;
  OsdStore::fillOsdStateMap(ids, reach, consistency, reported);
  startStartupWait();
  osd_store_->DecideResync(reported, decided, false);
  for (const auto& [osd, state] : decided)
    ZLOG_CTX(LogTopic::States, "osd_id={}, state={}", osd, OsdStateStore::StateToStr(state));
  OsdStore::updateOsdStateLists(decided, ids, reach, consistency);
  (void)osd_state_store()->SyncStatesFromLists(ids, reach, consistency, false);
}

// Masters that were not shut down cleanly wait for the mgr to notice their
// restart before their own state counts.
void App::startStartupWait() { osd_store_->addStartupTimeout(); }

bool App::checkAndSetNewOsdResync() {
  std::list<uint16_t> ids;
  osd_store_->getAllOsdIDs(&ids);
  for (uint16_t osd : ids) {
    std::string path;
    if (!osd_store_->GetPath(osd, &path)) {
      ZLOG_WARN(LogTopic::General, "No path available for osd. osd_id={}", osd);
      return false;
    }
    try {
      (void)osd_store_->CheckAndSetNewOsdResync(osd, path);
    } catch (const std::exception& e) {
      // One osd's failed check leaves the others checked and the start going.
      ZLOG_ERR(LogTopic::General, "Failed to check full resync. osd_id={}, err={}", osd, e.what());
    }
  }
  ZLOG_INFO(LogTopic::General, "Check and set new osd resync finished");
  return true;
}
