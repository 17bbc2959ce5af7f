// Osd state's bindings that need the application itself: the maps and the
// stores as the App holds them at the moment of a call (the osd store's
// hooks are made before the maps and the mgr link), and the environments of
// the handlers the App serves (the last-ping exchanges, which reach the
// resync jobs, and the resyncing parameters). Main thread, at start-up.
#pragma once

#include <memory>

#include "cluster/sync/osd_state_bindings.h"
#include "cluster/sync/osd_store_tick_hooks.h"

class App;
class OssGate;
struct ECResyncParamsEnv;
struct LastPingEnv;

OsdStateMaps OsdStateMapsOf(App& app);
OsdStoreSources OsdStoreSourcesOf(App& app);
OsdStoreTickSources OsdStoreTickSourcesOf(App& app);

// The last-ping handlers' senders by `oss_gate` (may be null: every oss
// sender is refused) and the App's maps, and their reach into the resync
// jobs, found at each call.
std::shared_ptr<LastPingEnv> MakeLiveLastPingEnv(App& app, const OssGate* oss_gate);

// The needs-resync flags' hooks of the App's osd store over its maps, the
// mgr, the peers and the resync jobs (found at each call: the resyncers are
// built after the flags' hooks), and the environments of the
// resyncing-parameter and last-ping handlers, for the caller to lend; none
// for an App without storage or maps. Once, at start-up.
struct NeedsResyncEnvs {
  std::shared_ptr<ECResyncParamsEnv> ec_resync_params;
  std::shared_ptr<LastPingEnv> last_ping;
};
NeedsResyncEnvs InstallNeedsResyncFlags(App& app, const OssGate* oss_gate);
