#include "handlers/chunk/set_local_attr_msg_ex.h"

#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/maint_frame.h"
#include "net/message/special_resp_msg.h"

namespace {

MaintSpec MakeSpec() {
  using M = SetLocalAttrMsg;
  MaintSpec s;
  s.mirror_bit = M::kMirror;
  s.forwarded_bit = M::kForwarded;
  s.standby_bit = M::kStandby;
  s.ec_bit = M::kEC;
  s.answer_op = OpCodes::kSetLocalAttrResp;
  s.kind = StorageOpCounter_SetAttr;
  s.release_before_answer = true;
  s.mirror_invalid = {LogWarn, "Invalid mirror group ID. osd_id={}"};
  s.mirror_switching = {LogWarn, "Osd is switching over master. Retry later. osd_id={}"};
  s.standby_invalid = {LogWarn, "Invalid hot standby group ID. osd_id={}"};
  s.ec_invalid = {LogWarn, "Invalid group={} local={} calc_local={} slave={} eid={}"};
  s.ec_switching = {LogWarn, "Osd is switching over master. Retry later. osd_id={}"};
  s.slave_unknown_osd =
      "Slave reports unknown osd error and will need resync. "
      "mirror_group_ID={}";
  s.slave_disk_error = "Slave reports disk error and will need resync. mirror_group_ID={}";
  s.slave_other = {LogWarn, "Slave reported error. mirror_group_ID={}, err={}"};
  s.ec_slave_unknown_osd =
      "Slave reports unknown osd error and will need resync. "
      "mirror_group_ID={} slave_osd_id={}";
  s.ec_slave_disk_error = "Slave reports disk error and will need resync. mirror_group_ID={} slave_osd_id={}";
  s.ec_slave_other = {LogWarn, "Slave reported error. mirror_group_ID={} slave_osd_id={} err={}"};
  s.ec_final_failure = "Communication with slave failed. mirror group ID: {}";
  s.disk_error_text = "Primer handling disk error.";
  s.standby_notdir_text = "Primer is switching error.";
  return s;
}

const MaintSpec kSpec = MakeSpec();

// The frame's view of one set-attributes request.
class SetAttrRoad : public MaintFrame::Handler {
 public:
  explicit SetAttrRoad(SetLocalAttrMsgEx& m) : m_(m) {}
  NetMessage& Request() override { return m_; }
  uint16_t TargetId() const override { return m_.osd; }
  const std::string& ChunkId() const override { return m_.eid; }
  ZarnErr ValidateRequest() override { return StorageTk::ValidateChunkIds(m_.path_info, m_.eid); }
  ZarnErr LocalWork(MaintFrame& f) override { return m_.LocalWork(f.dir_fd(), f.local_osd(), f.env(), attribs_); }
  ZarnErr SlaveResult(const NetMessage& answer) override {
    return static_cast<ZarnErr>(static_cast<const SetLocalAttrRespMsg&>(answer).result);
  }
  void SendResponse(NetMessage::RespCtx& ctx, ZarnErr r) override {
    ctx.SendResponse(SetLocalAttrRespMsg(static_cast<uint32_t>(r), attribs_,
                                         (m_.header.featureFlags & SetLocalAttrMsg::kNsecs) != 0));
  }

 private:
  SetLocalAttrMsgEx& m_;
  DynamicFileAttribs attribs_;
};

}  // namespace

bool SetLocalAttrMsgEx::Process(RespCtx& ctx) {
  ChunkHandlerEnv* env = ChunkHandlerEnv::Current();
  if (env == nullptr || env->paths == nullptr) {
    ctx.SendResponse(SpecialRespMsg(SpecialRespMsg::IndirectRpcError, "Service not ready"));
    return true;
  }
  SetAttrRoad road(*this);
  MaintFrame frame(ctx, env, kSpec, road);
  return frame.Run();
}
