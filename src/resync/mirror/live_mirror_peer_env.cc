#include "resync/mirror/live_mirror_peer_env.h"

#include <string>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/oss_gate.h"
#include "resync/mirror/mirror_peer_env.h"
#include "resync/mirror/mirror_resyncer.h"
#include "storage/chunk/session.h"
#include "storage/chunk/session_store.h"
#include "storage/osd/osd_store.h"

std::shared_ptr<MirrorPeerEnv> MakeLiveMirrorPeerEnv(const LiveMirrorPeerParts& parts) {
  auto env = std::make_shared<MirrorPeerEnv>();
  OssGate* gate = parts.oss_gate;
  MirrorMapper* mirrors = parts.mirrors;
  ECMapper* ecs = parts.ecs;
  // The master of the osd's group, on another osd; 0 when there is none or
  // the osd is the master itself.
  env->from_group_master = [gate, mirrors, ecs](const NetMessage::RespCtx& ctx, uint16_t osd, bool ec) {
    if (gate == nullptr) return false;
    uint16_t master = 0;
    if (!ec) {
      bool is_master = false;
      const uint16_t peer = mirrors != nullptr ? mirrors->peer_osd_id(osd, &is_master) : 0;
      if (peer != 0 && !is_master) master = peer;
    } else if (ecs != nullptr) {
      ECState state = ECState_None;
      ECGroup g;
      const uint16_t group = ecs->GetECGroupID(osd, &state);
      if (group != 0 && ecs->GetGroup(group, &g) && g.master != osd) master = g.master;
    }
    return master != 0 && gate->IsFromOss(ctx) && gate->IsFromNodeOfOsd(ctx, master);
  };
  const std::unique_ptr<MgrGate>* mgr_gate = parts.mgr_gate;
  env->from_oss_or_mgr = [mgr_gate, gate](const NetMessage::RespCtx& ctx) {
    const bool from_mgr = mgr_gate != nullptr && *mgr_gate && (*mgr_gate)->IsFromMgr(ctx);
    return from_mgr || (gate != nullptr && gate->IsFromOss(ctx));
  };
  if (OsdStore* store = parts.store) {
    env->osd_path = [store](uint16_t osd, std::string* path) { return store->GetPath(osd, path); };
    env->increase_epoch = [store](uint16_t osd) { return store->increaseOsdEpoch(osd); };
    env->new_osd_check_open = [store](uint16_t osd) { return store->NewOsdCheckOpen(osd); };
  }
  if (SessionStore* sessions = parts.sessions) {
    env->close_session_files = [sessions](uint16_t osd, uint32_t type) {
      std::vector<uint32_t> ids;
      sessions->GetAllSessionID(&ids);
      for (uint32_t id : ids) {
        Session* s = sessions->RefSession(id, false);
        if (s == nullptr) continue;
        s->files.RemoveMatchedFiles(osd, type);
        sessions->UnrefSession(s);
      }
    };
  }
  const std::unique_ptr<MirrorResyncer>* resyncer = parts.resyncer;
  env->job_stats = [resyncer](uint16_t osd, OssResyncJobStats* out) {
    MirrorResyncer* r = resyncer != nullptr ? resyncer->get() : nullptr;
    return r != nullptr && r->GetJobStats(osd, out);
  };
  return env;
}
