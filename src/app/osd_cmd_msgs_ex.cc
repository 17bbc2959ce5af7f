#include "app/osd_cmd_msgs_ex.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "app/app.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_group_table.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/mgr_requester.h"
#include "common/config/config.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "common/storage_tk_osd.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/osd_cmd_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "net/server/socket_response_sink.h"
#include "nodes/node_list_msgs.h"
#include "stats/storage_node_op_stats.h"
#include "storage/osd/osd_store.h"

namespace {

const char* Word(bool ok) { return ok ? "success" : "fail"; }

class StatOsdPathMsgEx : public StatOsdPathMsg {
 public:
  bool Process(RespCtx& ctx) override {
    const std::string from = ctx.peer_name();
    StatOsdPathRespMsg resp;
    int64_t total = 0, free_bytes = 0, inodes_total = 0, inodes_free = 0;
    ZarnErr err = ZarnErr_InternalError;
    try {
      err = StatOsdPath(&total, &free_bytes, &inodes_total, &inodes_free);
    } catch (const std::exception& e) {
      ZLOG_WARN(LogTopic::General, "Failed to stat osd path. osd_id={}, err={}", value, e.what());
      err = ZarnErr_InternalError;
      total = free_bytes = inodes_total = inodes_free = 0;
    }
    ZLOG_FN(LogTopic::General, LogDbg, "Process",
            "Received StatOsdPathMsg size_total={}, size_free={}, inodes_total={}, inodes_free={}, from={}",
            total, free_bytes, inodes_total, inodes_free, from);
    resp.result = static_cast<uint32_t>(err);
    resp.size_total = total;
    resp.size_free = free_bytes;
    resp.inodes_total = inodes_total;
    resp.inodes_free = inodes_free;
    ctx.SendResponse(resp);
    std::shared_ptr<const OsdCmdEnv> env = OsdCmdEnv::Current();
    if (env != nullptr && env->op_stats != nullptr) {
      env->op_stats->updateNodeOp(SocketResponseSink::SocketOf(ctx.sock), StorageOpCounter_Statfs, header.aux32,
                                  0);
    }
    return true;
  }

  ZarnErr StatOsdPath(int64_t* size_total, int64_t* size_free, int64_t* inodes_total, int64_t* inodes_free) {
    const uint16_t osd = value;
    *size_total = *size_free = *inodes_total = *inodes_free = 0;
    std::shared_ptr<const OsdCmdEnv> env = OsdCmdEnv::Current();
    OsdStore* store = env != nullptr ? env->plug.store : nullptr;
    std::string path;
    if (store == nullptr || !store->GetPath(osd, &path)) {
      ZLOG_FN_LIMITED(LogTopic::General, LogWarn, "StatOsdPath", "Unknown osd ID. osd_id={}", osd);
      return ZarnErr_UnknownOsd;
    }
    StandbyMapper* standby = env->standby;
    const int role = standby != nullptr ? static_cast<int>(standby->standby_state(osd)) : GroupRole_None;
    bool measure = false;
    if (role == GroupRole_None) {
      measure = true;
    } else if (role == GroupRole_Master) {
      if (store->IsStandbyMounted(osd)) {
        path += "/share";
        measure = true;
      } else {
        ZLOG_FN_LIMITED(LogTopic::General, LogWarn, "StatOsdPath",
                        "Found umounted master. Responsing with fake osd info. osd_id={}", osd);
      }
    }
    if (measure) {
      if (!StorageTk::StatOsdPath(path, size_total, size_free, inodes_total, inodes_free)) {
        const int e = errno;
        ZLOG_FN_LIMITED(LogTopic::General, LogErr, "StatOsdPath",
                        "Failed to statfs() oss path. osd_path={}, sys_err={}", path, std::strerror(e));
        *size_total = *size_free = *inodes_total = *inodes_free = 0;
        return ZarnErr_InternalError;
      }
      Config* cfg = env->config;
      const bool raw = (header.featureFlags & 0x1) != 0;
      if (!raw && cfg != nullptr && cfg->enable_space_with_ratio.Val())
        ScaleSpaceFigures(cfg->space_full_ratio.Val(), size_total, size_free);
    }
    StorageTk::StatOsdPathOverride(path, size_free, inodes_free);
    return ZarnErr_OK;
  }
};

// The environment when the sender is a mgr; null otherwise, with the
// refusal logged.
std::shared_ptr<const OsdCmdEnv> MgrEnv(const NetMessage::RespCtx& ctx, const char* what) {
  std::shared_ptr<const OsdCmdEnv> env = OsdCmdEnv::Current();
  if (env != nullptr && env->gate != nullptr && env->gate->IsFromMgr(ctx)) return env;
  ZLOG_LIMITED(LogTopic::General, LogWarn, "Refused {} from a peer that is no mgr. from={}", what,
               ctx.peer_name());
  return nullptr;
}

class UnmapOsdMsgEx : public UnmapOsdMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Process", "Received an UnmapOsdMsg. peer_name={}, osd_id={}",
                    ctx.peer_name(), osd_id);
    std::shared_ptr<const OsdCmdEnv> env = MgrEnv(ctx, "UnmapOsdMsg");
    if (env == nullptr) return true;
    // Unmapping an osd the map does not hold is no error.
    if (OsdMapper* map = env->plug.osds) (void)map->UnmapOsd(osd_id);
    if (!AcknowledgeIfRequested(ctx)) ctx.SendResponse(UnmapOsdRespMsg(0));
    return true;
  }
};

