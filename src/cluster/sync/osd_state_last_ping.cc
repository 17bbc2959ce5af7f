// The osd store's last-ping exchanges with the group peers: the questions,
// the overrides, the peer and its node found through the maps and the oss
// node store.
#include <algorithm>
#include <exception>
#include <list>
#include <memory>
#include <utility>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/osd_state_bindings.h"
#include "common/logger.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/last_ping_msgs.h"
#include "net/message/request_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/rpc/msg_lib.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "storage/osd/osd_store.h"

namespace {

// The answer wait of every request here: the mgr and the peers may take
// their time.
constexpr RpcTimeoutCfg kAnswerWait{MsgLib::kDefaultWaitMs, false, true};

std::shared_ptr<Node> NodeOfOsd(const OsdStateMaps& maps, uint16_t osd, uint32_t* node_id) {
  *node_id = maps.osds != nullptr ? maps.osds->GetNodeByOsd(osd) : 0;
  if (*node_id == 0 || maps.oss == nullptr) return nullptr;
  return maps.oss->RefNode(*node_id);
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

uint16_t MirrorPeerOf(MirrorMapper* mirror, uint16_t osd) {
  bool is_master = false;
  return mirror != nullptr ? mirror->peer_osd_id(osd, &is_master) : 0;
}

bool CheckMirrorPingPeer(const OsdStateMaps& maps, uint16_t osd, int64_t* last_ping) {
  const uint16_t peer = MirrorPeerOf(maps.mirror, osd);
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = NodeOfOsd(maps, peer, &node_id);
  if (!node) {
    ZLOG_WARN(LogTopic::Mirroring, "Failed to ref node from slave. mirror_osd_id={}", peer);
    return false;
  }
  GetLastpingpeerMsg req(peer);
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &req, OpCodes::kGetLastPingPeerResp, kAnswerWait);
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

bool CheckECPingPeer(const OsdStateMaps& maps, uint16_t osd, int64_t* last_ping) {
  const uint16_t master = ECMasterOf(maps.ec, osd);
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = NodeOfOsd(maps, master, &node_id);
  if (!node) {
    ZLOG_WARN(LogTopic::Ec, "Failed to ref node from slave. ec_master_osd_id={}", master);
    return false;
  }
  ECGetLastPingPeerMsg req(master, osd);
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &req, OpCodes::kECGetLastPingPeerResp, kAnswerWait);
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

bool OverrideMirrorLastPing(const OsdStateMaps& maps, uint16_t osd, int64_t time) {
  const uint16_t peer = MirrorPeerOf(maps.mirror, osd);
  if (peer == 0) {
    ZLOG_WARN(LogTopic::Mirroring, "Failed to ref mirror group. mirror_osd_id={}", peer);
    return false;
  }
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = NodeOfOsd(maps, peer, &node_id);
  if (!node) {
    ZLOG_WARN(LogTopic::Mirroring, "Failed to ref node from mirror. mirror_osd_id={}", peer);
    return false;
  }
  SetLastMirrorCommOverrideMsg req;
  req.osd = peer;
  req.timestamp = time;
  req.restart_resync = 1;
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &req, OpCodes::kSetLastMirrorCommOverrideResp, kAnswerWait);
  auto* answer = dynamic_cast<SimpleIntMsg*>(ctx.resp_msg);
  return ctx.err == ZarnErr_OK && answer != nullptr && answer->value == ZarnErr_OK;
}

bool OverrideECLastPing(const OsdStateMaps& maps, uint16_t osd, int64_t time) {
  const uint16_t master = ECMasterOf(maps.ec, osd);
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = master != 0 ? NodeOfOsd(maps, master, &node_id) : nullptr;
  if (!node) {
    ZLOG_WARN(LogTopic::Ec, "Failed to ref node={} master_osd={} slave_osd={}", node_id, master, osd);
    return false;
  }
  SetLastECCommOverrideMsg req;
  req.local_osd = master;
  req.peer_osd = osd;
  req.timestamp = time;
  req.abort = 1;
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &req, OpCodes::kSetLastECCommOverrideResp, kAnswerWait);
  auto* answer = dynamic_cast<SimpleIntMsg*>(ctx.resp_msg);
  if (ctx.err != ZarnErr_OK || answer == nullptr) {
    ZLOG_WARN(LogTopic::Ec, "Failed to set last pingtime master_osd={} slave_osd={}", master, osd);
    return false;
  }
  ZLOG_INFO(LogTopic::Ec, "Mark slave full resync master_osd={} slave_osd={} err={}", master, osd,
            ZarnErrToStr(static_cast<ZarnErr>(answer->value)));
  return answer->value == ZarnErr_OK;
}

// An exception of one exchange fails that exchange only.
template <class Fn>
bool Guarded(const char* what, uint16_t osd, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    ZLOG_WARN(LogTopic::General, "Failed to {} osd_id={} err={}", what, osd, e.what());
    return false;
  }
}

}  // namespace

bool OverrideECLastPingAfterEio(const OsdStateMaps& maps, uint16_t osd) {
  return Guarded("override the ec last ping of", osd, [&] { return OverrideECLastPing(maps, osd, 0); });
}

void AddLiveLastPingHooks(OsdStoreHooks& h, std::function<OsdStoreSources()> sources) {
  auto src = std::make_shared<std::function<OsdStoreSources()>>(std::move(sources));
  h.check_mirror_ping_peer = [src](uint16_t osd, int64_t* last_ping) {
    return Guarded("ask the mirror peer for the last ping of", osd,
                   [&] { return CheckMirrorPingPeer((*src)().maps, osd, last_ping); });
  };
  h.check_ec_ping_peer = [src](uint16_t osd, int64_t* last_ping) {
    return Guarded("ask the ec master for the last ping of", osd,
                   [&] { return CheckECPingPeer((*src)().maps, osd, last_ping); });
  };
  h.override_mirror_last_ping = [src](uint16_t osd, int64_t time) {
    return Guarded("override the mirror last ping of", osd,
                   [&] { return OverrideMirrorLastPing((*src)().maps, osd, time); });
  };
  h.override_ec_last_ping_time = [src](uint16_t osd, int64_t time) {
    return Guarded("override the ec last ping of", osd,
                   [&] { return OverrideECLastPing((*src)().maps, osd, time); });
  };
  h.override_ec_last_ping = [src](uint16_t osd) { return OverrideECLastPingAfterEio((*src)().maps, osd); };
  h.write_ec_resyncing_params = [src](uint16_t osd, uint16_t peer, bool full, int64_t start) {
    OsdStore* store = (*src)().store;
    return store != nullptr && store->WriteECResyncingParams(osd, peer, full, start);
  };
}
