// The chunk handlers' environment in the running daemon: the hooks the data
// path answers itself, over the osd store, the stores the caller has already
// set in the environment (prepared writes, range locks, storage servers),
// the view the servers' osd lookups go through and the tiered-chunk cache
// (null: the daemon keeps none). The App adds what only it knows
// (readiness, blocked links, quotas, resync managers) and lends the result.
// Main thread, before the request queues start; every object named must
// outlive the environment.
#pragma once

#include "handlers/chunk/chunk_handler_env.h"

struct ChunkSettings;
class Config;
class OsdMapperView;
class OsdStore;
namespace tiering {
class LocalChunkCache;
}  // namespace tiering

void BindLiveChunkHandlerEnv(OsdStore& store, const OsdMapperView* osd_view, tiering::LocalChunkCache* chunks,
                             ChunkHandlerEnv* env);

// Copies the data-path settings of the configuration into what the handlers
// and the chunk store read at every request, so a refresh reaches the next
// request without a restart.
void ApplyDataPathSettings(const Config& config, ChunkDataSettings* handlers, ChunkSettings* chunks);
