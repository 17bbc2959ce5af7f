// The tiering commands: the mgr's S3 refresh notice (RefreshS3InfoMsg 1147,
// over UDP) and the tiering clean check (TieringCheckCleanMsg 2137), entered
// in the daemon's factory with the other served classes.
#include <atomic>

#include "app/app.h"
#include "app/served_handlers.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/sync/core_sync.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "storage/osd/osd_store.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/tiering_check_clean_msgs.h"

namespace {

// The one App of the process while its chunk cache exists; until then both
// commands are refused.
std::atomic<App*> g_tier_app{nullptr};

// Each accepted notice costs one download from the master mgr: only a mgr
// may ask.
class RefreshS3InfoMsgEx : public RefreshS3InfoMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_DBG(LogTopic::S3, "Received a RefreshS3InfoMsg. from={}", ctx.peer_name());
    App* app = g_tier_app.load();
    if (app == nullptr || !app->IsFromMgr(ctx)) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn, "Refused RefreshS3InfoMsg from a peer that is no mgr. from={}",
                   ctx.peer_name());
      return true;
    }
    if (CoreSync* cs = app->core_sync()) cs->refresh_s3_info_.store(1);
    AcknowledgeIfRequested(ctx);
    return true;
  }
};

class TieringCheckCleanMsgEx : public TieringCheckCleanMsg {
 public:
  bool Process(RespCtx& ctx) override {
    App* app = g_tier_app.load();
    uint16_t local = 0;
    ECGroup g;
    if (app != nullptr && app->ec_mapper() != nullptr && app->ec_mapper()->GetGroup(group, &g)) local = g.master;
    if (op != kOpCheck) ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Assert", "Unexpected condition {}", "");
    ZLOG_DBG(LogTopic::S3, "Start tiering op={} eid={} local={} mds={} tiering_id={}",
             op == kOpCheck ? "CHECK" : "ERR", eid, local, mds, tiering_id);
    auto answer = [&](int32_t result, bool clean) {
      ctx.SendResponse(TieringCheckCleanRespMsg(result, clean));
      return true;
    };
    if (app == nullptr || !CheckLocalOsdValid(*app, local)) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn, "PreCheck failed. local_osd_id={}", local);
      return answer(ZarnErr_InvalidArgument, false);
    }
    if (op != kOpCheck) {
      ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Assert", "Unexpected condition {}", "");
      return answer(ZarnErr_InvalidArgument, false);
    }
    // The ids become the record key and the cache path.
    if (StorageTk::ValidateChunkIds(path_info, eid) != ZarnErr_OK) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn, "Refused tiering check of an invalid chunk id. eid={} local_osd_id={}",
                   eid, local);
      return answer(ZarnErr_InvalidArgument, false);
    }
    if (buckets.default_bucket_id == 0) {
      ZLOG_WARN(LogTopic::S3, "No tiering or bucketlink specified s3key={}", eid);
      return answer(22, false);
    }
    tiering::LocalChunkCache* cache = app->local_chunks();
    if (cache == nullptr) return answer(ZarnErr_InvalidArgument, false);
    std::shared_ptr<tiering::LocalChunk> chunk = cache->Get(local, eid);
    auto [r, clean] = chunk->CheckClean(path_info, buckets, group);
    return answer(r, clean);
  }

 private:
  static bool CheckLocalOsdValid(App& app, uint16_t local) {
    OsdStore* store = app.osd_store();
    bool is_local = false;
    if (store != nullptr)
      for (uint16_t o : store->LocalOsdIDs()) is_local = is_local || o == local;
    if (!is_local) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn, "Osd is not local. local_osd_id={}", local);
      return false;
    }
    ECMapper* map = app.ec_mapper();
    if (map == nullptr || map->GetECState(local, static_cast<uint16_t*>(nullptr)) != ECState_Master) {
      ZLOG_WARN(LogTopic::S3, "Local is not master. local_osd_id={}", local);
      return false;
    }
    OsdStateStore* states = app.osd_state_store();
    if (states == nullptr || !states->IsStateUpClean(local)) {
      ZLOG_WARN(LogTopic::S3, "Local is in bad state. local_osd_id={}", local);
      return false;
    }
    return true;
  }
};

}  // namespace

void RegisterAppTieringHandlers(NetMessageFactory& f) {
  f.RegisterResponse(TieringCheckCleanRespMsg::kOpcode, &MakeNetMessage<TieringCheckCleanRespMsg>);
  f.RegisterRequest(RefreshS3InfoMsg::kOpcode, &MakeNetMessage<RefreshS3InfoMsgEx>);
  f.RegisterRequest(TieringCheckCleanMsg::kOpcode, &MakeNetMessage<TieringCheckCleanMsgEx>);
}

void SetTieringMessagesApp(App* app) { g_tier_app.store(app); }

void ClearTieringMessagesApp(App* app) { g_tier_app.compare_exchange_strong(app, nullptr); }
