// The mirror resync manager over the live daemon: its environment bound to
// the osd store, the maps, the locks and the mirror's node, and the manager
// over it. Built once by the application on the main thread before any
// resync starts; the result owns both, the environment outliving the
// manager.
#pragma once

#include <memory>

#include "resync/mirror/live_resync_parts.h"

class ConnPoolOwner;
class MgrRequester;
class MirrorMapper;
class MirrorResyncer;
class NodeStoreServers;

// What mirror resync reaches beyond the parts both resyncers share.
struct LiveMirrorParts {
  MirrorMapper* mirrors = nullptr;
  // The metadata servers' node store (whether the root is mirrored).
  NodeStoreServers* mds = nullptr;
  // The application's mgr requester slot: set at registration, which may
  // come after this is built, so read at each report. Null: no reports.
  MgrRequester* const* mgr = nullptr;
  // The node the key-value family copy connects from.
  const ConnPoolOwner* local_node = nullptr;
};

using LiveMirrorResync = LiveResync<MirrorResyncEnv, MirrorResyncer>;

LiveMirrorResync MakeLiveMirrorResync(const LiveResyncParts& parts, const LiveMirrorParts& mirror);
