#include "quota/get_project_quota_data_msg_ex.h"

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "storage/chunk/project_quota_tk.h"

namespace {

// Header, the prefix value, the result and the collection head.
constexpr uint64_t kAnswerOverhead = 40 + 4 + 4 + 8;
constexpr uint64_t kRecordSize = 5 * 8;

}  // namespace

void GetProjectQuotaDataMsgEx::FetchAndMergeMirrorSlaveData(const QuotaQueryEnv& env, GetProjectQuotaDataMsg& msg,
                                                            std::list<ProjectQuotaRecord>& records) {
  std::unique_ptr<GetProjectQuotaDataRespMsg> resp;
  const uint16_t saved = msg.header.featureFlags;
  msg.header.featureFlags |= kSlave;
  ZarnErr err = env.ask_mirror_slave ? env.ask_mirror_slave(msg.id, msg, &resp) : ZarnErr_RpcSendFailed;
  msg.header.featureFlags = saved;
  if (err != ZarnErr_OK || !resp) {
    ZLOG_INFO(LogTopic::Quota, "Failed to comm with osd for get projquota. id={}", msg.id);
    return;
  }
  if (resp->result != 0) {
    ZLOG_WARN(LogTopic::Quota, "Failed to get project quota space used. id={}, err={}", msg.id,
              static_cast<ZarnErr>(resp->result));
    return;
  }
  auto s = resp->records.begin();
  for (auto l = records.begin(); l != records.end() && s != resp->records.end(); ++l, ++s) {
    if (l->used_count < s->used_count) {
      l->used_count = s->used_count;
      l->local_used = s->local_used;
      l->s3_used = s->s3_used;
      l->mixed_used = s->mixed_used;
    }
  }
}

int32_t GetProjectQuotaDataMsgEx::Answer(const QuotaQueryEnv& env, GetProjectQuotaDataMsg& msg,
                                         size_t max_records, std::list<ProjectQuotaRecord>* records) {
  const uint16_t bits = msg.header.featureFlags;
  uint16_t osd = 0;
  int multiplier = 1;
  bool merge = false;
  if (bits & kMirror) {
    osd = env.mirror_osd ? env.mirror_osd(msg.id, (bits & kSlave) != 0) : 0;
    merge = (bits & kSlave) == 0;
  } else if (bits & kStandby) {
    osd = env.standby_master ? env.standby_master(msg.id) : 0;
  } else if (bits & kEC) {
    osd = env.ec_master ? env.ec_master(msg.id) : 0;
    multiplier = msg.multiplier;
  } else {
    osd = msg.id;
  }
  std::list<ProjectQuotaDataUsed> used;
  const bool ok =
      ProjectQuotaTk::ListProjectQuotaInfo(env.device_of, osd, msg.project_ids.get(), used, multiplier);
  for (const ProjectQuotaDataUsed& u : used) records->emplace_back(u);
  if (!ok) {
    ZLOG_WARN(LogTopic::Quota, "Failed to get project quota space used. osd_id={}", osd);
    return ZarnErr_InternalError;
  }
  for (ProjectQuotaRecord& r : *records) {
    r.used_count += r.local_used;
    ZLOG_DBG(LogTopic::Quota,
             "Dump project quota data space used in local. osd_id={}, project_id={}, used_count={}, "
             "local_used={}, s3_used={}, mixed_used={}",
             osd, r.project_id, r.used_count, r.local_used, r.s3_used, r.mixed_used);
  }
  if (merge) FetchAndMergeMirrorSlaveData(env, msg, *records);
  if (records->size() > max_records) {
    ZLOG_WARN(LogTopic::Quota, "Project quota answer cut to the send buffer. records={}, sent={}",
              records->size(), max_records);
    records->resize(max_records);
    return ZarnErr_InternalError;
  }
  return ZarnErr_OK;
}

bool GetProjectQuotaDataMsgEx::Process(RespCtx& ctx) {
  ZLOG_DBG(LogTopic::Quota, "Received a get projquota data msg. from={}", ctx.peer_name());
  GetProjectQuotaDataRespMsg answer;
  answer.header.featureFlags = GetProjectQuotaDataRespMsg::kLocalFigures;
  const uint16_t bits = header.featureFlags;
  const QuotaQueryEnv* env = QuotaQueryEnv::Current();
  bool admitted = false;
  if (env != nullptr) {
    if ((bits & kMirror) && (bits & kSlave)) {
      // Only the group's master asks for the slave's figures.
      const uint16_t master = env->mirror_osd ? env->mirror_osd(id, false) : 0;
      admitted = master != 0 && env->from_node_of_osd && env->from_node_of_osd(ctx, master);
    } else {
      admitted = env->from_mgr && env->from_mgr(ctx);
    }
  }
  if (!admitted) {
    ZLOG_LIMITED(LogTopic::Quota, LogWarn, "Refused project quota request. from={}, id={}, feature_flags={:#x}",
                 ctx.peer_name(), id, bits);
    answer.result = ZarnErr_PermissionDenied;
    ctx.SendResponse(answer);
    return true;
  }
  const uint64_t room = ctx.send_buf_size > kAnswerOverhead ? ctx.send_buf_size - kAnswerOverhead : 0;
  answer.result = Answer(*env, *this, room / kRecordSize, &answer.records);
  ctx.SendResponse(answer);
  return true;
}
