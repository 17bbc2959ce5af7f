// The osd store's reach into the maps, the client sessions, the osd queues
// and the sync threads for its standby tick, down-osd handling and capacity
// report. The application installs them once, on the main thread, before the
// store exists; each hook asks `sources()` for its objects at the call, so a
// hook met before them answers "none" or does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class CoreSync;
class ECMapper;
class MirrorMapper;
class MultiWorkQueue;
class OsdStore;
class SessionStore;
class StandbyMapper;
struct OsdStoreHooks;

// Any member may be null. `osd_queues` is the first set of the per-osd
// request queues (osd -> queue); an osd without one has its mount work put
// on `control_queue`.
struct OsdStoreTickSources {
  OsdStore* store = nullptr;
  MirrorMapper* mirror = nullptr;
  ECMapper* ec = nullptr;
  StandbyMapper* standby = nullptr;
  SessionStore* sessions = nullptr;
  CoreSync* core_sync = nullptr;
  const std::map<uint16_t, std::shared_ptr<MultiWorkQueue>>* osd_queues = nullptr;
  MultiWorkQueue* control_queue = nullptr;
};

// Sets force_map_download, refresh_osd_states, check_mount_state,
// queue_mount_work, ec_group, ec_group_of, mirror_peer_state, standby_state,
// standby_role, session_ids and drop_session_files.
void AddLiveOsdStoreTickHooks(OsdStoreHooks& h, std::function<OsdStoreTickSources()> sources);
