// What the EC resync handlers on the receiving osd's host (attribute read
// and write, start notice with parameters, statistics query) reach beyond
// the mirror resync handlers' environment (MirrorPeerEnv, which they use
// for the sender rules, paths, epochs and session files): the EC map, the
// osd's stored resync parameters and EC resync master, its key-value store
// and the EC resync jobs' statistics. The application lends one before
// its servers start and takes it back before it tears the stores down;
// handlers find it through Current(). Read-only once lent; any worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/process_registry.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/ec_resync_msgs.h"
#include "net/message/net_message.h"

class NetMessageFactory;

struct ECPeerEnv {
  // The master osd of the EC group that lists `osd`; 0 for none.
  std::function<uint16_t(uint16_t osd)> group_master = [](uint16_t) -> uint16_t { return 0; };
  std::function<bool(uint16_t osd)> is_ec_osd = [](uint16_t) { return false; };
  // A duplicate of the osd's "ec" directory descriptor, owned by the
  // caller; -1 when the osd is not local.
  std::function<int(uint16_t osd)> ec_fd = [](uint16_t) { return -1; };
  // OsdStore::ReadECResyncingParams: 0, or an error.
  std::function<int(uint16_t osd, bool* found, uint16_t* master, bool* full, int64_t* start_ts)> read_params =
      [](uint16_t, bool*, uint16_t*, bool*, int64_t*) { return -1; };
  // Rebuilds the osd's key-value store (moved aside to ".backup").
  std::function<ZarnErr(uint16_t osd)> rebuild_kv = [](uint16_t) { return ZarnErr_UnknownOsd; };
  std::function<void(uint16_t osd, uint16_t master)> set_resync_master = [](uint16_t, uint16_t) {};
  // The pair's figures; false (record left zero) without a job.
  std::function<bool(uint16_t master, uint16_t peer, OssECResyncJobStats* out)> job_stats =
      [](uint16_t, uint16_t, OssECResyncJobStats*) { return false; };

  // The one the App lent (ProcessRegistry::ec_peer); null without one.
  static ECPeerEnv* Current() { return ProcessRegistry::Get().ec_peer.load(std::memory_order_acquire); }
};

// Start-up: makes the EC resync handlers of the receiving osd the classes
// of their opcodes (2201, 2207, 2209, 9101) and their answers.
void RegisterECPeerHandlers(NetMessageFactory& factory);
