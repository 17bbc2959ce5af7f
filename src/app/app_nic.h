// The NIC subsystem's binding to the layers above it: the connection pools
// and the node stores hand the detector their NICs and removed nodes, each
// resync run checks its peer's NIC pairs with it first, and the oss download
// shows the reporter the mgr's record of this node. Main thread, while no
// job, download or pool uses them.
#pragma once

class NicDetectorV2;
class NicReporter;
struct ECResyncEnv;
struct MirrorResyncEnv;
struct NodeConnPoolEnv;
struct NodeStoreHooks;
struct SyncContext;

struct NicModuleUsers {
  NodeConnPoolEnv* pools = nullptr;
  NodeStoreHooks* node_hooks = nullptr;
  // Each may be null: it is left alone.
  SyncContext* sync = nullptr;
  MirrorResyncEnv* mirror = nullptr;
  ECResyncEnv* ec = nullptr;
};

// Points every user at `det` and `rep`; null ones take the users' hooks
// away again.
void BindNicModules(NicDetectorV2* det, NicReporter* rep, const NicModuleUsers& users);
