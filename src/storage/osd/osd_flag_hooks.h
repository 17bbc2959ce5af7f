// What the needs-resync flags of the osd store need from the layers above
// it: the group roles and the cluster's view of an osd (the maps), the
// master mgr and the peers' servers (requests), the osd locks of resync and
// the resync jobs. The application fills them once at start-up, before any
// worker or the state exchange runs; tests fill them with their own. Every
// hook may be left empty: it then answers "no group", "unknown", "not sent"
// or "not supported", so the flag operations never test for one. The
// requests (`announce_to_mgr`, `inform_slave`, `send_ec_resync_params`) run
// with no lock of the store held; `mirror_peer` and `ec_peers` may run with
// storeLock held, so no hook ever calls back into the osd store (the maps'
// own locks come after storeLock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/zarn_err.h"

// The cluster's view of one osd as the state store or the mgr reports it.
struct OsdPeerState {
  uint32_t reach = 0;  // 0 up, 1 pend, 2 down, 3 maint
  uint32_t consistency = 1;  // OsdConsistencyState
  std::string name;  // "reach/consistency", for log lines
  bool UpDirty() const { return reach == 0 && consistency == 1; }
  bool Clean() const { return consistency == 0; }
};

// How a request to another node went.
struct FlagSend {
  enum Kind {
    kNoTarget,  // no master mgr / no node known for the osd: nothing sent
    kSendFailed,  // sent or answer wait failed
    kAnswered,  // the answer's result is in `result`
  };
  Kind kind = kNoTarget;
  int32_t result = 0;  // the answer's result; for kSendFailed the send's ZarnErr
  uint32_t node = 0;  // the node the request went to (0 when none)
};

struct OsdFlagHooks {
  // The osd's mirror peer and whether the osd is the master; 0 for none.
  std::function<uint16_t(uint16_t osd, bool* is_master)> mirror_peer;
  // The other osds of the osd's erasure-coded group and whether the osd is
  // its master; empty for none.
  std::function<std::vector<uint16_t>(uint16_t osd, bool* is_master)> ec_peers;
  // True when the osd map knows the osd.
  std::function<bool(uint16_t osd)> osd_mapped;
  // The state store's record of an osd; false when it has none.
  std::function<bool(uint16_t osd, OsdPeerState* out)> cluster_state;
  // The consistency state of `osd` (dirty or clean) to the master mgr.
  std::function<FlagSend(uint16_t osd, bool dirty)> announce_to_mgr;
  // The dirty state of `slave` to the server that the osd map gives for it.
  std::function<FlagSend(uint16_t slave)> inform_slave;
  // The resyncing parameters of `peer` to the server that serves it.
  std::function<FlagSend(uint16_t peer, uint16_t master, bool is_full, int64_t start_ts, bool is_cleanup)>
      send_ec_resync_params;
  // The osd lock that resync jobs hold; without hooks every lock succeeds.
  std::function<bool(uint16_t osd)> try_lock_osd;
  std::function<void(uint16_t osd)> unlock_osd;
  // The resync jobs; NotSupported until the resyncers exist.
  std::function<ZarnErr(uint16_t master)> start_mirror_resync;
  std::function<ZarnErr(uint16_t master, uint16_t peer)> start_ec_resync;
};
