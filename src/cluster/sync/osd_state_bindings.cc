#include "cluster/sync/osd_state_bindings.h"

#include <algorithm>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/sync/cluster_view.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/mgr_requester.h"
#include "cluster/sync/osd_consistency_msg_ex.h"
#include "cluster/sync/oss_gate.h"
#include "cluster/sync/peer_state_requests.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/catalogue/ec_resync_params_msgs.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/rpc/msg_lib.h"
#include "nodes/node.h"
#include "nodes/node_list_msgs.h"
#include "nodes/node_store_servers.h"
#include "storage/chunk/synced_storage_paths.h"
#include "storage/osd/osd_lock_store.h"
#include "storage/osd/osd_store.h"

namespace {

// The answer wait of every request here: the mgr and the peers may take
// their time.
constexpr RpcTimeoutCfg kAnswerWait{MsgLib::kDefaultWaitMs, false, true};

FlagSend Exchange(const std::shared_ptr<Node>& node, NetMessage* req, uint32_t resp_op) {
  FlagSend out;
  out.node = node->num_id;
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, req, resp_op, kAnswerWait);
  auto* answer = dynamic_cast<SimpleIntMsg*>(ctx.resp_msg);
  if (ctx.err != ZarnErr_OK || answer == nullptr) {
    out.kind = FlagSend::kSendFailed;
    out.result = ctx.err != ZarnErr_OK ? ctx.err : ZarnErr_InternalError;
    return out;
  }
  out.kind = FlagSend::kAnswered;
  out.result = answer->value;
  return out;
}

// One osd's consistency state. To the mgr: the plain announcement. To a
// slave's server: with "do not report" and the second flag byte, which makes
// it apply the state even to an osd it would refuse as just restarted.
FlagSend SendConsistencyState(const std::shared_ptr<Node>& node, uint16_t osd, bool dirty, bool to_peer) {
  const std::list<uint16_t> ids{osd};
  const std::list<uint8_t> states{
      static_cast<uint8_t>(dirty ? OsdConsistencyState_Dirty : OsdConsistencyState_Clean)};
  SetOsdConsistencyStatesMsg msg(&ids, &states);
  if (to_peer) {
    msg.header.featureFlags |= SetOsdConsistencyStatesMsg::FLAG_NO_NOTIFY;
    msg.isForce = true;
  }
  return Exchange(node, &msg, OpCodes::kSetOsdConsistencyStatesResp);
}

std::shared_ptr<Node> NodeOfOsd(OsdMapper* osds, NodeStoreServers* oss, uint16_t osd, uint32_t* node_id) {
  *node_id = osds != nullptr ? osds->GetNodeByOsd(osd) : 0;
  if (*node_id == 0 || oss == nullptr) return nullptr;
  return oss->RefNode(*node_id);
}

constexpr uint32_t kNodeTypeOss = 2;

}  // namespace

void AddLiveOsdStateHooks(OsdStoreHooks& h, std::function<OsdStoreSources()> sources) {
  auto src = std::make_shared<std::function<OsdStoreSources()>>(std::move(sources));
  h.publish_osd_state = [src](uint16_t osd, uint32_t state) {
    MgrRequester* mgr = (*src)().mgr;
    if (mgr == nullptr) return false;
    CoreSync::publishOsdState(*mgr, osd, static_cast<OsdConsistencyState>(state));
    return true;
  };
  h.mirror_role = [src](uint16_t osd, uint16_t group) {
    MirrorMapper* m = (*src)().maps.mirror;
    return m ? static_cast<int>(m->peer_state(osd, group)) : 0;
  };
  h.ec_role = [src](uint16_t osd, uint16_t group) {
    ECMapper* m = (*src)().maps.ec;
    return m ? static_cast<int>(m->GetECState(osd, group)) : 0;
  };
  h.mirror_peer = [src](uint16_t osd) -> uint16_t {
    MirrorMapper* m = (*src)().maps.mirror;
    bool is_master = false;
    return m ? m->peer_osd_id(osd, &is_master) : 0;
  };
  h.is_ec_osd = [src](uint16_t osd) {
    ECMapper* m = (*src)().maps.ec;
    return m != nullptr && m->IsECOsd(osd);
  };
  h.mirror_groups = [src] {
    std::map<uint16_t, std::pair<uint16_t, uint16_t>> out;
    MirrorMapper* m = (*src)().maps.mirror;
    if (m == nullptr) return out;
    std::list<uint16_t> ids, masters, slaves;
    m->GetMappingAsLists(ids, masters, slaves);
    auto a = masters.begin();
    auto b = slaves.begin();
    for (auto i = ids.begin(); i != ids.end() && a != masters.end() && b != slaves.end(); ++i, ++a, ++b)
      out.emplace(*i, std::make_pair(*a, *b));
    return out;
  };
  h.up_clean = [src](uint16_t osd) {
    OsdStateStore* s = (*src)().maps.states;
    return s != nullptr && s->IsStateUpClean(osd);
  };
  h.fetch_osd_states = [src](std::list<uint16_t>& ids, std::list<uint8_t>& reach, std::list<uint8_t>& cons) {
    MgrRequester* mgr = (*src)().mgr;
    if (mgr == nullptr || mgr->MasterMgrText().empty()) return 1;
    GetOsdStatesMsg req;
    req.value = static_cast<int32_t>(kNodeTypeOss);
    auto answer = mgr->Call<GetOsdStatesRespMsg>(req);
    if (!answer || !answer->ShapeOk()) return 2;
    ids = answer->osdIds.get();
    reach = answer->reachStates.get();
    cons = answer->consistencyStates.get();
    return 0;
  };
}

