#include "resync/last_ping/live_last_ping.h"

#include <memory>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/oss_gate.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "resync/ec/ec_resync_job.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/last_ping/last_ping_msg_ex.h"
#include "resync/mirror/mirror_resyncer.h"

std::shared_ptr<LastPingEnv> MakeLiveLastPingEnv(const LiveLastPingParts& parts) {
  const OssGate* gate = parts.oss_gate;
  const MgrGate* mgr_gate = parts.mgr_gate;
  MirrorMapper* mirror = parts.mirrors;
  ECMapper* ec = parts.ecs;
  auto from_node_of = [gate](const NetMessage::RespCtx& ctx, uint16_t osd) {
    return gate != nullptr && gate->IsFromNodeOfOsd(ctx, osd);
  };
  auto env = std::make_shared<LastPingEnv>();
  env->store = parts.store;
  env->from_mgr_or_oss = [mgr_gate, gate](const NetMessage::RespCtx& ctx) {
    return (mgr_gate != nullptr && mgr_gate->IsFromMgr(ctx)) || (gate != nullptr && gate->IsFromOss(ctx));
  };
  env->from_mirror_partner = [mirror, from_node_of](const NetMessage::RespCtx& ctx, uint16_t osd) {
    bool is_master = false;
    const uint16_t peer = mirror != nullptr ? mirror->peer_osd_id(osd, &is_master) : 0;
    return peer != 0 && peer != osd && from_node_of(ctx, peer);
  };
  env->from_ec_member = [ec, from_node_of](const NetMessage::RespCtx& ctx, uint16_t osd) {
    if (ec == nullptr) return false;
    ECState state = ECState_None;
    const uint16_t group = ec->GetECGroupID(osd, &state);
    ECGroup g;
    if (group == 0 || !ec->GetGroup(group, &g)) return false;
    // The master's own node counts too: an erasure-coded write that meets a
    // disk error on the master's osd asks its own node for the override.
    for (uint16_t member : g.osds)
      if (member != 0 && from_node_of(ctx, member)) return true;
    return false;
  };
  env->from_node_of = from_node_of;
  const std::unique_ptr<MirrorResyncer>* mirror_jobs = parts.mirror_resyncer;
  const std::unique_ptr<ECResyncer>* ec_jobs = parts.ec_resyncer;
  env->abort_mirror_job = [mirror_jobs](uint16_t osd) {
    MirrorResyncer* r = mirror_jobs != nullptr ? mirror_jobs->get() : nullptr;
    return r != nullptr && r->AbortJob(osd);
  };
  env->ec_job = [ec_jobs](uint16_t local, uint16_t peer, bool* running, int64_t* since) {
    ECResyncer* r = ec_jobs != nullptr ? ec_jobs->get() : nullptr;
    OssECResyncJobStats st;
    if (r == nullptr || !r->GetJobStats(local, peer, &st)) return false;
    *running = st.status == RESYNC_JOB_RUNNING;
    *since = st.resync_start_ts;
    return true;
  };
  env->abort_ec_job = [ec_jobs](uint16_t local, uint16_t peer) {
    if (ECResyncer* r = ec_jobs != nullptr ? ec_jobs->get() : nullptr)
      (void)r->AbortJob(local, peer);  // no job is no error
  };
  OsdMapper* osds = parts.osds;
  NodeStoreServers* oss = parts.oss;
  env->peer_node = [osds, oss](uint16_t peer, unsigned feature, bool* has_feature) -> uint32_t {
    const uint32_t node_id = osds != nullptr ? osds->GetNodeByOsd(peer) : 0;
    std::shared_ptr<Node> node = node_id != 0 && oss != nullptr ? oss->RefNode(node_id) : nullptr;
    if (!node) return 0;
    *has_feature = node->HasFeature(feature);
    return node_id;
  };
  return env;
}
