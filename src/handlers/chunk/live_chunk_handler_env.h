// The chunk handlers' environment in the running daemon: the stores and maps
// the App owns, the hooks over its osd store and the hooks the data path
// answers from those alone. The App adds what only it knows (readiness,
// blocked links, quotas, resync managers, the sync loop) and lends the
// result. Built on the main thread before the request queues start; every
// object named here must outlive the environment.
#pragma once

#include <memory>

#include "handlers/chunk/chunk_handler_env.h"

struct ChunkSettings;
class Config;
class OsdMapperView;
class OsdStore;
namespace tiering {
class LocalChunkCache;
}  // namespace tiering

struct LiveChunkStores {
  SessionStore* sessions = nullptr;
  ChunkLockStore* chunk_locks = nullptr;
  ChunkRangeLockStore* range_locks = nullptr;
  MirrorMapper* mirror_map = nullptr;
  StandbyMapper* standby_map = nullptr;
  ECMapper* ec_map = nullptr;
  OsdStateStore* osd_states = nullptr;
  StorageNodeOpStats* op_stats = nullptr;
  SyncedStoragePaths* paths = nullptr;
  OsdMapper* osd_mapper = nullptr;
  // The storage servers, and the view their osd lookups go through.
  NodeStoreServers* oss_nodes = nullptr;
  const OsdMapperView* osd_view = nullptr;
  ECPrepStatusStore* ec_prep = nullptr;
  // The tiered chunks' cache; null when the daemon keeps none.
  tiering::LocalChunkCache* local_chunks = nullptr;
};

std::unique_ptr<ChunkHandlerEnv> MakeLiveChunkHandlerEnv(OsdStore& store, const LiveChunkStores& stores);

// Copies the data-path settings of the configuration into what the handlers
// and the chunk store read at every request, so a refresh reaches the next
// request without a restart.
void ApplyDataPathSettings(const Config& config, ChunkDataSettings* handlers, ChunkSettings* chunks);