OsdFlagHooks MakeLiveOsdFlagHooks(const OsdStateMaps& maps, OsdLockStore* locks,
                                  std::function<std::shared_ptr<Node>()> master_mgr) {
  MirrorMapper* mirror = maps.mirror;
  ECMapper* ec = maps.ec;
  OsdMapper* osds = maps.osds;
  OsdStateStore* states = maps.states;
  NodeStoreServers* oss = maps.oss;
  OsdFlagHooks h;
  if (mirror != nullptr)
    h.mirror_peer = [mirror](uint16_t osd, bool* is_master) { return mirror->peer_osd_id(osd, is_master); };
  if (ec != nullptr)
    h.ec_peers = [ec](uint16_t osd, bool* is_master) { return ec->peer_osd_ids(osd, is_master); };
  if (osds != nullptr) h.osd_mapped = [osds](uint16_t osd) { return osds->HasOsd(osd); };
  if (states != nullptr) {
    h.cluster_state = [states](uint16_t osd, OsdPeerState* out) {
      CombinedOsdState s;
      if (!states->GetState(osd, s)) return false;
      out->reach = s.reachState;
      out->consistency = s.consistencyState;
      return true;
    };
  }
  h.announce_to_mgr = [master_mgr = std::move(master_mgr)](uint16_t osd, bool dirty) {
    std::shared_ptr<Node> mgr = master_mgr ? master_mgr() : nullptr;
    if (!mgr) return FlagSend{};
    return SendConsistencyState(mgr, osd, dirty, false);
  };
  h.inform_slave = [osds, oss](uint16_t slave) {
    FlagSend out;
    std::shared_ptr<Node> node = NodeOfOsd(osds, oss, slave, &out.node);
    if (!node) return out;
    return SendConsistencyState(node, slave, true, true);
  };
  h.send_ec_resync_params = [osds, oss](uint16_t peer, uint16_t master, bool full, int64_t start_ts,
                                        bool cleanup) {
    FlagSend out;
    std::shared_ptr<Node> node = NodeOfOsd(osds, oss, peer, &out.node);
    if (!node) return out;
    OsdECResyncParamsSettingMsg msg;
    msg.osd = peer;
    msg.master_osd = master;
    msg.is_cleanup = cleanup ? 1 : 0;
    msg.is_fullresync = full ? 1 : 0;
    msg.resync_start_ts = start_ts;
    return Exchange(node, &msg, OpCodes::kOsdECResyncParamsSettingResp);
  };
  if (locks != nullptr) {
    h.try_lock_osd = [locks](uint16_t osd) {
      bool locked = false;
      locks->tryLockOsd(osd, &locked);
      return locked;
    };
    h.unlock_osd = [locks](uint16_t osd) { locks->unlockOsd(osd); };
  }
  return h;
}

void BindOsdStoreViews(ClusterView& view, OsdStore* store, SyncedStoragePaths* paths) {
  view.restart_path_lock_sequence = [paths](int64_t value) {
    if (paths != nullptr) paths->RestartSequence(value);
  };
  view.local_osds = [store] {
    std::vector<std::pair<uint16_t, std::string>> out;
    if (store == nullptr) return out;  // a daemon without storage has no local osd
    std::list<uint16_t> ids;
    store->getAllOsdIDs(&ids);
    for (uint16_t id : ids) {
      std::string path;
      if (!store->GetPath(id, &path)) path.clear();
      out.emplace_back(id, path);
    }
    return out;
  };
  // Without storage the map downloads skip the store's hooks, which stay
  // empty.
  if (store == nullptr) return;
  view.sync_osd_store_mirror_groups = [store](const std::list<uint16_t>& ids, const std::list<uint16_t>& masters,
                                              const std::list<uint16_t>& slaves) {
    store->syncMirrorGroupMap(ids, masters, slaves);
  };
  view.sync_osd_store_standby_groups = [store](const std::list<uint16_t>& ids, const std::list<uint16_t>& masters,
                                               const std::list<uint16_t>& standbys) {
    store->syncStandbyGroupMap(ids, masters, standbys);
  };
  view.sync_osd_store_ec_groups = [store](const std::list<uint16_t>& ids, const std::list<ECGroup>& groups) {
    std::list<std::vector<uint16_t>> osds;
    for (const ECGroup& g : groups) osds.push_back(g.osds);
    store->SyncECGroupMap(ids, osds);
  };
  view.check_local_osd_nonblock_for_ec = [store] { store->CheckLocalOsdNonblockForEC(); };
  view.reset_master_osd_rpc_err = [store](const std::list<uint16_t>& promoted) {
    store->ResetMasterOsdRpcErr(promoted);
  };
  view.reset_ec_master_osd_rpc_err = [store](const std::list<uint16_t>& promoted) {
    store->ResetECMasterOsdRpcErr(promoted);
  };
}

