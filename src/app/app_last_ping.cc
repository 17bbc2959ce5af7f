// The last-ping exchanges with the group peers: the osd store's questions
// (1143 to the mirror partner, 9105 to the erasure-coded master) and
// overrides (2095, 2199), the peer and its node found through the maps and
// the oss node store; and the environment of the handlers of the same four.
#include <algorithm>
#include <exception>
#include <list>
#include <memory>

#include "app/app.h"
#include "app/app_context.h"
#include "app/last_ping_msg_ex.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/oss_gate.h"
#include "common/logger.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/last_ping_msgs.h"
#include "net/message/request_msgs.h"
#include "net/rpc/msg_lib.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "resync/ec/ec_resync_job.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/mirror/mirror_resyncer.h"
#include "storage/osd/osd_store.h"

namespace {

RpcTimeoutCfg AnswerWait() {
  RpcTimeoutCfg cfg;
  cfg.timeout_ms = MsgLib::kDefaultWaitMs;
  cfg.use_default = false;
  cfg.use_custom = true;
  return cfg;
}

// The master of the first erasure-coded group, in ascending id, whose osd
// list holds the osd; 0 for none.
uint16_t ECMasterOf(ECMapper* ec, uint16_t osd) {
  if (ec == nullptr) return 0;
  std::list<uint16_t> ids;
  std::list<ECGroup> groups;
  ec->GetMappingAsLists(ids, groups);
  for (const ECGroup& g : groups)
    if (std::find(g.osds.begin(), g.osds.end(), osd) != g.osds.end()) return g.master;
  return 0;
}

}  // namespace

std::shared_ptr<Node> App::nodeOfOsdForLastPing(uint16_t osd, uint32_t* node_id) {
  OsdMapper* osds = osd_mapper();
  NodeStoreServers* oss = getAbstractNodeMapFromType(NODETYPE_Oss);
  *node_id = osds != nullptr ? osds->GetNodeByOsd(osd) : 0;
  if (*node_id == 0 || oss == nullptr) return nullptr;
  return oss->RefNode(*node_id);
}

bool App::checkMirrorPingPeer(uint16_t osd, int64_t* last_ping) {
  MirrorMapper* mirror = mirror_mapper();
  bool is_master = false;
  const uint16_t peer = mirror != nullptr ? mirror->peer_osd_id(osd, &is_master) : 0;
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = nodeOfOsdForLastPing(peer, &node_id);
  if (!node) {
    ZLOG_WARN(LogTopic::Mirroring, "Failed to ref node from slave. mirror_osd_id={}", peer);
    return false;
  }
  GetLastpingpeerMsg req(peer);
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &req, OpCodes::kGetLastPingPeerResp, AnswerWait());
  auto* answer = dynamic_cast<SimpleInt64Msg*>(ctx.resp_msg);
  if (ctx.err != ZarnErr_OK || answer == nullptr) {
    ZLOG_WARN(LogTopic::Mirroring, "Failed to get last ping peer from slave. mirror_osd_id={}", peer);
    return false;
  }
  *last_ping = answer->value;
  ZLOG_INFO(LogTopic::Mirroring, "Get lastpingpeer from slave. last_ping_peer={}, mirror_osd_id={}", *last_ping,
            peer);
  return true;
}

bool App::checkECPingPeer(uint16_t osd, int64_t* last_ping) {
  const uint16_t master = ECMasterOf(ec_mapper(), osd);
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = nodeOfOsdForLastPing(master, &node_id);
  if (!node) {
    ZLOG_WARN(LogTopic::Ec, "Failed to ref node from slave. ec_master_osd_id={}", master);
    return false;
  }
  ECGetLastPingPeerMsg req(master, osd);
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &req, OpCodes::kECGetLastPingPeerResp, AnswerWait());
  auto* answer = dynamic_cast<ECGetLastPingPeerRespMsg*>(ctx.resp_msg);
  if (ctx.err != ZarnErr_OK || answer == nullptr) {
    ZLOG_WARN(LogTopic::Ec, "Failed to get last ping perr from slave. master_osd_id={} slave_osd_id={}", master,
              osd);
    return false;
  }
  *last_ping = answer->last_ping;
  ZLOG_INFO(LogTopic::Ec,
            "Get ec lastpingpeer from salve. last_ping_peer={} ec_master_osd_id={} ec_slave_osd_id={} result={}",
            *last_ping, master, osd, answer->result);
  if (answer->result != 0) {
    *last_ping = 0;
    return false;
  }
  return true;
}