class DownOsdMsgEx : public DownOsdMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Process", "Received a down osd msg. from={}, osd_id={}",
                    ctx.peer_name(), osd_id);
    std::shared_ptr<const OsdCmdEnv> env = MgrEnv(ctx, "DownOsdMsg");
    if (env == nullptr) return true;
    ZarnErr result = ZarnErr_OK;
    DownOsd(*env, result);
    ZLOG_FN(LogTopic::General, LogInfo, "Process", "Down osd msg exec. result={}", Word(result == ZarnErr_OK));
    ctx.SendResponse(DownOsdRespMsg(static_cast<int32_t>(result)));
    return true;
  }

  void DownOsd(const OsdCmdEnv& env, ZarnErr& result) {
    result = ZarnErr_OK;
    OsdStore* store = env.plug.store;
    if (store == nullptr) {
      result = ZarnErr_InternalError;
      return;
    }
    if (!store->AddDownOsdMap(osd_id, result))
      ZLOG_FN(LogTopic::General, LogWarn, "DownOsd", "Failed to add down osd map. down_osd_id={}", osd_id);
  }
};

class UpOsdMsgEx : public UpOsdMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Process", "Received an UpOsdMsg. from={}, osd_id={}",
                    ctx.peer_name(), osd_id);
    std::shared_ptr<const OsdCmdEnv> env = MgrEnv(ctx, "UpOsdMsg");
    if (env == nullptr) return true;
    bool ok = false;
    try {
      ok = UpOsd(*env);
    } catch (const std::exception& e) {
      ZLOG_FN(LogTopic::General, LogWarn, "UpOsd", "Failed to up osd. osd_id={}, err={}", osd_id, e.what());
    }
    ZLOG_FN(LogTopic::General, LogInfo, "Process", "Up osd msg exec. result={}", Word(ok));
    ctx.SendResponse(UpOsdRespMsg(ok ? 0 : 1));
    return true;
  }

  bool UpOsd(const OsdCmdEnv& env) {
    OsdStore* store = env.plug.store;
    std::string path;
    if (store == nullptr || !store->GetPath(osd_id, &path)) {
      ZLOG_FN(LogTopic::General, LogWarn, "UpOsd", "Failed to find osd path. up_osd_id={}", osd_id);
      return false;
    }
    if (!DiskHotPlugHelper::StartOsdService(env.plug, osd_id, path, HotPlugType::kUpOsd)) {
      ZLOG_FN(LogTopic::General, LogWarn, "UpOsd", "Failed to up osd. path={}", path);
      return false;
    }
    return true;
  }
};

class AddOsdMsgEx : public AddOsdMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Process", "Received an AddOsdMsg. from={}, path={}",
                    ctx.peer_name(), path);
    std::shared_ptr<const OsdCmdEnv> env = MgrEnv(ctx, "AddOsdMsg");
    if (env == nullptr) return true;
    bool ok = false;
    try {
      ok = AddOsd(*env);
    } catch (const std::exception& e) {
      ZLOG_FN(LogTopic::General, LogWarn, "AddOsd", "Failed to add osd. path={}, err={}", path, e.what());
    }
    ZLOG_FN(LogTopic::General, LogInfo, "Process", "Add osd msg exec. result={}", Word(ok));
    ctx.SendResponse(AddOsdRespMsg(ok ? 0 : 1));
    return true;
  }

  bool AddOsd(const OsdCmdEnv& env) {
    if (DiskHotPlugHelper::StartOsdService(env.plug, 0, path, HotPlugType::kAddOsd)) return true;
    ZLOG_FN(LogTopic::General, LogWarn, "AddOsd", "Failed to add osd. path={}", path);
    return false;
  }
};

