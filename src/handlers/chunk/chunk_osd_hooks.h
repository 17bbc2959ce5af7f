// What the chunk handlers ask of the osd store, as plain calls: directory
// descriptors, consistency states, marks of switches and resyncs, the full
// flag, the standby tick count and the mirror and EC connection-error counts.
// The application fills them from its OsdStore (MakeChunkOsdHooks) and tests
// point them at their own directories. Every hook starts with a default that
// answers "unknown" or "no", so callers never test for an empty one; replace
// a hook with a callable, never with an empty function.
// Read-only after start; any worker thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/osd_fd_type.h"
#include "common/unique_fd.h"

class OsdStore;

struct ChunkOsdHooks {
  // A descriptor of the osd's directory of the kind that the caller owns
  // (closing or replacing the osd never pulls it away); invalid for an
  // unknown osd or a directory that is not open.
  std::function<UniqueFd(uint16_t osd, OsdFDType kind)> osd_fd = [](uint16_t, OsdFDType) { return UniqueFd(); };
  // The osd's local consistency state (0 clean); false for an unknown osd.
  std::function<bool(uint16_t osd, uint32_t* state)> consistency = [](uint16_t, uint32_t*) { return false; };
  // Marks a local osd's consistency state and tells the mgr.
  std::function<void(uint16_t osd, uint32_t state)> set_state = [](uint16_t, uint32_t) {};
  std::function<bool(uint16_t osd)> is_local = [](uint16_t) { return false; };
  // Full by the limit ratios (only osds of erasure-coded groups are).
  std::function<bool(uint16_t osd)> check_full = [](uint16_t) { return false; };
  std::function<bool(uint16_t osd)> mirror_switch_in_progress = [](uint16_t) { return false; };
  std::function<bool(uint16_t osd)> mirror_resync_in_progress = [](uint16_t) { return false; };

  // Maintenance handlers: the erasure-coded switch and resync marks of a
  // local osd, and the osd guard, a shared hold of the osd's key-value
  // resync lock kept while the holder lives (null when the osd has no store;
  // the guard then holds nothing).
  std::function<bool(uint16_t osd)> ec_switch_in_progress = [](uint16_t) { return false; };
  std::function<bool(uint16_t osd)> ec_resync_in_progress = [](uint16_t) { return false; };
  std::function<std::shared_ptr<void>(uint16_t osd)> hold_kv_resync = [](uint16_t) {
    return std::shared_ptr<void>();
  };
  // Positive while the standby maps are fresh.
  std::function<int16_t()> standby_ticks = []() -> int16_t { return 0; };
  // Connection-error counts towards a mirror slave / an EC member: `failed`
  // raises, else resets; the new count.
  std::function<uint16_t(uint16_t master, bool failed)> mirror_conn_err = [](uint16_t, bool) -> uint16_t {
    return 0;
  };
  std::function<uint16_t(uint16_t master, uint16_t member, bool failed)> ec_conn_err =
      [](uint16_t, uint16_t, bool) -> uint16_t { return 0; };
  // Mark the peer for resync and tell the mgr; false when the mgr was not told.
  std::function<bool(uint16_t master)> set_mirror_needs_resync = [](uint16_t) { return false; };
  std::function<bool(uint16_t master, uint16_t member)> set_ec_needs_resync = [](uint16_t, uint16_t) {
    return false;
  };
};

// Hooks over the application's osd store; the standby gate reads the store's
// tick count. Hooks the store cannot answer yet keep their defaults.
ChunkOsdHooks MakeChunkOsdHooks(OsdStore& store);
// The osd's directory descriptor of the kind as a dup() the caller owns;
// standby only while the store's tick count is positive. Invalid when none.
UniqueFd OsdDirFdOf(OsdStore& store, uint16_t osd, OsdFDType kind);
