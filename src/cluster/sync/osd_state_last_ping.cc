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

// The wait of the exchanges after a disk error, which nothing tries again:
// the mgr and the peers may take their time.
constexpr RpcTimeoutCfg kAnswerWait{MsgLib::kDefaultWaitMs, false, true};

// One exchange waiting `wait_ms` for its answer, without the framework's
// second try: the new-osd check tries again itself, later, and its first
// attempt must stay within its wait while the peer may be starting too.
MsgLib::RpcCtx AskOnce(std::shared_ptr<Node> node, NetMessage* req, uint32_t resp_op, int wait_ms) {
  ReqRespArgs args;
  args.node_ref = std::move(node);
  args.node = args.node_ref.get();
  args.req = req;
  args.resp_op = resp_op;
  args.timeout = RpcTimeoutCfg{wait_ms, false, true};
  MsgLib::RpcCtx ctx;
  ctx.err = MsgLib::SendReqComm(&args);
  ctx.resp_buf = args.resp_buf;
  ctx.resp_msg = args.resp_msg;
  args.resp_buf = nullptr;
  args.resp_msg = nullptr;
  return ctx;
}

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

// A partner that does not know this node yet (it is starting too), or whose
// osd is down, answers -1: that is no time, and the question is asked again.
PeerExchange CheckMirrorPingPeer(const OsdStateMaps& maps, uint16_t osd, int wait_ms, int64_t* last_ping) {
  const uint16_t peer = MirrorPeerOf(maps.mirror, osd);
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = NodeOfOsd(maps, peer, &node_id);
  if (!node) {
    ZLOG_WARN(LogTopic::Mirroring, "Failed to ref node from slave. mirror_osd_id={}", peer);
    return peer == 0 ? PeerExchange::kNoPeer : PeerExchange::kAgain;
  }
  GetLastpingpeerMsg req(peer);
  MsgLib::RpcCtx ctx = AskOnce(std::move(node), &req, OpCodes::kGetLastPingPeerResp, wait_ms);
  auto* answer = dynamic_cast<SimpleInt64Msg*>(ctx.resp_msg);
  if (ctx.err != ZarnErr_OK || answer == nullptr) {
    ZLOG_WARN(LogTopic::Mirroring, "Failed to get last ping peer from slave. mirror_osd_id={}", peer);
    return PeerExchange::kAgain;
  }
  ZLOG_INFO(LogTopic::Mirroring, "Get lastpingpeer from slave. last_ping_peer={}, mirror_osd_id={}",
            answer->value, peer);
  if (answer->value < 0) return PeerExchange::kAgain;
  *last_ping = answer->value;
  return PeerExchange::kDone;
}

// The answer's result: 0 the time holds, 1 an override is in force at the
// master (its next resync follows the override: no time here), anything
// else (its osd down, or this node not known to it yet) asks again.
PeerExchange CheckECPingPeer(const OsdStateMaps& maps, uint16_t osd, int wait_ms, int64_t* last_ping) {
  const uint16_t master = ECMasterOf(maps.ec, osd);
  if (master != 0 && master == osd) {
    // A master keeps no time for itself: its own answer would be 0.
    ZLOG_DBG(LogTopic::Ec, "The ec osd is its group's master; nobody to ask. ec_osd_id={}", osd);
    *last_ping = 0;
    return PeerExchange::kDone;
  }
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = NodeOfOsd(maps, master, &node_id);
  if (!node) {
    ZLOG_WARN(LogTopic::Ec, "Failed to ref node from slave. ec_master_osd_id={}", master);
    return master == 0 ? PeerExchange::kNoPeer : PeerExchange::kAgain;
  }
  ECGetLastPingPeerMsg req(master, osd);
  MsgLib::RpcCtx ctx = AskOnce(std::move(node), &req, OpCodes::kECGetLastPingPeerResp, wait_ms);
  auto* answer = dynamic_cast<ECGetLastPingPeerRespMsg*>(ctx.resp_msg);
  if (ctx.err != ZarnErr_OK || answer == nullptr) {
    ZLOG_WARN(LogTopic::Ec, "Failed to get last ping perr from slave. master_osd_id={} slave_osd_id={}", master,
              osd);
    return PeerExchange::kAgain;
  }
  ZLOG_INFO(LogTopic::Ec,
            "Get ec lastpingpeer from salve. last_ping_peer={} ec_master_osd_id={} ec_slave_osd_id={} result={}",
            answer->last_ping, master, osd, answer->result);
  if (answer->result == 0) {
    *last_ping = answer->last_ping;
    return PeerExchange::kDone;
  }
  if (answer->result == 1) {
    *last_ping = 0;
    return PeerExchange::kDone;
  }
  return PeerExchange::kAgain;
}

