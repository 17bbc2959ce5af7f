#include "handlers/chunk/trunc_local_file_msg_ex.h"

#include <fcntl.h>
#include <unistd.h>

#include "cluster/maps/ec_group.h"
#include "cluster/maps/ec_mapper.h"
#include "common/chunk_path.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "handlers/chunk/maint_frame.h"
#include "net/message/special_resp_msg.h"
#include "storage/chunk/chunk_dir_ops.h"
#include "storage/chunk/session_env.h"
#include "storage/chunk/session_store.h"
#include "storage/osd/osd_consistency_state.h"

namespace {

MaintSpec MakeSpec() {
  using M = TruncLocalFileMsg;
  MaintSpec s;
  s.mirror_bit = M::kMirror;
  s.forwarded_bit = M::kForwarded;
  s.standby_bit = M::kStandby;
  s.ec_bit = M::kEC;
  s.answer_op = OpCodes::kTruncLocalFileResp;
  s.kind = StorageOpCounter_Trunc;
  s.takes_guard = true;
  s.disk_error_text = "Primer handling disk error";
  s.standby_notdir_text = "Primer is switching over";
  s.disk_rule_plain = true;
  s.disk_state = OsdConsistencyState_Warning;
  return s;
}

const MaintSpec kSpec = MakeSpec();

class TruncRoad : public MaintFrame::Handler {
 public:
  explicit TruncRoad(TruncLocalFileMsgEx& m, const DynamicFileAttribs& attribs, const int64_t& sum)
      : m_(m), attribs_(attribs), sum_(sum) {}
  NetMessage& Request() override { return m_; }
  uint16_t TargetId() const override { return m_.osd; }
  const std::string& ChunkId() const override { return m_.eid; }
  ZarnErr ValidateRequest() override {
    // Sizes from the wire are lengths: a negative one would reach ftruncate
    // and the members' sizes as it came.
    if (m_.fsize < 0) return ZarnErr_InvalidArgument;
    if ((m_.header.featureFlags & TruncLocalFileMsg::kEC) && m_.block_file_size < 0)
      return ZarnErr_InvalidArgument;
    return StorageTk::ValidateChunkIds(m_.path_info, m_.eid);
  }
  ZarnErr LocalWork(MaintFrame&) override { return ZarnErr_OK; }
  ZarnErr SlaveResult(const NetMessage& answer) override {
    return static_cast<ZarnErr>(static_cast<const TruncLocalFileRespMsg&>(answer).result);
  }
  void SendResponse(NetMessage::RespCtx& ctx, ZarnErr r) override {
    const uint16_t f = m_.header.featureFlags;
    // Pending prepared writes (the master's own or a member's) are redone
    // from the master before the requester tries again.
    if ((f & TruncLocalFileMsg::kEC) && r == ZarnErr_TryAgain && !(f & TruncLocalFileMsg::kForwarded)) {
      m_.QueueECRedo();
      r = ZarnErr_RpcSendFailed;
    }
    uint16_t af =
        static_cast<uint16_t>(((f & TruncLocalFileMsg::kNsecs) ? TruncLocalFileRespMsg::kNsecs : 0) |
                              ((f & TruncLocalFileMsg::kGroupSum) ? TruncLocalFileRespMsg::kGroupSum : 0));
    ctx.SendResponse(TruncLocalFileRespMsg(static_cast<uint32_t>(r), attribs_, sum_, af));
  }

 private:
  TruncLocalFileMsgEx& m_;
  const DynamicFileAttribs& attribs_;
  const int64_t& sum_;
};

}  // namespace

void TruncLocalFileMsgEx::DecodeFlags() {
  const uint16_t f = header.featureFlags;
  no_attribs_ = (f & kNoAttribs) != 0;
  mirror_ = (f & kMirror) != 0;
  forwarded_ = (f & kForwarded) != 0;
  standby_ = (f & kStandby) != 0;
  ec_ = (f & kEC) != 0;
}

void TruncLocalFileMsgEx::QueueECRedo() const {
  // Not queued (a full queue, an osd not up and clean): the requester's next
  // try meets the records again and asks again.
  if (env_ != nullptr && local_osd_ != 0) (void)env_->redo_prepare_data_async(local_osd_, eid, chunk_dir_, true);
}