bool App::overrideMirrorLastPingPeerTime(uint16_t osd, int64_t time) {
  MirrorMapper* mirror = mirror_mapper();
  bool is_master = false;
  const uint16_t peer = mirror != nullptr ? mirror->peer_osd_id(osd, &is_master) : 0;
  if (peer == 0) {
    ZLOG_WARN(LogTopic::Mirroring, "Failed to ref mirror group. mirror_osd_id={}", peer);
    return false;
  }
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = nodeOfOsdForLastPing(peer, &node_id);
  if (!node) {
    ZLOG_WARN(LogTopic::Mirroring, "Failed to ref node from mirror. mirror_osd_id={}", peer);
    return false;
  }
  SetLastMirrorCommOverrideMsg req;
  req.osd = peer;
  req.timestamp = time;
  req.restart_resync = 1;
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &req, OpCodes::kSetLastMirrorCommOverrideResp, AnswerWait());
  auto* answer = dynamic_cast<SimpleIntMsg*>(ctx.resp_msg);
  return ctx.err == ZarnErr_OK && answer != nullptr && answer->value == ZarnErr_OK;
}

bool App::overrideECLastPingPeerTime(uint16_t osd, int64_t time) {
  const uint16_t master = ECMasterOf(ec_mapper(), osd);
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = master != 0 ? nodeOfOsdForLastPing(master, &node_id) : nullptr;
  if (!node) {
    ZLOG_WARN(LogTopic::Ec, "Failed to ref node={} master_osd={} slave_osd={}", node_id, master, osd);
    return false;
  }
  SetLastECCommOverrideMsg req;
  req.local_osd = master;
  req.peer_osd = osd;
  req.timestamp = time;
  req.abort = 1;
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &req, OpCodes::kSetLastECCommOverrideResp, AnswerWait());
  auto* answer = dynamic_cast<SimpleIntMsg*>(ctx.resp_msg);
  if (ctx.err != ZarnErr_OK || answer == nullptr) {
    ZLOG_WARN(LogTopic::Ec, "Failed to set last pingtime master_osd={} slave_osd={}", master, osd);
    return false;
  }
  ZLOG_INFO(LogTopic::Ec, "Mark slave full resync master_osd={} slave_osd={} err={}", master, osd,
            ZarnErrToStr(static_cast<ZarnErr>(answer->value)));
  return answer->value == ZarnErr_OK;
}

bool App::overrideECLastPingAfterEio(uint16_t osd) {
  try {
    return overrideECLastPingPeerTime(osd, 0);
  } catch (const std::exception& e) {
    ZLOG_WARN(LogTopic::General, "Failed to {} osd_id={} err={}", "override the ec last ping of", osd, e.what());
    return false;
  }
}

