#include "resync/ec/live_ec_resync.h"

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "common/config/config.h"
#include "ec/align/ec_peer_block_reader.h"
#include "ec/ec_io_helper.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "net/message/catalogue/ec_resync_msgs.h"
#include "net/message/catalogue/ec_resync_params_msgs.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/rpc/msg_lib.h"
#include "nodes/node.h"
#include "resync/ec/ec_peer_env.h"
#include "resync/ec/ec_resync_env.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/mirror/mirror_resyncer_dir_sync_slave.h"
#include "resync/mirror/resync_peer_calls.h"
#include "storage/kv/osd_kv.h"
#include "storage/osd/osd_store.h"

namespace {

constexpr unsigned kECResyncFeature = 12;

using resync_calls::IntAnswer;

// The master of the group `osd` is in; 0 for none.
uint16_t GroupMaster(ECMapper* ec, uint16_t osd) {
  if (ec == nullptr) return 0;
  ECState state = ECState_None;
  ECGroup g;
  const uint16_t id = ec->GetECGroupID(osd, &state);
  return id != 0 && ec->GetGroup(id, &g) ? g.master : 0;
}

void BindStore(OsdStore* store, ECMapper* ec, OsdStateStore* states, ECResyncEnv* env) {
  env->group_of = [ec](uint16_t osd, ECGroup* out) {
    if (ec == nullptr) return false;
    ECState state = ECState_None;
    const uint16_t id = ec->GetECGroupID(osd, &state);
    return id != 0 && ec->GetGroup(id, out);
  };
  env->ec_fd = [store](uint16_t osd) { return store->DupOsdFD(osd, OsdFDType::kEcFD); };
  env->mark_in_progress = [store](uint16_t master, uint16_t peer) {
    return !store->MarkECResyncInProgress(master, peer);
  };
  env->clear_in_progress = [store](uint16_t master, uint16_t peer) {
    store->ClearECResyncInProgress(master, peer);
  };
  env->in_progress = [store](uint16_t master, uint16_t peer) {
    return store->IsECResyncInProgress(master, peer);
  };
  env->is_local_osd = [store](uint16_t osd) {
    std::string path;
    return store->GetPath(osd, &path);
  };
  env->read_last_ping = [store](uint16_t master, uint16_t peer, bool* is_override) {
    return store->ReadECLastPingPeerTime(master, peer, is_override);
  };
  env->remove_override = [store](uint16_t master, uint16_t peer) {
    store->RemoveECLastPingPeerTimeOverrideFile(master, peer);
  };
  env->set_needs_resync = [store](uint16_t master, uint16_t peer, bool needs) {
    return store->SetECNeedsResync(master, peer, needs);
  };
  env->redo_pending = [](uint16_t osd, const std::string& chunk) {
    ChunkHandlerEnv* c = ChunkHandlerEnv::Current();
    return c != nullptr && c->ec_redo_pending(osd, chunk);
  };
  env->redo_async = [ec, store](uint16_t osd, const std::string& chunk, const std::string& dir) {
    std::string path;
    bool is_master = false;
    ChunkHandlerEnv* c = ChunkHandlerEnv::Current();
    if (c == nullptr || ec == nullptr || !store->GetPath(osd, &path)) return 1;
    (void)ec->peer_osd_ids(osd, &is_master);  // only is_master
    if (!is_master) return 1;
    // A redo the scheduler refused (full or stopping) will not run: the
    // slave fails the file then, rather than waiting for it.
    return c->redo_prepare_data_async(osd, chunk, dir, false) == ZarnErr_OK ? 0 : 1;
  };
  env->osd_usable = [states](uint16_t osd) {
    return states != nullptr && ECIOHelper::CheckOsdStatus(*states, osd) == ZarnErr_OK;
  };
}

void BindRequests(ECResyncEnv* env) {
  env->send_plain_start_notice = [](const std::shared_ptr<Node>& node, uint16_t peer) {
    OssResyncStartedMsg msg(peer);
    msg.header.featureFlags |= OssResyncStartedMsg::kFromEC;
    msg.header.aux16 = peer;
    return IntAnswer(node, &msg, OpCodes::kOssResyncStartedResp);
  };
  env->send_ec_start_notice = [](const std::shared_ptr<Node>& node, uint16_t peer, uint16_t master, bool full,
                                 ECPeerParams* out) {
    OsdECResyncStartedMsg msg;
    msg.osd_id = peer;
    msg.master_osd = master;
    msg.full = full ? 1 : 0;
    msg.header.aux16 = peer;
    MsgLib::RpcCtx ctx =
        MsgLib::SendReq(node, &msg, OpCodes::kOsdECResyncStartedResp, resync_calls::AnswerWait());
    if (ctx.err != ZarnErr_OK) return PeerCall{ctx.err, 0};
    auto* answer = dynamic_cast<OsdECResyncStartedRespMsg*>(ctx.resp_msg);
    if (answer == nullptr) return PeerCall{ZarnErr_InternalError, 0};
    if (answer->result == 0 && answer->has_interrupted_resync != 0) {
      out->has_interrupted_resync = true;
      out->peer_osd_id = answer->peer_osd_id;
      out->is_fullresync = answer->is_fullresync != 0;
      out->resync_start_ts = answer->resync_start_ts;
    }
    return PeerCall{ZarnErr_OK, answer->result};
  };
  env->send_params = [](const std::shared_ptr<Node>& node, uint16_t peer, uint16_t master, bool full,
                        int64_t start_ts) {
    OsdECResyncParamsSettingMsg msg;
    msg.osd = peer;
    msg.master_osd = master;
    msg.is_cleanup = 0;
    msg.is_fullresync = full ? 1 : 0;
    msg.resync_start_ts = start_ts;
    msg.header.aux16 = peer;
    return IntAnswer(node, &msg, OpCodes::kOsdECResyncParamsSettingResp);
  };
  env->send_consistency = [](const std::shared_ptr<Node>& node, uint16_t peer, OsdConsistencyState state,
                             uint16_t master) {
    const std::list<uint16_t> ids{peer};
    const std::list<uint8_t> list{static_cast<uint8_t>(state)};
    SetOsdConsistencyStatesMsg msg(&ids, &list);
    msg.header.featureFlags |= SetOsdConsistencyStatesMsg::FLAG_MARK_OSD;
    if (master != 0) msg.SetMasterOsd(master);
    return IntAnswer(node, &msg, OpCodes::kSetOsdConsistencyStatesResp);
  };
  env->send_piece = [](const std::shared_ptr<Node>& node, const ResyncPiece& p, int timeout_ms) {
    return resync_calls::SendPiece(node, p, timeout_ms);
  };
  env->remove_on_peer = [](const std::shared_ptr<Node>& node, uint16_t peer, const std::string& rel,
                           std::vector<std::string>* not_removed) {
    return RemoveOnECPeer(node, peer, {rel}, not_removed);
  };
  env->get_xattrs = [](const std::shared_ptr<Node>& node, uint16_t osd, const std::string& rel,
                       std::map<std::string, std::string>* out) {
    ECGetChunkFileXAttrMsg msg;
    msg.osd_id = osd;
    msg.flags =
        ECGetChunkFileXAttrMsg::kEof | ECGetChunkFileXAttrMsg::kBlockSize | ECGetChunkFileXAttrMsg::kStartIndex;
    msg.path = rel;
    msg.header.aux16 = osd;
    MsgLib::RpcCtx ctx =
        MsgLib::SendReq(node, &msg, OpCodes::kECGetChunkFileXAttrResp, resync_calls::AnswerWait());
    if (ctx.err != ZarnErr_OK) return PeerCall{ctx.err, 0};
    auto* answer = dynamic_cast<ECGetChunkFileXAttrRespMsg*>(ctx.resp_msg);
    if (answer == nullptr) return PeerCall{ZarnErr_InternalError, 0};
    *out = answer->xattrs;
    return PeerCall{ZarnErr_OK, answer->result};
  };
  env->set_xattrs = [](const std::shared_ptr<Node>& node, uint16_t osd, const std::string& rel, int64_t eof,
                       int64_t bs, uint32_t si) {
    ECSetChunkFileXAttrMsg msg;
    msg.osd_id = osd;
    msg.xattr_flags = 1;
    msg.path = rel;
    msg.eof = eof;
    msg.block_size = bs;
    msg.start_index = si;
    msg.header.aux16 = osd;
    return IntAnswer(node, &msg, OpCodes::kECSetChunkFileXAttrResp);
  };
}

}  // namespace

