// What the live mirror and EC resync environments are built from: the
// daemon's stores, maps and locks, and the hooks both environments fill
// alike from them (the peer's node, the cluster state, the osd path and
// epoch, the locks, the project id, the tiered chunks, the resync notice).
// Built once on the main thread at start-up; the hooks run on any job or
// slave thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "resync/mirror/mirror_resync_env.h"

class ChunkLockStore;
class Config;
class NodeStoreServers;
class OsdLockStore;
class OsdMapper;
class OsdStateStore;
class OsdStore;
namespace tiering {
class LocalChunkCache;
}  // namespace tiering

// The daemon parts behind both environments; they outlive the resyncers.
// `states`, `oss` and `local_chunks` may be null.
struct LiveResyncParts {
  OsdStore* store = nullptr;
  OsdMapper* osds = nullptr;
  OsdStateStore* states = nullptr;
  NodeStoreServers* oss = nullptr;
  ChunkLockStore* chunk_locks = nullptr;
  OsdLockStore* osd_locks = nullptr;
  tiering::LocalChunkCache* local_chunks = nullptr;
  const Config* config = nullptr;
  // The application's barrier: the osd's workers see the resync start.
  std::function<void(uint16_t osd)> resync_notify;
};

// Binds the hooks both environments fill alike on a mirror environment.
void BindLiveStoreHooks(const LiveResyncParts& parts, MirrorResyncEnv* env);

// Copies those hooks to another environment with the same members (an
// ECResyncEnv).
template <class Env>
void CopyStoreHooks(const MirrorResyncEnv& from, Env* to) {
  to->node_of_osd = from.node_of_osd;
  to->cluster_state = from.cluster_state;
  to->osd_path = from.osd_path;
  to->increase_epoch = from.increase_epoch;
  to->lock_osd = from.lock_osd;
  to->unlock_osd = from.unlock_osd;
  to->lock_chunk = from.lock_chunk;
  to->unlock_chunk = from.unlock_chunk;
  to->project_id = from.project_id;
  to->local_chunk = from.local_chunk;
  to->resync_notify = from.resync_notify;
}

// A resync manager over the live daemon and its environment, owned
// together: the environment goes last, the manager's jobs use it to the
// end, and a move-assignment drops the old manager before its environment.
template <class Env, class Resyncer>
struct LiveResync {
  std::unique_ptr<Env> env;
  std::unique_ptr<Resyncer> resyncer;

  LiveResync() = default;
  LiveResync(LiveResync&&) noexcept = default;
  LiveResync& operator=(LiveResync&& other) noexcept {
    resyncer = std::move(other.resyncer);
    env = std::move(other.env);
    return *this;
  }
  ~LiveResync() = default;
};

// The settings both jobs read from the configuration.
void ReadResyncSettings(const Config& config, MirrorResyncSettings* s);
