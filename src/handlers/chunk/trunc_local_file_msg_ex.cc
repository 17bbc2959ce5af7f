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
  // A truncate names its EC group whatever its role bits, and a member is
  // addressed in the header.
  s.ec_rule_always = true;
  s.ec_invalid = {LogErr, "Invalid group={} local={} calc_local={} slave={} eid={}"};
  s.ec_switching = {LogErr, "osd={} is switching over master"};
  return s;
}

const MaintSpec kSpec = MakeSpec();

}  // namespace

// The truncate's road through the frame. Its lines keep the function name
// they have always had ("Process").
class TruncLocalFileMsgEx::Road : public MaintFrame::Handler {
 public:
  explicit Road(TruncLocalFileMsgEx& m) : m_(m) {}
  NetMessage& Request() override { return m_; }
  uint16_t TargetId() const override { return m_.osd; }
  const std::string& ChunkId() const override { return m_.eid; }
  ZarnErr ValidateRequest() override {
    // Sizes from the wire are lengths: a negative one would reach ftruncate
    // and the members' sizes as it came.
    if (m_.fsize < 0) return ZarnErr_InvalidArgument;
    if (m_.ec_ && m_.block_file_size < 0) return ZarnErr_InvalidArgument;
    ZarnErr r = StorageTk::ValidateChunkIds(m_.path_info, m_.eid);
    if (r == ZarnErr_OK && m_.ec_ && !m_.forwarded_ && m_.block_size == 0)
      ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Process", "Unexpected condition {}",
                      fmt::format("msg={}, block_size={}", m_.ToStr(), m_.block_size));
    return r;
  }
  ZarnErr CheckLocalOsd(MaintFrame& frame) override {
    const uint16_t local = frame.local_osd();
    std::string file;
    (void)StorageTk::GetChunkDirChunkFilePath(&m_.path_info, m_.eid, dir_, file);  // valid: the ids passed
    m_.local_osd_ = local;
    m_.chunk_dir_ = dir_.str();
    m_.chunk_file_ = file;
    // A chunk with prepared EC writes on record is not cut before their redo:
    // the redo would replay them over the new length.
    if (frame.env().ec_redo_pending(local, m_.eid)) {
      ZLOG_FN(LogTopic::General, LogInfo, "Process", "Chunk need redo osd_id={} chunk_dir_path={} eid={}", local,
              m_.chunk_dir_, m_.eid);
      return ZarnErr_TryAgain;
    }
    return ZarnErr_OK;
  }
  ZarnErr ForwardStep(MaintFrame& frame) override {
    ChunkHandlerEnv& env = frame.env();
    const uint16_t local = frame.local_osd();
    ChunkDirOps& ops = *env.sessions->env().ops;
    // Only a truncate that creates its block file needs room for it.
    if (ops.FaccessAt(frame.dir_fd(), m_.chunk_file_.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
        env.osd.check_full(local)) {
      ZLOG_FN_LIMITED(LogTopic::General, LogWarn, "Process",
                      "Osd is full by limit ratio osd_id={} space_ratio={} inode_ratio={}", local,
                      env.settings.space_full_ratio.load(), env.settings.inode_full_ratio.load());
      return ZarnErr_NoSpaceLeft;
    }
    // Whatever the role bits, the master side runs the EC fan-out.
    return frame.forwarded() ? ZarnErr_OK : m_.ExecuteECSlave(frame, local);
  }
  ZarnErr LocalWork(MaintFrame& frame) override {
    const int dir_fd = frame.dir_fd();
    const uint16_t local = frame.local_osd();
    // A member cuts its own block only by the layout it was written with,
    // whatever its master found on its own.
    if (frame.forwarded() && m_.ec_) {
      if (ZarnErr r = m_.CheckECLayout(dir_fd); r != ZarnErr_OK) return r;
    }
    ZarnErr r = m_.TruncFile(local, dir_fd, &dir_, m_.chunk_file_, m_.eid);
    if (r == ZarnErr_OK || (r == ZarnErr_DontExist && m_.fsize == 0)) {
      ZLOG_FN(LogTopic::General, LogDbg, "Process", "File {} truncated to {}", m_.chunk_file_, m_.fsize);
      if (!m_.no_attribs_) {
        if (m_.IsTiered())
          (void)m_.TieredAttribs(local, m_.eid, m_.attribs_);  // best effort: the answer carries what it has
        else if (r == ZarnErr_DontExist)
          m_.getFakeDynAttribs(local, m_.eid, m_.attribs_);
        else
          (void)m_.GetDynAttribs(dir_fd, m_.chunk_file_, local, m_.eid, m_.attribs_);  // likewise
      }
      return ZarnErr_OK;
    }
    ZLOG_FN_LIMITED(LogTopic::IoWarn, LogWarn, "Process", "IOWARN \"TruncLocalFile err={} msg=[{}] from={}\"", r,
                    m_.ToStr(), frame.peer());
    return r;
  }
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
    ctx.SendResponse(TruncLocalFileRespMsg(static_cast<uint32_t>(r), m_.attribs_, m_.members_sum_, af));
  }
  // The whole-chunk range of the master side is released after the answer.
  void AfterAnswer(ZarnErr) override { m_.ReleaseECRange(); }

 private:
  TruncLocalFileMsgEx& m_;
  Path dir_;  // the chunk's directory, by its ids
};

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
  DecodeFlags();
  Road road(*this);
  MaintFrame frame(ctx, env, kSpec, road);
  if (LogEnabled(LogTopic::General, LogDbg))
    ZLOG_DBG(LogTopic::General, "Received TruncLocalFileMsg={} from={}", ToStr(), frame.peer());
  return frame.Run();
}