LiveECResync MakeLiveECResync(const LiveResyncParts& parts, ECMapper* ec, uint32_t local_node_id) {
  LiveECResync live;
  live.env = std::make_unique<ECResyncEnv>();
  ECResyncEnv* env = live.env.get();
  MirrorResyncEnv shared;
  BindLiveStoreHooks(parts, &shared);
  CopyStoreHooks(shared, env);
  const Config* config = parts.config;
  env->settings = [config] {
    ECResyncSettings s;
    ReadResyncSettings(*config, &s);
    s.resync_timeout_sec = config->resync_timeout_sec.Val();
    return s;
  };
  env->has_ec_resync_feature = [](const std::shared_ptr<Node>& node) {
    return node->HasFeature(kECResyncFeature);
  };
  BindStore(parts.store, ec, parts.states, env);
  BindRequests(env);
  auto node_of_osd = env->node_of_osd;
  env->read_peer_blocks = MakeECPeerBlockReader(
      [node_of_osd](uint16_t osd) {
        uint32_t id = 0;
        return node_of_osd(osd, &id);
      },
      local_node_id);

  live.resyncer = std::make_unique<ECResyncer>(env);
  ECResyncer* resyncer = live.resyncer.get();
  resyncer->group_peers = [ec](uint16_t osd, bool* is_master) {
    return ec != nullptr ? ec->peer_osd_ids(osd, is_master) : std::vector<uint16_t>{};
  };
  resyncer->group_master = [ec](uint16_t osd) { return GroupMaster(ec, osd); };

  // The directory slaves share one environment: the mirror slave's in its
  // EC mode. It lives in the factory below, as long as the env. No job runs
  // before the manager is returned, so the factory can be filled after it
  // is built; a slave that gives up aborts its pair through that manager.
  auto dir_env = std::make_shared<MirrorDirSyncEnv>();
  dir_env->ec = true;
  dir_env->node_of_osd = env->node_of_osd;
  dir_env->cluster_state = env->cluster_state;
  dir_env->replica_fd = env->ec_fd;
  dir_env->list_dir = &ListOnECPeer;
  dir_env->remove_paths = &RemoveOnECPeer;
  // No job is no error.
  dir_env->abort_pair = [resyncer](uint16_t master, uint16_t peer) { (void)resyncer->AbortJob(master, peer); };
  env->make_dir_slave = [dir_env](uint16_t master, uint16_t peer, ManyWriteManyReadQueue<ForSyncDir>* queue,
                                  uint8_t index) -> MirrorResyncSlave* {
    return new MirrorResyncerDirSyncSlave(master, queue, index, dir_env.get(), peer);
  };
  return live;
}

