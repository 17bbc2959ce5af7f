// The osd store's reach into the cluster maps, the osd state store and the
// mgr for the consistency states (its OsdStoreHooks, next to those of
// fillOsdStoreHooks), the group views it keeps in step with the map
// downloads, the start-up decision of the local osds' states and the
// start-up check of new or returning osds. The hooks are made before the
// maps exist and look them up when called; none is called before the
// registration downloads.
#include "app/app.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/sync/core_sync.h"
#include "common/logger.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "nodes/node_list_msgs.h"
#include "storage/osd/osd_store.h"

namespace {
constexpr uint32_t kNodeTypeOss = 2;
}  // namespace

void App::addOsdStateHooks(OsdStoreHooks& h) {
  h.publish_osd_state = [this](uint16_t osd, uint32_t state) {
    MgrRequester* mgr = mgr_requester_;
    if (mgr == nullptr) return false;
    CoreSync::publishOsdState(*mgr, osd, static_cast<OsdConsistencyState>(state));
    return true;
  };
  h.mirror_role = [this](uint16_t osd, uint16_t group) {
    MirrorMapper* m = mirror_mapper();
    return m ? static_cast<int>(m->peer_state(osd, group)) : 0;
  };
  h.ec_role = [this](uint16_t osd, uint16_t group) {
    ECMapper* m = ec_mapper();
    return m ? static_cast<int>(m->GetECState(osd, group)) : 0;
  };
  h.mirror_peer = [this](uint16_t osd) -> uint16_t {
    MirrorMapper* m = mirror_mapper();
    bool is_master = false;
    return m ? m->peer_osd_id(osd, &is_master) : 0;
  };
  h.is_ec_osd = [this](uint16_t osd) {
    ECMapper* m = ec_mapper();
    return m != nullptr && m->IsECOsd(osd);
  };
  h.mirror_groups = [this] {
    std::map<uint16_t, std::pair<uint16_t, uint16_t>> out;
    MirrorMapper* m = mirror_mapper();
    if (m == nullptr) return out;
    std::list<uint16_t> ids, masters, slaves;
    m->GetMappingAsLists(ids, masters, slaves);
    auto a = masters.begin();
    auto b = slaves.begin();
    for (auto i = ids.begin(); i != ids.end() && a != masters.end() && b != slaves.end(); ++i, ++a, ++b)
      out.emplace(*i, std::make_pair(*a, *b));
    return out;
  };
  h.up_clean = [this](uint16_t osd) {
    OsdStateStore* s = osd_state_store();
    return s != nullptr && s->IsStateUpClean(osd);
  };
  h.fetch_osd_states = [this](std::list<uint16_t>& ids, std::list<uint8_t>& reach, std::list<uint8_t>& cons) {
    MgrRequester* mgr = mgr_requester_;
    if (mgr == nullptr || mgr->MasterMgrText().empty()) return 1;
    GetOsdStatesMsg req;
    req.value = static_cast<int32_t>(kNodeTypeOss);
    auto answer = mgr->Call<GetOsdStatesRespMsg>(req);
    if (!answer || !answer->ShapeOk()) return 2;
    ids = answer->osdIds.get();
    reach = answer->reachStates.get();
    cons = answer->consistencyStates.get();
    return 0;
  };
}

void App::installOsdStoreViews(ClusterView& view) {
  OsdStore* store = osd_store_.get();
  // An App without storage (some tests) keeps the map downloads' views of
  // the store empty; the downloads skip a hook that is not set.
  if (store == nullptr) return;
  view.sync_osd_store_mirror_groups = [store](const std::list<uint16_t>& ids, const std::list<uint16_t>& masters,
                                              const std::list<uint16_t>& slaves) {
    store->syncMirrorGroupMap(ids, masters, slaves);
  };
  view.sync_osd_store_standby_groups = [store](const std::list<uint16_t>& ids, const std::list<uint16_t>& masters,
                                               const std::list<uint16_t>& standbys) {
    store->syncStandbyGroupMap(ids, masters, standbys);
  };
  view.sync_osd_store_ec_groups = [store](const std::list<uint16_t>& ids, const std::list<ECGroup>& groups) {
    std::list<std::vector<uint16_t>> osds;
    for (const ECGroup& g : groups) osds.push_back(g.osds);
    store->SyncECGroupMap(ids, osds);
  };
  view.check_local_osd_nonblock_for_ec = [store] { store->CheckLocalOsdNonblockForEC(); };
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
