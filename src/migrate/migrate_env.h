// What the migration handlers reach beyond the chunk handlers' environment:
// the progress table and the waits of a push. The application installs one
// before its servers start and takes it back before it tears its stores
// down; handler objects find it through Current(). Members are read-only
// after install (the waits are atomics tests may store); any worker thread.
#pragma once

#include <atomic>
#include <cstdint>

class MigrateJobStateManager;

struct MigrateEnv {
  static constexpr int kPieceWaitMs = 120000;

  MigrateJobStateManager* jobs = nullptr;
  // How long a push waits for the target's answer to one piece.
  std::atomic<int> piece_wait_ms{kPieceWaitMs};

  static MigrateEnv* Current() { return current_.load(std::memory_order_acquire); }
  static void Install(MigrateEnv* env) { current_.store(env, std::memory_order_release); }

 private:
  static std::atomic<MigrateEnv*> current_;
};
