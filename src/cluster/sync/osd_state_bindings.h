// The live bindings of osd state: what the osd store's needs-resync flags,
// the map downloads' views of the store, the consistency-state handlers and
// the peer state jobs reach through the maps, the oss node store, the gates
// and the master mgr. The application calls each once at start-up, on the
// main thread, with objects that outlive what it installs; the resync jobs
// that sit above this library are the caller's to add.
#pragma once

#include <functional>
#include <memory>

#include "storage/osd/osd_flag_hooks.h"

class ECMapper;
class MgrGate;
class MgrRequester;
class MirrorMapper;
class Node;
class NodeStoreServers;
class OsdLockStore;
class OsdMapper;
class OsdStateStore;
class OsdStore;
class OssGate;
class SyncedStoragePaths;
struct ClusterView;
struct OsdConsistencyEnv;
struct OsdStoreHooks;
struct PeerStateEnv;
struct SyncContext;

// The cluster's maps of the osds and the oss node store their servers are
// found in; any may be null, and a hook over a null one answers "none".
struct OsdStateMaps {
  MirrorMapper* mirror = nullptr;
  ECMapper* ec = nullptr;
  OsdMapper* osds = nullptr;
  OsdStateStore* states = nullptr;
  NodeStoreServers* oss = nullptr;
};

// What the osd store's own hooks find at each call: they are made before the
// store itself, the maps and the mgr link exist, and a hook met before its
// object answers "none" or "failed". Any member may be null.
struct OsdStoreSources {
  OsdStore* store = nullptr;
  OsdStateMaps maps;
  MgrRequester* mgr = nullptr;
};

// The consistency states' hooks: the group roles and views, the state
// store's up-and-clean, the mgr's state download and the publication of one
// osd's new state.
void AddLiveOsdStateHooks(OsdStoreHooks& h, std::function<OsdStoreSources()> sources);
// The last-ping questions to the group peers (1143 to the mirror partner,
// 9105 to the erasure-coded master) and the overrides (2095, 2199), and the
// store's resyncing-parameter write. An exception of one exchange fails that
// exchange only.
void AddLiveLastPingHooks(OsdStoreHooks& h, std::function<OsdStoreSources()> sources);
// After a disk error of the osd (a failing key-value store, a typed chunk
// read): its erasure-coded master resyncs it in full. Never throws.
bool OverrideECLastPingAfterEio(const OsdStateMaps& maps, uint16_t osd);

// The flags' group roles and cluster states over `maps`, their requests to
// `master_mgr()` (nothing sent while it gives null) and to the peers'
// servers, and the osd locks of `locks` (every lock succeeds without it).
// start_mirror_resync and start_ec_resync are left empty.
OsdFlagHooks MakeLiveOsdFlagHooks(const OsdStateMaps& maps, OsdLockStore* locks,
                                  std::function<std::shared_ptr<Node>()> master_mgr);

// The view's reach into the store: the local osds and their directories,
// the group views the map downloads feed, the promoted osds' request error
// counts, and the path lock sequence of `paths` (may be null). A null store
// leaves the store's hooks empty and lists no local osd.
void BindOsdStoreViews(ClusterView& view, OsdStore* store, SyncedStoragePaths* paths);

// The consistency-state handlers' environment: the store's records (left
// empty for a null store), the mgr and oss senders of the gates, and the
// partners of the osds by the maps of `sync`'s view. Gates and `sync` may be
// null: their senders are then refused.
std::shared_ptr<OsdConsistencyEnv> MakeLiveOsdConsistencyEnv(OsdStore* store, const MgrGate* mgr_gate,
                                                             const OssGate* oss_gate, const SyncContext* sync);

// The peer state jobs' environment over `sync`'s view and oss node store,
// the state store and the store's needs-resync marks and last-ping files
// (left empty for a null store); `requeue` puts a job's next run on a timer.
std::shared_ptr<PeerStateEnv> MakeLivePeerStateEnv(SyncContext& sync, OsdStateStore* states, OsdStore* store,
                                                   std::function<void(void (*job)(), int delay_ms)> requeue);