class RmOsdMsgEx : public RmOsdMsg {
 public:
  bool Process(RespCtx& ctx) override {
    ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Process", "Received a RmOsdMsg. from={}, osd_id={}",
                    ctx.peer_name(), osd_id);
    std::shared_ptr<const OsdCmdEnv> env = MgrEnv(ctx, "RmOsdMsg");
    if (env == nullptr) return true;
    bool ok = false;
    try {
      ok = RemoveOsd(*env);
    } catch (const std::exception& e) {
      ZLOG_FN(LogTopic::General, LogWarn, "RemoveOsd", "Failed to remove osd. remove_osd_id={}, err={}", osd_id,
              e.what());
    }
    ZLOG_FN(LogTopic::General, LogInfo, "Process", "Remove osd msg exec. result={}", Word(ok));
    ctx.SendResponse(RmOsdRespMsg(ok ? 0 : 1));
    return true;
  }

  bool RemoveOsd(const OsdCmdEnv& env) {
    OsdStore* store = env.plug.store;
    if (store == nullptr || !CheckOsdRemove(env, osd_id, store)) {
      ZLOG_FN(LogTopic::General, LogWarn, "RemoveOsd", "Failed to remove osd. remove_osd_id={}", osd_id);
      return false;
    }
    if (!UnregisterOldOsd(env, osd_id)) {
      ZLOG_FN(LogTopic::General, LogWarn, "RemoveOsd", "Failed to unregister old osd. remove_osd_id={}", osd_id);
      return false;
    }
    store->ClearRemovedOsd(osd_id);
    return true;
  }

  static bool CheckOsdRemove(const OsdCmdEnv& env, uint16_t osd, OsdStore* store) {
    ECMapper* ec = env.ec;
    if (ec != nullptr && ec->IsECOsd(osd)) {
      ZLOG_FN(LogTopic::General, LogWarn, "CheckOsdRemove", "Can't remove osd in ec group osd_id={}", osd);
      return false;
    }
    bool is_master = false;
    MirrorMapper* mirror = env.mirror;
    StandbyMapper* standby = env.standby;
    if ((mirror != nullptr && mirror->peer_osd_id(osd, &is_master) != 0) ||
        (standby != nullptr && standby->standby_osd_id(osd, &is_master) != 0)) {
      ZLOG_FN(LogTopic::General, LogWarn, "CheckOsdRemove", "Can't remove osd in group. osd_id={}", osd);
      return false;
    }
    if (!store->IsOsdCouldRemove(osd)) {
      ZLOG_FN(LogTopic::General, LogWarn, "CheckOsdRemove", "Can't remove osd in down osd map. osd_id={}", osd);
      return false;
    }
    return true;
  }

  static bool UnregisterOldOsd(const OsdCmdEnv& env, uint16_t osd) {
    MgrRequester* mgr = env.plug.mgr != nullptr ? *env.plug.mgr : nullptr;
    if (mgr == nullptr || mgr->MasterMgrText().empty()) {
      ZLOG_WARN(LogTopic::States, "Failed to ref master mgr when register new osd. osd_id={}", osd);
      return false;
    }
    std::unique_ptr<UnregisterOldOsdRespMsg> resp = mgr->Call<UnregisterOldOsdRespMsg>(UnregisterOldOsdMsg(osd));
    if (!resp) {
      ZLOG_WARN(LogTopic::General, "Failed to comm mgr. Failed to unregister old osd. osd_id={}", osd);
      return false;
    }
    if (resp->value != 0) {
      ZLOG_WARN(LogTopic::General, "Mgr rejected to unregister old osd={} err={}", osd,
                ZarnErrToStr(static_cast<ZarnErr>(resp->value)));
      return false;
    }
    ZLOG_INFO(LogTopic::General, "Unregister osd={} successfully", osd);
    return true;
  }
};

}  // namespace

void ScaleSpaceFigures(double full_ratio, int64_t* size_total, int64_t* size_free) {
  const double total = static_cast<double>(*size_total);
  double free_d = static_cast<double>(*size_free) - (1.0 - full_ratio) * total;
  if (free_d < 0) free_d = 0;
  *size_free = static_cast<int64_t>(free_d);
  *size_total = static_cast<int64_t>(total * full_ratio);
}

void RegisterOsdCmdHandlers(NetMessageFactory& f) {
  f.RegisterRequest(StatOsdPathMsg::kOpcode, &MakeNetMessage<StatOsdPathMsgEx>);
  f.RegisterRequest(UnmapOsdMsg::kOpcode, &MakeNetMessage<UnmapOsdMsgEx>);
  f.RegisterRequest(DownOsdMsg::kOpcode, &MakeNetMessage<DownOsdMsgEx>);
  f.RegisterRequest(UpOsdMsg::kOpcode, &MakeNetMessage<UpOsdMsgEx>);
  f.RegisterRequest(AddOsdMsg::kOpcode, &MakeNetMessage<AddOsdMsgEx>);
  f.RegisterRequest(RmOsdMsg::kOpcode, &MakeNetMessage<RmOsdMsgEx>);
}

std::shared_ptr<const OsdCmdEnv> OsdCmdEnv::Current() { return ProcessRegistry::Get().osd_cmds.load(); }

std::shared_ptr<OsdCmdEnv> MakeLiveOsdCmdEnv(App& app, const MgrGate* gate, MgrRequester* const* mgr) {
  auto env = std::make_shared<OsdCmdEnv>();
  env->gate = gate;
  env->plug.store = app.osd_store();
  env->plug.osds = app.osd_mapper();
  env->plug.mgr = mgr;
  env->plug.node_id = [&app] { return app.node_id(); };
  env->plug.preregister = [&app](const std::string& path, const std::string& name, uint16_t osd,
                                 uint16_t* granted) { return app.preregisterOsd(path, name, osd, granted); };
  env->ec = app.ec_mapper();
  env->mirror = app.mirror_mapper();
  env->standby = app.standby_mapper();
  env->config = app.common_config();
  env->op_stats = app.op_stats();
  return env;
}
