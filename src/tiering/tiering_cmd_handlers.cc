#include "tiering/tiering_cmd_handlers.h"

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "common/chunk_path.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "storage/osd/osd_store.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/tiering_check_clean_msgs.h"

namespace tiering {

namespace {

// Each accepted notice costs one download from the master mgr: only a mgr
// may ask.
class RefreshS3InfoMsgEx : public RefreshS3InfoMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_DBG(LogTopic::S3, "Received a RefreshS3InfoMsg. from={}", ctx.peer_name());
    TieringCmdEnv* env = TieringCmdEnv::Current();
    if (env == nullptr || !env->from_mgr(ctx)) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn, "Refused RefreshS3InfoMsg from a peer that is no mgr. from={}",
                   ctx.peer_name());
      return true;
    }
    env->refresh_s3_info();
    AcknowledgeIfRequested(ctx);
    return true;
  }
};

class TieringCheckCleanMsgEx : public TieringCheckCleanMsg {
 public:
  bool Process(RespCtx& ctx) override {
    TieringCmdEnv* env = TieringCmdEnv::Current();
    uint16_t local = 0;
    ECGroup g;
    if (env != nullptr && env->ec_map != nullptr && env->ec_map->GetGroup(group, &g)) local = g.master;
    if (op != kOpCheck) ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Assert", "Unexpected condition {}", "");
    ZLOG_DBG(LogTopic::S3, "Start tiering op={} eid={} local={} mds={} tiering_id={}",
             op == kOpCheck ? "CHECK" : "ERR", eid, local, mds, tiering_id);
    auto answer = [&](int32_t result, bool clean) {
      ctx.SendResponse(TieringCheckCleanRespMsg(result, clean));
      return true;
    };
    if (env == nullptr || !CheckLocalOsdValid(*env, local)) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn, "PreCheck failed. local_osd_id={}", local);
      return answer(ZarnErr_InvalidArgument, false);
    }
    if (op != kOpCheck) {
      ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Assert", "Unexpected condition {}", "");
      return answer(ZarnErr_InvalidArgument, false);
    }
    // The ids become the record key and the cache path.
    if (StorageTk::ValidateChunkIds(path_info, eid) != ZarnErr_OK) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn,
                   "Refused tiering check of an invalid chunk id. eid={} "
                   "local_osd_id={}",
                   eid, local);
      return answer(ZarnErr_InvalidArgument, false);
    }
    if (buckets.default_bucket_id == 0) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn, "No tiering or bucketlink specified s3key={}", eid);
      return answer(22, false);
    }
    if (env->chunks == nullptr) return answer(ZarnErr_InvalidArgument, false);
    std::shared_ptr<LocalChunk> chunk = env->chunks->Get(local, eid);
    auto [r, clean] = chunk->CheckClean(path_info, buckets, group);
    return answer(r, clean);
  }

 private:
  static bool CheckLocalOsdValid(const TieringCmdEnv& env, uint16_t local) {
    bool is_local = false;
    if (env.osds != nullptr)
      for (uint16_t o : env.osds->LocalOsdIDs()) is_local = is_local || o == local;
    if (!is_local) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn, "Osd is not local. local_osd_id={}", local);
      return false;
    }
    if (env.ec_map == nullptr ||
        env.ec_map->GetECState(local, static_cast<uint16_t*>(nullptr)) != ECState_Master) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn, "Local is not master. local_osd_id={}", local);
      return false;
    }
    if (env.osd_states == nullptr || !env.osd_states->IsStateUpClean(local)) {
      ZLOG_LIMITED(LogTopic::S3, LogWarn, "Local is in bad state. local_osd_id={}", local);
      return false;
    }
    return true;
  }
};

}  // namespace

TieringCmdEnv* TieringCmdEnv::Current() {
  return ProcessRegistry::Get().tiering_cmds.load(std::memory_order_acquire);
}

void RegisterTieringCmdHandlers(NetMessageFactory& f) {
  f.RegisterResponse(TieringCheckCleanRespMsg::kOpcode, &MakeNetMessage<TieringCheckCleanRespMsg>);
  f.RegisterRequest(RefreshS3InfoMsg::kOpcode, &MakeNetMessage<RefreshS3InfoMsgEx>);
  f.RegisterRequest(TieringCheckCleanMsg::kOpcode, &MakeNetMessage<TieringCheckCleanMsgEx>);
}

}  // namespace tiering
