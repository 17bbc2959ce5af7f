// What the migration handlers reach beyond the chunk handlers' environment:
// the progress table and the waits of a push. The application lends one
// before its servers start and takes it back before it tears its stores
// down; handler objects find it through Current(). Members are read-only
// once lent (the waits are atomics tests may store); any worker thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/process_registry.h"

class MigrateJobStateManager;

struct MigrateEnv {
  static constexpr int kPieceWaitMs = 120000;

  MigrateJobStateManager* jobs = nullptr;
  // How long a push waits for the target's answer to one piece.
  std::atomic<int> piece_wait_ms{kPieceWaitMs};

  // The one the App lent (ProcessRegistry::migrate); null without one.
  static MigrateEnv* Current() { return ProcessRegistry::Get().migrate.load(std::memory_order_acquire); }
};