std::shared_ptr<ECPeerEnv> MakeLiveECPeerEnv(OsdStore* store, ECMapper* ec,
                                             const std::unique_ptr<ECResyncer>* resyncer) {
  auto env = std::make_shared<ECPeerEnv>();
  env->group_master = [ec](uint16_t osd) { return GroupMaster(ec, osd); };
  env->is_ec_osd = [ec](uint16_t osd) { return ec != nullptr && ec->IsECOsd(osd); };
  if (store != nullptr) {
    env->ec_fd = [store](uint16_t osd) { return store->DupOsdFD(osd, OsdFDType::kEcFD); };
    env->read_params = [store](uint16_t osd, bool* found, uint16_t* master, bool* full, int64_t* ts) {
      return store->ReadECResyncingParams(osd, *found, *master, *full, *ts);
    };
    env->rebuild_kv = [store](uint16_t osd) {
      std::shared_ptr<OsdKV> kv = store->FindOsdKV(osd);
      return kv ? kv->Rebuild() : ZarnErr_UnknownOsd;
    };
    env->set_resync_master = [store](uint16_t osd, uint16_t master) { store->SetECResyncMaster(osd, master); };
  }
  env->job_stats = [resyncer](uint16_t master, uint16_t peer, OssECResyncJobStats* out) {
    ECResyncer* r = resyncer != nullptr ? resyncer->get() : nullptr;
    return r != nullptr && r->GetJobStats(master, peer, out);
  };
  return env;
}
