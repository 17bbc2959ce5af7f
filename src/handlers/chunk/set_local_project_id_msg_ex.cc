#include "handlers/chunk/set_local_project_id_msg_ex.h"

#include <cerrno>
#include <limits>

#include "common/chunk_path.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/maint_frame.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/special_resp_msg.h"
#include "storage/chunk/project_quota_tk.h"

namespace {

MaintSpec MakeSpec() {
  using M = SetLocalProjectIDMsg;
  MaintSpec s;
  s.mirror_bit = M::kMirror;
  s.forwarded_bit = M::kForwarded;
  s.standby_bit = M::kStandby;
  s.ec_bit = M::kEC;
  s.answer_op = OpCodes::kSetLocalProjectIDResp;
  s.count = false;
  s.release_before_answer = true;
  s.mirror_invalid = {LogWarn, "Invalid mirror group id. osd_id={}"};
  s.mirror_switching = {LogWarn, "Osd is switching over master, retry later. local_osd_id={}"};
  s.standby_invalid = {LogWarn, "Invalid standby group id. osd_id={}"};
  s.ec_invalid = {LogWarn, "Invalid ec group={} local={} calc_local{} slave={}"};
  s.ec_mismatch = {LogInfo,
                   "Refuse req as osd id mismatched group={} local={} "
                   "calc_local={} slave={}"};
  s.ec_switching = {LogWarn, "Osd is switching over master, retry later. local_osd_id={}"};
  s.slave_unknown_osd =
      "Slave reports unknown osd error and will need resync. "
      "mirror_group_id={}";
  s.slave_disk_error = "Slave reports disk error and will need resync. mirror_group_id={}";
  s.slave_other = {LogWarn, "Slave reported error. slave_res={1}, mirror_group_id={0}"};
  // A peer without the chunk is no incident; it is folded like any error.
  s.slave_dont_exist = {LogDbg, "Slave reported error. slave_res={1}, mirror_group_id={0}"};
  s.ec_topic = LogTopic::Ec;
  s.ec_slave_unknown_osd =
      "Slave reports unknown osd error and will need resync. mirror_group_id={} slave_osd_id={}";
  s.ec_slave_disk_error = "Slave reports disk error and will need resync. mirror_group_id={} slave_osd_id={}";
  s.ec_slave_other = {LogWarn, "Slave reported error. slave_res={2}, mirror_group_id={0} slave_osd_id={1}"};
  s.ec_slave_dont_exist = {LogDbg, "Slave reported error. slave_res={2}, mirror_group_id={0} slave_osd_id={1}"};
  s.disk_error_text = "Primer handling disk error.";
  return s;
}

const MaintSpec kSpec = MakeSpec();

OsdFDType KindOf(const MaintFrame& f) {
  return f.mirror()    ? OsdFDType::kReplicaFD
         : f.standby() ? OsdFDType::kStandbyFD
         : f.ec()      ? OsdFDType::kEcFD
                       : OsdFDType::kChunkFD;
}

class ProjectIdRoad : public MaintFrame::Handler {
 public:
  explicit ProjectIdRoad(SetLocalProjectIDMsgEx& m) : m_(m) {}
  NetMessage& Request() override { return m_; }
  uint16_t TargetId() const override { return m_.osd; }
  const std::string& ChunkId() const override { return m_.eid; }
  ZarnErr ValidateRequest() override { return StorageTk::ValidateChunkIds(m_.path_info, m_.eid); }
  ZarnErr LocalWork(MaintFrame&) override {
    const std::string path = StorageTk::GetFileChunkPath(&m_.path_info, m_.eid);
    if (ProjectQuotaTk::SetPathXAttrProjID(dir_fd.get(), path, static_cast<uint64_t>(m_.proj))) return ZarnErr_OK;
    return SysErrToZarnErr(errno);
  }
  // A slave's DontExist is folded like any error: the master answers it and
  // leaves its own copy alone.
  ZarnErr SlaveResult(const NetMessage& answer) override {
    return static_cast<ZarnErr>(static_cast<const SimpleIntMsg&>(answer).value);
  }
  void SendResponse(NetMessage::RespCtx& ctx, ZarnErr r) override {
    ctx.SendResponse(SetLocalProjectIDRespMsg(static_cast<int32_t>(r)));
  }

  UniqueFd dir_fd;

 private:
  SetLocalProjectIDMsgEx& m_;
};

}  // namespace

bool SetLocalProjectIDMsgEx::Process(RespCtx& ctx) {
  ChunkHandlerEnv* env = ChunkHandlerEnv::Current();
  if (env == nullptr) {
    ctx.SendResponse(SpecialRespMsg(SpecialRespMsg::IndirectRpcError, "Service not ready"));
    return true;
  }
  ProjectIdRoad road(*this);
  MaintFrame frame(ctx, env, kSpec, road);
  if (LogEnabled(LogTopic::Quota, LogDbg))
    ZLOG_DBG(LogTopic::Quota, "Received a set local project id msg. from={}, eid={}, projid={}", frame.peer(),
             eid, proj);
  if (!frame.ReadRoles() || !frame.Validate()) {
    frame.Finish();
    return true;
  }
  // The file system keeps 32 bits: a wider id would land as another project.
  if (proj < 0 || static_cast<uint64_t>(proj) > std::numeric_limits<uint32_t>::max()) {
    ZLOG_LIMITED(LogTopic::Quota, LogWarn, "Refuse project id wider than 32 bits. eid={} projid={} from={}", eid,
                 proj, frame.peer());
    frame.set_result(ZarnErr_ArgumentTooLarge);
    frame.Finish();
    return true;
  }
  if (!frame.ResolveLocalOsd()) {
    frame.Finish();
    return true;
  }
  road.dir_fd = env->osd.osd_fd(frame.local_osd(), KindOf(frame));
  if (!road.dir_fd.valid()) {
    ZLOG_ERR(LogTopic::S3, "Failed to get path for local osd. osd_id={}", frame.local_osd());
    frame.set_result(ZarnErr_UnknownOsd);
    frame.Finish();
    return true;
  }
  if (frame.Forward()) frame.set_result(road.LocalWork(frame));
  frame.Finish();
  return true;
}
