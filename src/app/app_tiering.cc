// The App's part of the tiered chunks: the process-wide chunk cache (built
// with the data objects, before any session file needs it) and, once the
// osds are registered and the S3 client pools exist, the S3 store, the pool
// and one fetch budget per local osd.
#include "app/app.h"
#include "app/served_handlers.h"
#include "app/test_intervals.h"
#include "app/tier_share_pusher.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "common/config/config.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "common/thread.h"
#include "storage/chunk/synced_storage_paths.h"
#include "storage/osd/osd_store.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/s3_bucket_group_ping.h"

void App::initLocalChunkCache() {
  tiering::TieringEnv env;
  env.osd_path = [this](uint16_t osd, std::string* out) {
    OsdStore* store = osd_store();
    return store != nullptr && store->GetPath(osd, out);
  };
  env.osd_kv = [this](uint16_t osd) -> std::shared_ptr<LocalKV> {
    OsdStore* store = osd_store();
    return store ? store->FindOsdKV(osd) : nullptr;
  };
  env.ec_group_of = [this](uint16_t osd, bool* is_master) -> uint16_t {
    ECMapper* map = ec_mapper();
    if (map == nullptr) {
      *is_master = false;
      return 0;
    }
    return map->group_id(osd, is_master);
  };
  env.ec_group = [this](uint16_t id, tiering::TierECGroup* out) {
    ECMapper* map = ec_mapper();
    ECGroup g;
    if (map == nullptr || !map->GetGroup(id, &g)) return false;
    out->k = g.k;
    out->m = g.m;
    out->master = g.master;
    out->osds = g.osds;
    return true;
  };
  env.osd_full = [this](uint16_t osd) {
    OsdStore* store = osd_store();
    return store != nullptr && store->CheckOsdFull(osd, true);
  };
  env.io_control = [this](uint16_t osd) -> tiering::TieringIOControl* {
    auto it = tiering_io_controls_.find(osd);
    return it == tiering_io_controls_.end() ? nullptr : it->second.get();
  };
  env.lock_path = [this](const std::string& eid, uint16_t osd) -> int64_t {
    SyncedStoragePaths* paths = synced_storage_paths();
    return paths ? paths->lockPath(eid, osd, true) : 0;
  };
  env.unlock_path = [this](const std::string& eid, uint16_t osd) {
    if (SyncedStoragePaths* paths = synced_storage_paths()) paths->unlockPath(eid, osd);
  };
  env.route.is_ec_master = [this](uint16_t osd) {
    ECMapper* map = ec_mapper();
    return map != nullptr && map->GetECState(osd, static_cast<uint16_t*>(nullptr)) == ECState_Master;
  };
  env.route.is_up_clean = [this](uint16_t osd) {
    OsdStateStore* states = osd_state_store();
    return states != nullptr && states->IsStateUpClean(osd);
  };
  env.route.mds_mirror_role = [this](uint16_t mds) {
    MirrorMapper* map = meta_mirror_mapper();
    return map ? static_cast<int>(map->peer_state(mds)) : 0;
  };
  // A fetched block's shares: members up and clean count, those down or in
  // warning get nothing; the App pushes the others theirs.
  env.member_state = [this](uint16_t osd) {
    OsdStateStore* states = osd_state_store();
    CombinedOsdState st;
    if (states == nullptr || !states->GetState(osd, st)) return -1;
    if (st.reachState == OsdReachState_Up && st.consistencyState == OsdConsistencyState_Clean) return 0;
    if (st.reachState == OsdReachState_Down || st.consistencyState == OsdConsistencyState_Warning) return 1;
    return 2;
  };
  env.push_shares = [this](const tiering::SharePushJob& job) {
    TierSharePushEnv push;
    push.node_of_osd = [this](uint16_t osd, ZarnErr* err) { return RefOssNodeOfOsd(osd, err); };
    push.conn_err = [this](uint16_t master, uint16_t member, bool failed) {
      OsdStore* store = osd_store();
      return store != nullptr ? store->UpdateECConnErrToMirror(master, member, failed) : uint16_t{0};
    };
    push.set_needs_resync = [this](uint16_t master, uint16_t member) {
      OsdStore* store = osd_store();
      return store != nullptr && store->SetECNeedsResync(master, member);
    };
    return PushTierShares(push, job);
  };
  // A worker asked to stop does not wait for a block another one fills.
  env.thread_stopping = [] {
    Thread* t = Thread::CurrentThread();
    return t != nullptr && t->IsTerminating();
  };
  local_chunks_ = std::make_unique<tiering::LocalChunkCache>(std::move(env));
  SetTieringMessagesApp(this);
}

void App::initTieringIO() {
  // The bucket ping: one pass a minute (shorter in process tests).
  uint32_t ping_ms = TestIntervals::FromEnv().s3ping_ms;
  s3_ping_ = std::make_unique<tiering::S3BucketGroupPing>(s3ping_queue_.get(), s3_store(), ping_s3_clients(),
                                                          std::chrono::milliseconds(ping_ms ? ping_ms : 60000));
  if (!local_chunks_) return;
  tiering::TieringEnv& env = local_chunks_->mutable_env();
  env.route.store = s3_store();
  env.route.pool = tiering_s3_clients();
  // The effective worker count: the configuration fills it when the
  // setting is 0, so the budget is never 0 on a daemon with workers.
  const uint32_t workers = config_->nr_workers.Val();
  OsdStore* store = osd_store();
  if (store == nullptr) return;
  for (uint16_t osd : store->LocalOsdIDs()) {
    auto ctl = std::make_unique<tiering::TieringIOControl>();
    ctl->SetFromWorkers(workers);
    ZLOG_DBG(LogTopic::S3, "Tiering io control osd={} io_limit={} get_limit={}", osd, ctl->io_limit,
             ctl->get_limit);
    tiering_io_controls_[osd] = std::move(ctl);
  }
}

tiering::LocalChunkCache* App::local_chunks() { return local_chunks_.get(); }