PeerExchange OverrideMirrorLastPing(const OsdStateMaps& maps, uint16_t osd, int64_t time, int wait_ms) {
  const uint16_t peer = MirrorPeerOf(maps.mirror, osd);
  if (peer == 0) {
    ZLOG_WARN(LogTopic::Mirroring, "Failed to ref mirror group. mirror_osd_id={}", peer);
    return PeerExchange::kNoPeer;
  }
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = NodeOfOsd(maps, peer, &node_id);
  if (!node) {
    ZLOG_WARN(LogTopic::Mirroring, "Failed to ref node from mirror. mirror_osd_id={}", peer);
    return PeerExchange::kAgain;
  }
  SetLastMirrorCommOverrideMsg req;
  req.osd = peer;
  req.timestamp = time;
  req.restart_resync = 1;
  MsgLib::RpcCtx ctx = AskOnce(std::move(node), &req, OpCodes::kSetLastMirrorCommOverrideResp, wait_ms);
  auto* answer = dynamic_cast<SimpleIntMsg*>(ctx.resp_msg);
  return ctx.err == ZarnErr_OK && answer != nullptr && answer->value == ZarnErr_OK ? PeerExchange::kDone
                                                                                   : PeerExchange::kAgain;
}

// `wait_ms` < 0: the framework's wait, with its second try.
PeerExchange OverrideECLastPing(const OsdStateMaps& maps, uint16_t osd, int64_t time, int wait_ms) {
  const uint16_t master = ECMasterOf(maps.ec, osd);
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = master != 0 ? NodeOfOsd(maps, master, &node_id) : nullptr;
  if (!node) {
    ZLOG_WARN(LogTopic::Ec, "Failed to ref node={} master_osd={} slave_osd={}", node_id, master, osd);
    return master == 0 ? PeerExchange::kNoPeer : PeerExchange::kAgain;
  }
  SetLastECCommOverrideMsg req;
  req.local_osd = master;
  req.peer_osd = osd;
  req.timestamp = time;
  req.abort = 1;
  MsgLib::RpcCtx ctx =
      wait_ms < 0 ? MsgLib::SendReq(std::move(node), &req, OpCodes::kSetLastECCommOverrideResp, kAnswerWait)
                  : AskOnce(std::move(node), &req, OpCodes::kSetLastECCommOverrideResp, wait_ms);
  auto* answer = dynamic_cast<SimpleIntMsg*>(ctx.resp_msg);
  if (ctx.err != ZarnErr_OK || answer == nullptr) {
    ZLOG_WARN(LogTopic::Ec, "Failed to set last pingtime master_osd={} slave_osd={}", master, osd);
    return PeerExchange::kAgain;
  }
  ZLOG_INFO(LogTopic::Ec, "Mark slave full resync master_osd={} slave_osd={} err={}", master, osd,
            ZarnErrToStr(static_cast<ZarnErr>(answer->value)));
  return answer->value == ZarnErr_OK ? PeerExchange::kDone : PeerExchange::kAgain;
}

// An exception of one exchange fails that exchange only (it is tried again).
template <class Fn>
PeerExchange Guarded(const char* what, uint16_t osd, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    ZLOG_WARN(LogTopic::General, "Failed to {} osd_id={} err={}", what, osd, e.what());
    return PeerExchange::kAgain;
  }
}

}  // namespace

bool OverrideECLastPingAfterEio(const OsdStateMaps& maps, uint16_t osd) {
  return Guarded("override the ec last ping of", osd, [&] { return OverrideECLastPing(maps, osd, 0, -1); }) ==
         PeerExchange::kDone;
}

void AddLiveLastPingHooks(OsdStoreHooks& h, std::function<OsdStoreSources()> sources) {
  auto src = std::make_shared<std::function<OsdStoreSources()>>(std::move(sources));
  h.check_mirror_ping_peer = [src](uint16_t osd, int wait_ms, int64_t* last_ping) {
    return Guarded("ask the mirror peer for the last ping of", osd,
                   [&] { return CheckMirrorPingPeer((*src)().maps, osd, wait_ms, last_ping); });
  };
  h.check_ec_ping_peer = [src](uint16_t osd, int wait_ms, int64_t* last_ping) {
    return Guarded("ask the ec master for the last ping of", osd,
                   [&] { return CheckECPingPeer((*src)().maps, osd, wait_ms, last_ping); });
  };
  h.override_mirror_last_ping = [src](uint16_t osd, int64_t time, int wait_ms) {
    return Guarded("override the mirror last ping of", osd,
                   [&] { return OverrideMirrorLastPing((*src)().maps, osd, time, wait_ms); });
  };
  h.override_ec_last_ping_time = [src](uint16_t osd, int64_t time, int wait_ms) {
    return Guarded("override the ec last ping of", osd,
                   [&] { return OverrideECLastPing((*src)().maps, osd, time, wait_ms); });
  };
  h.override_ec_last_ping = [src](uint16_t osd) { return OverrideECLastPingAfterEio((*src)().maps, osd); };
  h.write_ec_resyncing_params = [src](uint16_t osd, uint16_t peer, bool full, int64_t start) {
    OsdStore* store = (*src)().store;
    return store != nullptr && store->WriteECResyncingParams(osd, peer, full, start);
  };
}
