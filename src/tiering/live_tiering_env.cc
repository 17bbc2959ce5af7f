#include "tiering/live_tiering_env.h"

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "common/logger.h"
#include "common/thread.h"
#include "storage/chunk/synced_storage_paths.h"
#include "storage/osd/osd_store.h"

namespace tiering {

TieringEnv MakeLiveTieringEnv(OsdStore* store, const LiveTieringParts& parts) {
  TieringEnv env;
  env.osd_path = [store](uint16_t osd, std::string* out) { return store != nullptr && store->GetPath(osd, out); };
  env.osd_kv = [store](uint16_t osd) -> std::shared_ptr<LocalKV> {
    return store != nullptr ? store->FindOsdKV(osd) : nullptr;
  };
  // The full flag as erasure-coded groups see it: a fetch into a full
  // master fails.
  env.osd_full = [store](uint16_t osd) { return store != nullptr && store->CheckOsdFull(osd, true); };
  ECMapper* ec = parts.ec_map;
  env.ec_group_of = [ec](uint16_t osd, bool* is_master) -> uint16_t {
    if (ec == nullptr) {
      *is_master = false;
      return 0;
    }
    return ec->group_id(osd, is_master);
  };
  env.ec_group = [ec](uint16_t id, TierECGroup* out) {
    ECGroup g;
    if (ec == nullptr || !ec->GetGroup(id, &g)) return false;
    out->k = g.k;
    out->m = g.m;
    out->master = g.master;
    out->osds = g.osds;
    return true;
  };
  env.io_control = [controls = parts.io_controls](uint16_t osd) -> TieringIOControl* {
    if (controls == nullptr) return nullptr;
    auto it = controls->find(osd);
    return it == controls->end() ? nullptr : it->second.get();
  };
  SyncedStoragePaths* paths = parts.paths;
  env.lock_path = [paths](const std::string& eid, uint16_t osd) -> int64_t {
    return paths != nullptr ? paths->lockPath(eid, osd, true) : 0;
  };
  env.unlock_path = [paths](const std::string& eid, uint16_t osd) {
    if (paths != nullptr) paths->unlockPath(eid, osd);
  };
  env.route.is_ec_master = [ec](uint16_t osd) {
    return ec != nullptr && ec->GetECState(osd, static_cast<uint16_t*>(nullptr)) == ECState_Master;
  };
  OsdStateStore* states = parts.osd_states;
  env.route.is_up_clean = [states](uint16_t osd) { return states != nullptr && states->IsStateUpClean(osd); };
  env.route.mds_mirror_role = [meta = parts.meta_mirror_map](uint16_t mds) {
    return meta != nullptr ? static_cast<int>(meta->peer_state(mds)) : 0;
  };
  // A fetched block's shares: members up and clean count, those down or in
  // warning get nothing.
  env.member_state = [states](uint16_t osd) {
    CombinedOsdState st;
    if (states == nullptr || !states->GetState(osd, st)) return -1;
    if (st.reachState == OsdReachState_Up && st.consistencyState == OsdConsistencyState_Clean) return 0;
    if (st.reachState == OsdReachState_Down || st.consistencyState == OsdConsistencyState_Warning) return 1;
    return 2;
  };
  // A worker asked to stop does not wait for a block another one fills.
  env.thread_stopping = [] {
    Thread* t = Thread::CurrentThread();
    return t != nullptr && t->IsTerminating();
  };
  return env;
}

void BindLiveTieringIO(TieringEnv& env, s3::S3Store* s3, s3::AwsS3ClientPool* pool, OsdStore* store,
                       uint32_t workers, std::map<uint16_t, std::unique_ptr<TieringIOControl>>& controls) {
  env.route.store = s3;
  env.route.pool = pool;
  if (store == nullptr) return;
  for (uint16_t osd : store->LocalOsdIDs()) {
    auto ctl = std::make_unique<TieringIOControl>();
    ctl->SetFromWorkers(workers);
    ZLOG_DBG(LogTopic::S3, "Tiering io control osd={} io_limit={} get_limit={}", osd, ctl->io_limit,
             ctl->get_limit);
    controls[osd] = std::move(ctl);
  }
}

}  // namespace tiering
