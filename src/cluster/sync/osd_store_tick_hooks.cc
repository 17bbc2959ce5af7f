#include "cluster/sync/osd_store_tick_hooks.h"

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/sync/core_sync.h"
#include "common/multi_work_queue.h"
#include "storage/chunk/session.h"
#include "storage/chunk/session_store.h"
#include "storage/osd/osd_mount.h"
#include "storage/osd/osd_store.h"

void AddLiveOsdStoreTickHooks(OsdStoreHooks& h, std::function<OsdStoreTickSources()> sources) {
  auto src = std::make_shared<std::function<OsdStoreTickSources()>>(std::move(sources));
  h.force_map_download = [src] {
    if (CoreSync* cs = (*src)().core_sync) cs->RaiseRefreshOsdStates();
  };
  h.refresh_osd_states = h.force_map_download;
  // The standby tick's mount step: the store compares, the work applies the
  // role on the osd's own queue (the control queue when it has none yet).
  h.check_mount_state = [src](uint16_t osd, bool master, bool* change) {
    OsdStore* store = (*src)().store;
    return store != nullptr && store->checkMountState(osd, master, change, nullptr, nullptr, nullptr);
  };
  h.queue_mount_work = [src](uint16_t osd, bool master) {
    const OsdStoreTickSources s = (*src)();
    if (s.store == nullptr) return;
    MultiWorkQueue* q = nullptr;
    if (s.osd_queues != nullptr) {
      auto it = s.osd_queues->find(osd);
      if (it != s.osd_queues->end()) q = it->second.get();
    }
    if (q == nullptr) q = s.control_queue;
    if (q != nullptr) q->AddDirectWork(new StorageMountWork(s.store, osd, master), UINT32_MAX);
  };
  h.ec_group = [src](uint16_t osd) -> uint16_t {
    ECMapper* ec = (*src)().ec;
    if (ec == nullptr) return 0;
    bool master = false;
    return ec->group_id(osd, &master);
  };
  h.ec_group_of = [src](uint16_t osd, uint16_t* master, uint16_t* k, std::vector<uint16_t>* osds) {
    ECMapper* ec = (*src)().ec;
    if (ec == nullptr) return false;
    std::list<uint16_t> ids;
    std::list<ECGroup> groups;
    ec->GetMappingAsLists(ids, groups);
    // The lists come in ascending group id.
    for (const ECGroup& g : groups) {
      if (std::find(g.osds.begin(), g.osds.end(), osd) == g.osds.end()) continue;
      *master = g.master;
      *k = g.k;
      *osds = g.osds;
      return true;
    }
    return false;
  };
  h.mirror_peer_state = [src](uint16_t osd) -> int {
    MirrorMapper* m = (*src)().mirror;
    return m != nullptr ? static_cast<int>(m->peer_state(osd)) : 0;
  };
  h.standby_state = [src](uint16_t osd, uint16_t group) -> int {
    StandbyMapper* m = (*src)().standby;
    return m != nullptr ? static_cast<int>(m->standby_state(osd, group)) : 0;
  };
  // The capacity report's role: the osd's group in the store's standby view,
  // then its role there in the map.
  h.standby_role = [src](uint16_t osd) -> int {
    const OsdStoreTickSources s = (*src)();
    if (s.standby == nullptr || s.store == nullptr) return 0;
    const uint16_t group = s.store->StandbyGroupOf(osd);
    return group == 0 ? 0 : static_cast<int>(s.standby->standby_state(osd, group));
  };
  h.session_ids = [src] {
    std::vector<uint32_t> ids;
    if (SessionStore* sessions = (*src)().sessions) sessions->GetAllSessionID(&ids);
    return ids;
  };
  h.drop_session_files = [src](uint32_t id, uint16_t osd, uint32_t type) {
    SessionStore* sessions = (*src)().sessions;
    if (sessions == nullptr) return;
    Session* s = sessions->RefSession(id, false);
    if (s == nullptr) return;
    s->files.RemoveMatchedFiles(osd, type);
    sessions->UnrefSession(s);
  };
}
