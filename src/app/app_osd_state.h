// Osd state's bindings that need the application itself: the maps and the
// stores as the App holds them at the moment of a call (the osd store's
// hooks are made before the maps and the mgr link), and the environment of
// the resyncing-parameter handler the App serves. Main thread, at start-up.
#pragma once

#include <memory>

#include "cluster/sync/osd_state_bindings.h"
#include "cluster/sync/osd_store_tick_hooks.h"

class App;
class OssGate;
struct ECResyncParamsEnv;

OsdStateMaps OsdStateMapsOf(App& app);
OsdStoreSources OsdStoreSourcesOf(App& app);
OsdStoreTickSources OsdStoreTickSourcesOf(App& app);

// The needs-resync flags' hooks of the App's osd store over its maps, the
// mgr, the peers and the resync jobs (found at each call: the resyncers are
// built after the flags' hooks), and the environment of the
// resyncing-parameter handler, for the caller to lend; none for an App
// without storage or maps. Once, at start-up.
std::shared_ptr<ECResyncParamsEnv> InstallNeedsResyncFlags(App& app, const OssGate* oss_gate);
