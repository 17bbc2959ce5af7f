// The chunk data path of the running daemon over the App's data objects:
// the handlers' environment (built by handlers/chunk, completed with what
// only the App answers), the redo scheduler of prepared erasure-coded writes
// and the data-path settings. Main thread: installed before the request
// queues start, the scheduler withdrawn before they go.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

class App;
class Config;
class ECRedoScheduler;
class MultiWorkQueue;
class OsdStore;
struct ChunkHandlerEnv;
struct DataObjects;
namespace tiering {
class LocalChunkCache;
}  // namespace tiering

// Builds the environment and the redo scheduler into `data`; the
// environment, for the caller to lend. `redo_queues` is read at each redo.
ChunkHandlerEnv* InstallChunkHandlers(App& app, DataObjects& data, OsdStore& store,
                                      tiering::LocalChunkCache* chunks, const Config& config,
                                      const std::map<uint16_t, std::shared_ptr<MultiWorkQueue>>& redo_queues);
// The redo scheduler built with the environment, for the App to lend; null
// before.
ECRedoScheduler* ECRedoSchedulerOf(const DataObjects* data);
// Again after a refresh of the configuration.
void ApplyDataPathSettings(const Config& config, DataObjects* data);