bool TruncLocalFileMsgEx::Process(RespCtx& ctx) {
  ChunkHandlerEnv* env = ChunkHandlerEnv::Current();
  if (env == nullptr || env->paths == nullptr || env->sessions == nullptr) {
    ctx.SendResponse(SpecialRespMsg(SpecialRespMsg::IndirectRpcError, "Service not ready"));
    return true;
  }
  SetEnv(env, env->paths);
  TruncRoad road(*this, attribs_, members_sum_);
  MaintFrame frame(ctx, env, kSpec, road);
  if (LogEnabled(LogTopic::General, LogDbg))
    ZLOG_DBG(LogTopic::General, "Received TruncLocalFileMsg={} from={}", ToStr(), frame.peer());
  DecodeFlags();
  if (!frame.ReadRoles() || !frame.Validate()) {
    frame.Finish();
    return true;
  }
  forwarded_ = frame.forwarded();
  Path dir;
  std::string file;
  (void)StorageTk::GetChunkDirChunkFilePath(&path_info, eid, dir,
                                            file);  // the ids passed Validate
  if (ec_ && !forwarded_ && block_size == 0)
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Unexpected condition {}",
                 fmt::format("msg={}, block_size={}", ToStr(), block_size));

  // The local osd by the EC rule, whatever the role bits: a truncate names
  // its EC group, and a member is addressed in the header.
  const uint16_t addressed = header.aux16;
  uint16_t local = 0;
  if (forwarded_) {
    if (addressed == 0) {
      ZLOG_LIMITED(LogTopic::General, LogErr, "Invalid group={} local={} calc_local={} slave={} eid={}", osd,
                   addressed, 0, true, eid);
      frame.set_result(ZarnErr_UnknownOsd);
      frame.Finish();
      return true;
    }
    local = addressed;
  } else {
    ECGroup g;
    uint16_t master = env->ec_map != nullptr && env->ec_map->GetGroup(osd, &g) ? g.master : 0;
    if (addressed == 0 || master == 0) {
      ZLOG_LIMITED(LogTopic::General, LogErr, "Invalid group={} local={} calc_local={} slave={} eid={}", osd,
                   addressed, master, false, eid);
      frame.set_result(ZarnErr_UnknownOsd);
      frame.Finish();
      return true;
    }
    if (addressed != master) {
      ZLOG_LIMITED(LogTopic::General, LogInfo,
                   "Refuse req as osd id mismatched group={} local={} "
                   "calc_local={} slave={} eid={}",
                   osd, addressed, master, false, eid);
      frame.set_result(ZarnErr_RpcSendFailed);
      frame.Finish();
      return true;
    }
    local = master;
    if (env->osd.ec_switch_in_progress(local)) {
      ZLOG_LIMITED(LogTopic::General, LogErr, "osd={} is switching over master", local);
      frame.set_result(ZarnErr_RpcSendFailed);
      frame.Finish();
      return true;
    }
  }
  frame.set_local_osd(local);
  local_osd_ = local;
  chunk_dir_ = dir.str();
  chunk_file_ = file;
  // A chunk with prepared EC writes on record is not cut before their redo:
  // the redo would replay them over the new length.
  if (env->ec_redo_pending(local, eid)) {
    ZLOG_INFO(LogTopic::General, "Chunk need redo osd_id={} chunk_dir_path={} eid={}", local, chunk_dir_, eid);
    frame.set_result(ZarnErr_TryAgain);
    frame.Finish();
    return true;
  }
  if (!frame.OpenOsdDir()) {
    frame.Finish();
    return true;
  }
  frame.TakeGuard();
  const int dir_fd = frame.dir_fd();
  ChunkDirOps& ops = *env->sessions->env().ops;
  if (ops.FaccessAt(dir_fd, file.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 && env->osd.check_full(local)) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Osd is full by limit ratio osd_id={} space_ratio={} inode_ratio={}",
                 local, env->settings.space_full_ratio.load(), env->settings.inode_full_ratio.load());
    frame.set_result(ZarnErr_NoSpaceLeft);
    frame.Finish();
    return true;
  }
  // The whole-chunk range of the master side is released after the answer.
  ScopeExit release_range([this] { ReleaseECRange(); });
  if (!forwarded_) {
    ZarnErr r = ExecuteECSlave(frame, local);
    if (r != ZarnErr_OK) {
      frame.set_result(r);
      frame.Finish();
      return true;
    }
  } else if (ec_) {
    // A member cuts its own block only by the layout it was written with,
    // whatever its master found on its own.
    if (ZarnErr r = CheckECLayout(dir_fd); r != ZarnErr_OK) {
      frame.set_result(r);
      frame.Finish();
      return true;
    }
  }

  ZarnErr r = TruncFile(local, dir_fd, &dir, file, eid);
  if (r == ZarnErr_OK || (r == ZarnErr_DontExist && fsize == 0)) {
    ZLOG_DBG(LogTopic::General, "File {} truncated to {}", file, fsize);
    if (!no_attribs_) {
      if (IsTiered())
        (void)TieredAttribs(local, eid, attribs_);
      else if (r == ZarnErr_DontExist)
        getFakeDynAttribs(local, eid, attribs_);
      else
        (void)GetDynAttribs(dir_fd, file, local, eid, attribs_);
    }
    r = ZarnErr_OK;
  } else {
    ZLOG_LIMITED(LogTopic::IoWarn, LogWarn, "IOWARN \"TruncLocalFile err={} msg=[{}] from={}\"", r, ToStr(),
                 frame.peer());
  }
  frame.set_result(r);
  frame.Finish();
  return true;
}
