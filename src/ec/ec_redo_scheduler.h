// Queues the master-side redo of a chunk's prepared erasure-coded writes:
// one redo work per (osd, chunk) at a time, on the osd's EC redo queue,
// guarded by the in-flight set. The App owns the one scheduler of the
// process and lends it for ECIOHelper::RedoPrepareDataAsync (and so for
// every path that meets a chunk needing redo) before requests are served,
// and withdraws it before the queues go. The env is filled once before
// lending and only read afterwards; Schedule may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cluster/maps/ec_group.h"
#include "common/process_registry.h"
#include "common/zarn_err.h"

class MultiWorkQueue;
class Work;

class ECRedoScheduler {
 public:
  // Works waiting in an osd's redo queue at which further calls are refused.
  static constexpr uint64_t kMaxQueued = 100000;
  // The shared user id the works are queued under.
  static constexpr uint32_t kAnyUser = 0xFFFFFFFF;

  struct Env {
    std::function<bool(uint16_t osd)> is_local = [](uint16_t) { return false; };
    std::function<ECState(uint16_t osd)> ec_state = [](uint16_t) { return ECState_None; };
    std::function<bool(uint16_t osd)> up_clean = [](uint16_t) { return false; };
    // The osd's redo queue (the lowest osd's when it has none); null: none.
    std::function<std::shared_ptr<MultiWorkQueue>(uint16_t osd)> queue_of =
        [](uint16_t) -> std::shared_ptr<MultiWorkQueue> { return nullptr; };
    // A new redo work for the chunk; the work removes the chunk from the
    // in-flight set when it ends. Null: nothing can run it.
    std::function<Work*(uint16_t osd, const std::string& eid, const std::string& dir)> make_work =
        [](uint16_t, const std::string&, const std::string&) -> Work* { return nullptr; };
    uint64_t max_queued = kMaxQueued;
  };

  explicit ECRedoScheduler(Env env) : env_(std::move(env)) {}

  // OK when a work was queued or one for the chunk is queued or running;
  // InternalError when the osd cannot run a redo (not local, not its group's
  // master, not up and clean when `require_up_clean`, no queue or no work);
  // TryAgain when its redo queue is full (tested before the in-flight set).
  [[nodiscard]] ZarnErr Schedule(uint16_t osd, const std::string& eid, const std::string& dir,
                                 bool require_up_clean);

  // The process's scheduler (ProcessRegistry::ec_redo_scheduler): lent by
  // its owner, null before and after.
  static ECRedoScheduler* Current() {
    return ProcessRegistry::Get().ec_redo_scheduler.load(std::memory_order_acquire);
  }

 private:
  Env env_;
};
