// The redo scheduler's environment in the running daemon: locality from the
// chunk handlers' osd hooks, roles from the erasure-coded map, states from
// the osd state store, the per-osd redo queues the App makes once the osds
// are registered, and redo works over the chunk handlers' environment.
// Everything passed must outlive the scheduler; `queues` is read at each
// call (an osd without a queue shares the lowest osd's).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "ec/ec_redo_scheduler.h"

class ECMapper;
class MultiWorkQueue;
class OsdStateStore;
struct ChunkHandlerEnv;

ECRedoScheduler::Env MakeLiveECRedoSchedulerEnv(
    ChunkHandlerEnv& chunks, const ECMapper& ec_map, const OsdStateStore& states,
    const std::map<uint16_t, std::shared_ptr<MultiWorkQueue>>& queues);
