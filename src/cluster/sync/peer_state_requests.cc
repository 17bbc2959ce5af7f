#include "cluster/sync/peer_state_requests.h"

#include <exception>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/cluster_view.h"
#include "cluster/sync/core_sync.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "nodes/node.h"

namespace {

enum class Job { Mirror, EC };

// Asks the daemon of `peer` for its state; false when the partner is
// skipped (no node, not up, failed exchange), else the state in `*state`.
bool ContactPeer(const PeerStateEnv& env, Job job, uint16_t local, uint16_t peer, OsdConsistencyState* state) {
  const uint32_t node_id = env.view->osd_map != nullptr ? env.view->osd_map->GetNodeByOsd(peer) : 0;
  if (node_id == 0) {
    ZLOG_WARN(LogTopic::States, "Failed to find node mapping for osd. osd_id={}", peer);
    return false;
  }
  std::shared_ptr<Node> node = env.ref_node ? env.ref_node(node_id) : nullptr;
  if (!node) {
    ZLOG_WARN(LogTopic::States, "Failed to ref oss node. node_id={}, osd_id={}", node_id,
              job == Job::Mirror ? local : peer);
    return false;
  }
  if (!env.osd_up || !env.osd_up(peer)) return false;
  std::vector<OsdConsistencyState> states;
  if (!env.ask || !env.ask(node, peer, &states)) {
    if (job == Job::Mirror) {
      const uint16_t group = env.view->mirror_map != nullptr ? env.view->mirror_map->group_id(local) : 0;
      ZLOG_WARN(LogTopic::States, "Comm with oss failed. node_id={}, group_id={}", node_id, group);
    } else {
      ZLOG_WARN(LogTopic::States, "Comm with oss failed. node_id={}, peer_osd_id={}", node_id, peer);
    }
    return false;
  }
  *state = states.empty() ? OsdConsistencyState_Warning : states.front();
  return true;
}

}  // namespace

void PeerStateRequests::RunMirror(const PeerStateEnv& env) {
  ZLOG_DBG(LogTopic::States, "Requesting osd group states");
  if (env.view == nullptr || env.view->mirror_map == nullptr || !env.local_osds) return;
  for (uint16_t local : env.local_osds()) {
    bool is_master = false;
    const uint16_t peer = env.view->mirror_map->peer_osd_id(local, &is_master);
    if (peer == 0) continue;
    OsdConsistencyState s = OsdConsistencyState_Warning;
    if (!ContactPeer(env, Job::Mirror, local, peer, &s)) continue;
    int needs_resync = 0;
    if (!env.mirror_needs_resync || !env.mirror_needs_resync(local, &needs_resync)) continue;
    // A pair marked for resync (acknowledged or not) must not look fresh
    // to the mgr's choice of a new master.
    if (s == OsdConsistencyState_Clean && (needs_resync & 2) == 0 && env.write_last_ping)
      env.write_last_ping(local);
  }
}

void PeerStateRequests::RunEC(const PeerStateEnv& env) {
  ZLOG_DBG(LogTopic::States, "Requesting ec osd group states");
  if (env.view == nullptr || env.view->ec_map == nullptr || !env.local_osds) return;
  for (uint16_t local : env.local_osds()) {
    const std::vector<uint16_t> members = env.view->ec_map->GetECGroupOsdIDs(local);
    for (size_t i = 0; i < members.size(); i++) {
      const uint16_t peer = members[i];
      ZLOG_CTX(LogTopic::Ec, "index={} peer_osd_id={} local_osd_id={}", i, peer, local);
      if (peer == local) continue;
      OsdConsistencyState s = OsdConsistencyState_Warning;
      if (!ContactPeer(env, Job::EC, local, peer, &s)) continue;
      uint32_t combined = s;
      // The needs-resync text names the peer by its osd id, not by its
      // position in the group. Without the store's answer nothing is known
      // about the mark, and nothing is written.
      if (!env.ec_needs_resync) continue;
      int needs_resync = 0;
      if (env.ec_needs_resync(local, peer, &needs_resync))
        combined |= static_cast<uint32_t>(needs_resync) & 2u;
      else
        ZLOG_LIMITED(LogTopic::General, LogWarn, "Invalid osd={}", local);
      if (combined == 0 && env.write_ec_last_ping) env.write_ec_last_ping(local, peer);
    }
  }
}

namespace {

void RunAndRequeue(void (*job)(), void (*run)(const PeerStateEnv&), const char* name) {
  const PeerStateEnv* env = PeerStateEnv::Current();
  if (env == nullptr) return;
  // One bad run must neither stop the timer thread nor end the job.
  try {
    run(*env);
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::States, "Peer state request run failed. job={} err={}", name, e.what());
  }
  if (env->requeue) env->requeue(job, PeerStateRequests::kPeriodMs);
}

}  // namespace

void CoreSync::requestMirrorOsdStates() {
  RunAndRequeue(&CoreSync::requestMirrorOsdStates, &PeerStateRequests::RunMirror, "mirror");
}

void CoreSync::RequestECOsdStates() {
  RunAndRequeue(&CoreSync::RequestECOsdStates, &PeerStateRequests::RunEC, "ec");
}
