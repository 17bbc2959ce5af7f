// The two periodic jobs that keep each local osd's last-ping times current:
// for every local osd they ask the daemon that serves each partner (the
// mirror peer, or every other member of the osd's EC group) for that
// partner's consistency state, and when it is clean and the pair has no
// needs-resync mark, record the current time as the osd's last ping of it.
// They change no state. Each run works on the timer queue's thread, takes
// only read locks (through the environment), and none across a request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/process_registry.h"
#include "storage/osd/osd_consistency_state.h"

class Node;
struct ClusterView;

struct PeerStateEnv {
  // The maps the partners and their nodes are read from.
  const ClusterView* view = nullptr;
  // The local osd ids in ascending order (a copy).
  std::function<std::vector<uint16_t>()> local_osds;
  // The oss node of an id, null when the store has none.
  std::function<std::shared_ptr<Node>(uint32_t node)> ref_node;
  // Whether the state store reports the osd up (an unknown osd is not).
  std::function<bool(uint16_t osd)> osd_up;
  // One 1062 for [peer] to `node`; false when the exchange failed, else the
  // answer's states.
  std::function<bool(const std::shared_ptr<Node>& node, uint16_t peer, std::vector<OsdConsistencyState>* out)>
      ask;
  // The local osd's mirror needs-resync state; false when the osd is no
  // longer in the store.
  std::function<bool(uint16_t osd, int* state)> mirror_needs_resync;
  // The local osd's EC needs-resync state toward `peer`; false when the osd
  // is unknown to the store.
  std::function<bool(uint16_t osd, uint16_t peer, int* state)> ec_needs_resync;
  std::function<void(uint16_t osd)> write_last_ping;
  std::function<void(uint16_t osd, uint16_t peer)> write_ec_last_ping;
  // Puts the next run of a job on the timer queue.
  std::function<void(void (*job)(), int delay_ms)> requeue;

  // The environment the CoreSync jobs run over (ProcessRegistry::peer_states);
  // none lent: a run does nothing and is not re-queued.
  static const PeerStateEnv* Current() {
    return ProcessRegistry::Get().peer_states.load(std::memory_order_acquire);
  }
};

struct PeerStateRequests {
  static constexpr int kMirrorFirstMs = 1000;
  static constexpr int kECFirstMs = 5000;
  static constexpr int kPeriodMs = 30000;

  // One run of each job over `env`, without the re-queueing.
  static void RunMirror(const PeerStateEnv& env);
  static void RunEC(const PeerStateEnv& env);
};
