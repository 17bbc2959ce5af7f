// The EC resync manager over the live daemon, and the receiving side's
// environment of the EC resync handlers. The manager's environment is bound
// to the osd store, the EC map, the locks and the group's nodes; its
// directory slaves are mirror resync's in their EC mode. Both are built by
// the application on the main thread at start-up.
#pragma once

#include <cstdint>
#include <memory>

#include "resync/mirror/live_resync_parts.h"

class ECMapper;
class ECResyncer;
struct ECPeerEnv;
struct ECResyncEnv;

using LiveECResync = LiveResync<ECResyncEnv, ECResyncer>;

// `ec` may be null (no EC group); `local_node_id` is the node the piece
// reads skip the network for.
LiveECResync MakeLiveECResync(const LiveResyncParts& parts, ECMapper* ec, uint32_t local_node_id);

// The EC resync handlers' environment. `store` and `ec` may be null.
// `resyncer` is the application's manager slot: the manager is built after
// this environment, so it is found per query.
std::shared_ptr<ECPeerEnv> MakeLiveECPeerEnv(OsdStore* store, ECMapper* ec,
                                             const std::unique_ptr<ECResyncer>* resyncer);
