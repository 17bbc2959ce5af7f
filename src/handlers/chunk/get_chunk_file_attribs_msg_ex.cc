#include "handlers/chunk/get_chunk_file_attribs_msg_ex.h"

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "handlers/chunk/msg_helpers.h"
#include "handlers/chunk/storage_tk_ex.h"
#include "net/sock/socket.h"
#include "storage/chunk/synced_storage_paths.h"
#include "tiering/local_chunk.h"

namespace {

MaintSpec MakeSpec() {
  MaintSpec s;
  s.mirror_bit = GetChunkFileAttribsMsg::kMirror;
  s.forwarded_bit = GetChunkFileAttribsMsg::kForwarded;
  s.standby_bit = GetChunkFileAttribsMsg::kStandby;
  s.ec_bit = GetChunkFileAttribsMsg::kEC;
  s.answer_op = GetChunkFileAttribsRespMsg::kOpcode;
  s.kind = StorageOpCounter_ChunkSize;
  s.count_forwarded = true;
  s.switch_check = false;
  s.mirror_invalid = {LogWarn, "Invalid mirror group ID. osd_id={}"};
  s.mirror_unknown_goes_on = true;
  s.standby_invalid = {LogWarn, "Invalid standby group ID. osd_id={}"};
  s.ec_invalid = {LogWarn, "Invalid group={} local={} calc_local={} slave={} eid={}"};
  // Only an I/O error turns the osd; it answers the control answer on both
  // sides. A read-only file system is answered in the response.
  s.disk_error_text = "Handling disk error.";
  s.disk_rule_readonly = false;
  s.disk_answer_every_side = true;
  s.standby_notdir_text = "Primer is switching over.";
  return s;
}

const MaintSpec kSpec = MakeSpec();

}  // namespace

std::string GetChunkFileAttribsMsg::ToStr() const {
  return fmt::format("eid={} peid={} osd={}", eid, path_info.parentEntryId, osd);
}

ZarnErr GetChunkFileAttribsMsgEx::ValidateRequest() { return StorageTk::ValidateChunkIds(path_info, eid); }

ZarnErr GetChunkFileAttribsMsgEx::LocalWork(MaintFrame& f) {
  ChunkHandlerEnv& env = f.env();
  if ((header.featureFlags & kTiered) != 0) {
    // The tiered stat takes the path lock itself.
    std::shared_ptr<tiering::LocalChunk> lc = env.LocalChunkOf(f.local_osd(), eid);
    // A daemon without a tiered-chunk cache holds no tiered chunk locally.
    const int v = lc ? lc->InitMeta(&path_info, osd, 0, -1) : ENOENT;
    if (v == ENOENT) {
      ZLOG_DBG(LogTopic::General, "No such local chunk osd_id={} eid={}, chunk maybe on S3", osd, eid);
      return ZarnErr_OK;
    }
    if (v != 0) {
      const ZarnErr r = SysErrToZarnErr(v);
      ZLOG_LIMITED(LogTopic::General, LogWarn, "Failed to init meta osd_id={} eid={}, err={}", osd, eid, v);
      return r;
    }
    tiering::ChunkStatAttrs a;
    int64_t scratch = 0;
    const ZarnErr r = lc->Stat(a, scratch, chunk_size);
    if (r != ZarnErr_OK) {
      ZLOG_LIMITED(LogTopic::General, LogErr, "Failed to stat file. chunk_path={}, err={}， bucket_info={}",
                   StorageTk::GetFileChunkPath(&path_info, eid), r, bucket.ToStr());
      return r;
    }
    attribs_ = a.ToDynAttribs();
    return ZarnErr_OK;
  }
  if (env.paths == nullptr) return ZarnErr_InternalError;
  std::string path = StorageTk::GetFileChunkPath(&path_info, eid);
  int64_t version = env.paths->lockPath(eid, f.local_osd(), true);
  struct stat st;
  ZarnErr r = StorageTkEx::GetDynAttribs(f.dir_fd(), path, st, nullptr, f.ec());
  env.paths->unlockPath(eid, f.local_osd());
  attribs_.FromStat(st);
  attribs_.storage_version = version;
  return r;
}

void GetChunkFileAttribsMsgEx::SendResponse(RespCtx& ctx, ZarnErr r) {
  GetChunkFileAttribsRespMsg resp;
  resp.header.featureFlags = (header.featureFlags & kNanoseconds) ? GetChunkFileAttribsRespMsg::kNanoseconds : 0;
  resp.attribs = attribs_;
  resp.result = static_cast<uint32_t>(r);
  ctx.SendResponse(resp);
}

void GetChunkFileAttribsMsgEx::AfterAnswer(ZarnErr r) {
  if (r == ZarnErr_OK || frame_ == nullptr) return;
  Socket* s = CtxSocket(frame_->ctx());
  ZLOG_LIMITED(LogTopic::IoWarn, LogWarn, "IOWARN \"GetChunkFileAttr err={} msg=[{}] from={}\"", r, ToStr(),
               s != nullptr ? s->ToStr() : frame_->peer());
}

bool GetChunkFileAttribsMsgEx::Process(RespCtx& ctx) {
  ChunkHandlerEnv* env = ChunkHandlerEnv::Current();
  if (env == nullptr) return false;
  if (LogEnabled(LogTopic::General, LogCtx))
    ZLOG_CTX(LogTopic::General, "Received stat msg={},from={}", ToStr(), PeerName(ctx));
  MaintFrame f(ctx, env, kSpec, *this);
  frame_ = &f;
  if (f.ReadRoles() && f.Validate() && f.ResolveLocalOsd()) {
    // The standby gate comes before the directory step here.
    bool go_on = true;
    if (f.standby() && MsgHelperStandby::checkStandbyState(ctx, true, *env) != ZarnErr_OK) {
      f.set_answered();
      go_on = false;
    }
    if (go_on && f.OpenOsdDir()) f.set_result(LocalWork(f));
  }
  f.Finish();
  frame_ = nullptr;
  return true;
}