std::shared_ptr<OsdConsistencyEnv> MakeLiveOsdConsistencyEnv(OsdStore* store, const MgrGate* mgr_gate,
                                                             const OssGate* oss_gate, const SyncContext* sync) {
  auto env = std::make_shared<OsdConsistencyEnv>();
  if (store != nullptr) {
    env->local_osds = [store] { return store->LocalOsdIDs(); };
    env->osd_epoch = [store](uint16_t osd, uint32_t* epoch) {
      std::shared_ptr<OsdData> d = store->GetOsdData(osd);
      if (!d) return false;
      *epoch = d->epoch.load();
      return true;
    };
    // A group peer writes its last-ping record of an osd it sees clean, and
    // it cannot be told from a mgr at the same address: every sender gets
    // the view that holds an osd whose new-osd check is open.
    env->get_states = [store](const std::vector<uint16_t>& osds) { return store->PeerConsistencyStates(osds); };
    env->set_state = [store](uint16_t osd, OsdConsistencyState state, bool notify, bool mark) {
      return store->SetState(osd, state, notify, mark);
    };
    env->ec_resync_master = [store](uint16_t osd) {
      uint16_t master = 0;
      return store->GetECResyncMaster(osd, &master) ? master : uint16_t{0};
    };
  }
  env->from_mgr = [mgr_gate](const NetMessage::RespCtx& ctx) {
    return mgr_gate != nullptr && mgr_gate->IsFromMgr(ctx);
  };
  env->from_oss = [oss_gate](const NetMessage::RespCtx& ctx) {
    return oss_gate != nullptr && oss_gate->IsFromOss(ctx);
  };
  env->from_partner_of = [oss_gate, sync](const NetMessage::RespCtx& ctx, uint16_t osd) {
    return oss_gate != nullptr && sync != nullptr &&
           OsdConsistencyEnv::FromPartnerOf(sync->view, *oss_gate, ctx, osd);
  };
  return env;
}

std::shared_ptr<PeerStateEnv> MakeLivePeerStateEnv(SyncContext& sync, OsdStateStore* states, OsdStore* store,
                                                   std::function<void(void (*job)(), int delay_ms)> requeue) {
  auto env = std::make_shared<PeerStateEnv>();
  SyncContext* s = &sync;
  env->view = &s->view;
  env->local_osds = [s] {
    std::vector<uint16_t> ids = s->view.LocalOsdIds();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  NodeStoreServers* osses = s->oss_nodes;
  env->ref_node = [osses](uint32_t id) { return osses != nullptr ? osses->RefNode(id) : nullptr; };
  env->osd_up = [states](uint16_t osd) {
    CombinedOsdState st;
    return states != nullptr && states->GetState(osd, st) && st.reachState == OsdReachState_Up;
  };
  env->ask = [](const std::shared_ptr<Node>& node, uint16_t peer, std::vector<OsdConsistencyState>* out) {
    GetOsdConsistencyStatesMsg req({peer});
    MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &req, GetOsdConsistencyStatesRespMsg::kOpcode, kAnswerWait);
    auto* resp = dynamic_cast<GetOsdConsistencyStatesRespMsg*>(ctx.resp_msg);
    if (ctx.err != ZarnErr_OK || resp == nullptr) return false;
    *out = resp->consistencyStates;
    return true;
  };
  env->requeue = std::move(requeue);
  if (store != nullptr) {
    env->mirror_needs_resync = [store](uint16_t osd, int* state) {
      return store->MirrorNeedsResyncState(osd, state);
    };
    // The store logs an osd it does not know and reads it as unmarked.
    env->ec_needs_resync = [store](uint16_t osd, uint16_t peer, int* state) {
      *state = store->GetECNeedsResyncState(osd, peer);
      return true;
    };
    env->write_last_ping = [store](uint16_t osd) { store->WriteLastPingPeerTime(osd); };
    env->write_ec_last_ping = [store](uint16_t osd, uint16_t peer) { store->WriteECLastPingPeerTime(osd, peer); };
  }
  return env;
}
