// The App's part of the tiered chunks: the process-wide chunk cache and,
// once the osds are registered and the S3 client pools exist, the S3 store,
// the pool and one fetch budget per local osd.
#include "app/app_tiering.h"

#include "app/app.h"
#include "app/test_intervals.h"
#include "cluster/sync/core_sync.h"
#include "common/config/config.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "storage/osd/osd_store.h"
#include "tiering/live_tiering_env.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/s3_bucket_group_ping.h"
#include "tiering/tier_share_pusher.h"
#include "tiering/tiering_cmd_handlers.h"

std::unique_ptr<tiering::LocalChunkCache> MakeLocalChunkCache(App& app, const TieringIOControls* io_controls) {
  tiering::LiveTieringParts parts;
  parts.ec_map = app.ec_mapper();
  parts.osd_states = app.osd_state_store();
  parts.meta_mirror_map = app.meta_mirror_mapper();
  parts.paths = app.synced_storage_paths();
  parts.io_controls = io_controls;
  OsdStore* store = app.osd_store();
  tiering::TieringEnv env = tiering::MakeLiveTieringEnv(store, parts);
  // A fetched block's shares go to the members over the storage servers'
  // connections.
  App* a = &app;
  env.push_shares = [a, store](const tiering::SharePushJob& job) {
    TierSharePushEnv push;
    push.node_of_osd = [a](uint16_t osd, ZarnErr* err) { return a->RefOssNodeOfOsd(osd, err); };
    push.conn_err = [store](uint16_t master, uint16_t member, bool failed) {
      return store != nullptr ? store->UpdateECConnErrToMirror(master, member, failed) : uint16_t{0};
    };
    push.set_needs_resync = [store](uint16_t master, uint16_t member) {
      return store != nullptr && store->SetECNeedsResync(master, member);
    };
    return PushTierShares(push, job);
  };
  return std::make_unique<tiering::LocalChunkCache>(std::move(env));
}

void BindTieringCmdsToApp(App& app, tiering::TieringCmdEnv* env) {
  App* a = &app;
  env->from_mgr = [a](const NetMessage::RespCtx& ctx) { return a->IsFromMgr(ctx); };
  env->refresh_s3_info = [a] {
    if (CoreSync* cs = a->core_sync()) cs->refresh_s3_info_.store(1);
  };
}

void App::initTieringIO() {
  // The bucket ping: one pass a minute (shorter in process tests).
  uint32_t ping_ms = TestIntervals::FromEnv().s3ping_ms;
  s3_ping_ = std::make_unique<tiering::S3BucketGroupPing>(s3ping_queue_.get(), s3_store(), ping_s3_clients(),
                                                          std::chrono::milliseconds(ping_ms ? ping_ms : 60000));
  // The effective worker count: the configuration fills it when the
  // setting is 0, so the budget is never 0 on a daemon with workers.
  if (local_chunks_)
    tiering::BindLiveTieringIO(local_chunks_->mutable_env(), s3_store(), tiering_s3_clients(), osd_store(),
                               config_->nr_workers.Val(), tiering_io_controls_);
}

tiering::LocalChunkCache* App::local_chunks() { return local_chunks_.get(); }
