// The environment of the resync handlers on the receiving osd's host: the
// sender rules over the maps and the gates, and the osd store's paths,
// epochs and session files. Installed with the consistency-state handlers'
// environment and taken back with it; main thread.
#include "app/app.h"
#include "app/app_context.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/oss_gate.h"
#include "resync/mirror/mirror_peer_env.h"
#include "resync/mirror/mirror_resyncer.h"
#include "storage/chunk/session.h"
#include "storage/chunk/session_store.h"
#include "storage/osd/osd_store.h"

void App::initMirrorPeerEnv() {
  if (mirror_peer_env_) return;
  auto env = std::make_shared<MirrorPeerEnv>();
  OssGate* gate = oss_gate_.get();
  MirrorMapper* mirrors = mirror_mapper();
  ECMapper* ecs = ec_mapper();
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
  env->from_oss_or_mgr = [this, gate](const NetMessage::RespCtx& ctx) {
    return IsFromMgr(ctx) || (gate != nullptr && gate->IsFromOss(ctx));
  };
  OsdStore* store = osd_store_.get();
  if (store != nullptr) {
    env->osd_path = [store](uint16_t osd, std::string* path) { return store->GetPath(osd, path); };
    env->increase_epoch = [store](uint16_t osd) { return store->increaseOsdEpoch(osd); };
  }
  SessionStore* sessions = session_store();
  if (sessions != nullptr) {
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
  // The mirror resync manager is built later (initModules): found per call.
  env->job_stats = [this](uint16_t osd, OssResyncJobStats* out) {
    MirrorResyncer* r = mirror_resyncer();
    return r != nullptr && r->GetJobStats(osd, out);
  };
  mirror_peer_env_ = env;
  context_->Lend(env.get());
}

void App::clearMirrorPeerEnv() { context_->Withdraw(mirror_peer_env_.get()); }