void App::addLastPingHooks(OsdStoreHooks& h) {
  // Each finds the maps and the node store at the call: the osd store is
  // built before them, and a hook met before them answers "failed". An
  // exception of one exchange fails that exchange only.
  auto guarded = [](const char* what, uint16_t osd, auto&& fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      ZLOG_WARN(LogTopic::General, "Failed to {} osd_id={} err={}", what, osd, e.what());
      return false;
    }
  };
  h.check_mirror_ping_peer = [this, guarded](uint16_t osd, int64_t* last_ping) {
    return guarded("ask the mirror peer for the last ping of", osd,
                   [&] { return checkMirrorPingPeer(osd, last_ping); });
  };
  h.check_ec_ping_peer = [this, guarded](uint16_t osd, int64_t* last_ping) {
    return guarded("ask the ec master for the last ping of", osd,
                   [&] { return checkECPingPeer(osd, last_ping); });
  };
  h.override_mirror_last_ping = [this, guarded](uint16_t osd, int64_t time) {
    return guarded("override the mirror last ping of", osd,
                   [&] { return overrideMirrorLastPingPeerTime(osd, time); });
  };
  h.override_ec_last_ping_time = [this, guarded](uint16_t osd, int64_t time) {
    return guarded("override the ec last ping of", osd, [&] { return overrideECLastPingPeerTime(osd, time); });
  };
  h.override_ec_last_ping = [this](uint16_t osd) { return overrideECLastPingAfterEio(osd); };
  h.write_ec_resyncing_params = [this](uint16_t osd, uint16_t peer, bool full, int64_t start) {
    return osd_store_ != nullptr && osd_store_->WriteECResyncingParams(osd, peer, full, start);
  };
}

void App::installLastPingHandlers() {
  MirrorMapper* mirror = mirror_mapper();
  ECMapper* ec = ec_mapper();
  auto env = std::make_shared<LastPingEnv>();
  env->store = osd_store_.get();
  env->from_mgr_or_oss = [this](const NetMessage::RespCtx& ctx) {
    return IsFromMgr(ctx) || (oss_gate_ != nullptr && oss_gate_->IsFromOss(ctx));
  };
  env->from_mirror_partner = [this, mirror](const NetMessage::RespCtx& ctx, uint16_t osd) {
    bool is_master = false;
    const uint16_t peer = mirror != nullptr ? mirror->peer_osd_id(osd, &is_master) : 0;
    return peer != 0 && peer != osd && IsFromNodeOfOsd(ctx, peer);
  };
  env->from_ec_member = [this, ec](const NetMessage::RespCtx& ctx, uint16_t osd) {
    if (ec == nullptr) return false;
    ECState state = ECState_None;
    const uint16_t group = ec->GetECGroupID(osd, &state);
    ECGroup g;
    if (group == 0 || !ec->GetGroup(group, &g)) return false;
    // The master's own node counts too: an erasure-coded write that meets a
    // disk error on the master's osd asks its own node for the override.
    for (uint16_t member : g.osds)
      if (member != 0 && IsFromNodeOfOsd(ctx, member)) return true;
    return false;
  };
  env->from_node_of = [this](const NetMessage::RespCtx& ctx, uint16_t osd) { return IsFromNodeOfOsd(ctx, osd); };
  env->abort_mirror_job = [this](uint16_t osd) {
    MirrorResyncer* r = mirror_resyncer();
    return r != nullptr && r->AbortJob(osd);
  };
  env->ec_job = [this](uint16_t local, uint16_t peer, bool* running, int64_t* since) {
    ECResyncer* r = ec_resyncer();
    OssECResyncJobStats st;
    if (r == nullptr || !r->GetJobStats(local, peer, &st)) return false;
    *running = st.status == RESYNC_JOB_RUNNING;
    *since = st.resync_start_ts;
    return true;
  };
  env->abort_ec_job = [this](uint16_t local, uint16_t peer) {
    if (ECResyncer* r = ec_resyncer()) (void)r->AbortJob(local, peer);
  };
  env->peer_node = [this](uint16_t peer, unsigned feature, bool* has_feature) -> uint32_t {
    uint32_t node_id = 0;
    std::shared_ptr<Node> node = nodeOfOsdForLastPing(peer, &node_id);
    if (!node) return 0;
    *has_feature = node->HasFeature(feature);
    return node_id;
  };
  last_ping_env_ = env;
  context_->Lend(env.get());
}

void App::uninstallLastPingHandlers() { context_->Withdraw(last_ping_env_.get()); }
