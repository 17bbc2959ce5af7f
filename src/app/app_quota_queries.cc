#include "app/app_quota_queries.h"

#include <memory>

#include "app/app.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/osd_rpc/msg_lib_osd.h"
#include "cluster/sync/oss_gate.h"
#include "common/config/config.h"
#include "common/process_registry.h"
#include "quota/get_project_quota_data_msg_ex.h"
#include "quota/get_quota_info_msg_ex.h"
#include "quota/live_quota_query_env.h"

ZarnErr AskMirrorSlave(const MirrorSlaveRoute& route, uint16_t group, GetProjectQuotaDataMsg& req,
                       std::unique_ptr<GetProjectQuotaDataRespMsg>* resp) {
  ReqRespOsd osd;
  osd.id = group;
  osd.osd_mapper = route.osds;
  osd.oss_nodes = route.nodes;
  osd.mirror_mapper = route.mirror;
  osd.to_slave = true;
  ReqRespArgs args;
  args.req = &req;
  args.resp_op = GetProjectQuotaDataRespMsg::kOpcode;
  if (route.timeout_ms > 0) args.timeout = RpcTimeoutCfg{route.timeout_ms, false, true};
  ZarnErr err = MsgLib::SendReqToOsd(&osd, &args);
  if (err != ZarnErr_OK) return err;
  auto* answer = dynamic_cast<GetProjectQuotaDataRespMsg*>(args.resp_msg);
  if (answer == nullptr) return ZarnErr_InternalError;
  args.resp_msg = nullptr;
  resp->reset(answer);
  return ZarnErr_OK;
}

void InstallQuotaQueries(App& app, QuotaQueryEnv* env) {
  LiveQuotaMaps maps;
  maps.mirror = app.mirror_mapper();
  maps.standby = app.standby_mapper();
  maps.ec = app.ec_mapper();
  FillLiveQuotaQueryEnv(app.osd_store(), maps, env);
  // The sender checks and the mirror slave's figures go through the gates
  // and the request library, above the quota layer.
  App* a = &app;
  env->from_mgr = [a](const NetMessage::RespCtx& ctx) { return a->IsFromMgr(ctx); };
  env->from_node_of_osd = [](const NetMessage::RespCtx& ctx, uint16_t osd) {
    OssGate* g = OssGate::Instance();
    return g != nullptr && (OssGate::IsInProcess(ctx) || g->IsFromNodeOfOsd(ctx, osd));
  };
  env->ask_mirror_slave = [a](uint16_t group, GetProjectQuotaDataMsg& req,
                              std::unique_ptr<GetProjectQuotaDataRespMsg>* resp) {
    MirrorSlaveRoute route;
    route.mirror = a->mirror_mapper();
    route.osds = a->osd_mapper();
    route.nodes = a->getAbstractNodeMapFromType(NODETYPE_Oss);
    return AskMirrorSlave(route, group, req, resp);
  };
  if (Config* cfg = app.common_config()) env->max_ids.store(cfg->quota_query_max_ids.Val());
  ProcessRegistry::Get().quota_queries.store(env, std::memory_order_release);
}

void UninstallQuotaQueries() { ProcessRegistry::Get().quota_queries.store(nullptr, std::memory_order_release); }
