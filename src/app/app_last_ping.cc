// The environment of the last-ping handlers (1143, 9105, 2095, 2199): the
// senders by the gates and the maps, the resync jobs an override aborts.
#include <memory>

#include "app/app.h"
#include "app/app_osd_state.h"
#include "app/last_ping_msg_ex.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/oss_gate.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "resync/ec/ec_resync_job.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/mirror/mirror_resyncer.h"

std::shared_ptr<LastPingEnv> MakeLiveLastPingEnv(App& app, const OssGate* gate) {
  App* a = &app;
  const OsdStateMaps maps = OsdStateMapsOf(app);
  MirrorMapper* mirror = maps.mirror;
  ECMapper* ec = maps.ec;
  auto from_node_of = [gate](const NetMessage::RespCtx& ctx, uint16_t osd) {
    return gate != nullptr && gate->IsFromNodeOfOsd(ctx, osd);
  };
  auto env = std::make_shared<LastPingEnv>();
  env->store = app.osd_store();
  env->from_mgr_or_oss = [a, gate](const NetMessage::RespCtx& ctx) {
    return a->IsFromMgr(ctx) || (gate != nullptr && gate->IsFromOss(ctx));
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
  env->abort_mirror_job = [a](uint16_t osd) {
    MirrorResyncer* r = a->mirror_resyncer();
    return r != nullptr && r->AbortJob(osd);
  };
  env->ec_job = [a](uint16_t local, uint16_t peer, bool* running, int64_t* since) {
    ECResyncer* r = a->ec_resyncer();
    OssECResyncJobStats st;
    if (r == nullptr || !r->GetJobStats(local, peer, &st)) return false;
    *running = st.status == RESYNC_JOB_RUNNING;
    *since = st.resync_start_ts;
    return true;
  };
  env->abort_ec_job = [a](uint16_t local, uint16_t peer) {
    if (ECResyncer* r = a->ec_resyncer()) (void)r->AbortJob(local, peer);  // no job is no error
  };
  env->peer_node = [maps](uint16_t peer, unsigned feature, bool* has_feature) -> uint32_t {
    const uint32_t node_id = maps.osds != nullptr ? maps.osds->GetNodeByOsd(peer) : 0;
    std::shared_ptr<Node> node = node_id != 0 && maps.oss != nullptr ? maps.oss->RefNode(node_id) : nullptr;
    if (!node) return 0;
    *has_feature = node->HasFeature(feature);
    return node_id;
  };
  return env;
}
