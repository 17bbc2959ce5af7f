#include "resync/mirror/live_mirror_resync.h"

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "cluster/maps/mirror_mapper.h"
#include "cluster/sync/core_sync.h"
#include "common/config/config.h"
#include "handlers/chunk/rm_chunk_paths_msg.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/rpc/msg_lib.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "resync/mirror/kv_column_family_resyncer.h"
#include "resync/mirror/mirror_resync_env.h"
#include "resync/mirror/mirror_resyncer.h"
#include "resync/mirror/mirror_resyncer_dir_sync_slave.h"
#include "resync/mirror/resync_peer_calls.h"
#include "resync/mirror_resync_slave.h"
#include "storage/kv/local_kv.h"
#include "storage/osd/osd_store.h"

using resync_calls::AnswerWait;
using resync_calls::IntAnswer;

namespace {

void BindStore(OsdStore* store, MirrorResyncEnv* env) {
  env->replica_fd = [store](uint16_t osd) { return store->DupOsdFD(osd, OsdFDType::kReplicaFD); };
  env->mark_in_progress = [store](uint16_t osd) { return store->MarkMirrorResyncInProgress(osd); };
  env->clear_in_progress = [store](uint16_t osd) { store->ClearMirrorResyncInProgress(osd); };
  env->set_peer_dirty = [store](uint16_t peer) {
    (void)store->SetState(peer, OsdConsistencyState_Dirty, false, false);  // false only for an osd gone
  };
  env->read_last_ping = [store](uint16_t osd, bool* is_override) {
    return store->ReadLastPingPeerTime(osd, is_override);
  };
  env->remove_override = [store](uint16_t osd) { store->RemoveLastPingPeerTimeOverrideFile(osd); };
  env->set_needs_resync = [store](uint16_t osd, bool needs) { return store->setMirrorNeedsResync(osd, needs); };
}

void BindRequests(MirrorResyncEnv* env) {
  env->send_start_notice = [](const std::shared_ptr<Node>& node, uint16_t peer) {
    OssResyncStartedMsg msg(peer);
    msg.header.aux16 = peer;
    return IntAnswer(node, &msg, OpCodes::kOssResyncStartedResp);
  };
  env->send_consistency = [](const std::shared_ptr<Node>& node, uint16_t peer, OsdConsistencyState state) {
    const std::list<uint16_t> ids{peer};
    const std::list<uint8_t> list{static_cast<uint8_t>(state)};
    SetOsdConsistencyStatesMsg msg(&ids, &list);
    return IntAnswer(node, &msg, OpCodes::kSetOsdConsistencyStatesResp);
  };
  env->send_piece = [](const std::shared_ptr<Node>& node, const ResyncPiece& p) {
    return resync_calls::SendPiece(node, p);
  };
  env->remove_on_mirror = [](const std::shared_ptr<Node>& node, uint16_t mirror_osd, const std::string& rel,
                             std::vector<std::string>* not_removed) {
    RmChunkPathsMsg msg;
    msg.header.featureFlags = RmChunkPathsMsg::kMirror;
    msg.header.aux16 = mirror_osd;
    msg.osd = mirror_osd;
    msg.paths = {rel};
    MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &msg, OpCodes::kRmChunkPathsResp, AnswerWait());
    if (ctx.err != ZarnErr_OK) return PeerCall{ctx.err, 0};
    auto* answer = dynamic_cast<RmChunkPathsRespMsg*>(ctx.resp_msg);
    if (answer == nullptr) return PeerCall{ZarnErr_InternalError, 0};
    *not_removed = answer->paths;
    return PeerCall{ZarnErr_OK, 0};
  };
}

// The directory slave and the key-value copier. The slaves share one
// directory environment built from the job's; it lives in the factory, as
// long as the env (and so every slave). A slave that gives up aborts its
// job through the manager it runs under.
void BindParts(const LiveResyncParts& parts, const LiveMirrorParts& mirror, MirrorResyncer* resyncer,
               MirrorResyncEnv* env) {
  auto dir_env = std::make_shared<MirrorDirSyncEnv>(
      // No job is no error.
      MakeMirrorDirSyncEnv(*env, [resyncer](uint16_t osd) { (void)resyncer->AbortJob(osd); }));
  env->make_dir_slave = [dir_env](uint16_t osd, ManyWriteManyReadQueue<ForSyncDir>* queue,
                                  uint8_t index) -> MirrorResyncSlave* {
    return new MirrorResyncerDirSyncSlave(osd, queue, index, dir_env.get());
  };
  KVResyncerEnv kv;
  kv.osd_mapper = parts.osds;
  kv.oss_nodes = parts.oss;
  kv.local_node = mirror.local_node;
  const Config* config = parts.config;
  kv.sync_batch_size = [config] { return static_cast<int64_t>(config->sync_batch_size.Val()); };
  env->make_kv_resyncer = [kv](uint16_t osd) -> std::unique_ptr<MirrorKVResyncer> {
    return std::make_unique<KVColumnFamilyResyncer>(kv::kS3Quota, osd, kv);
  };
}

}  // namespace

LiveMirrorResync MakeLiveMirrorResync(const LiveResyncParts& parts, const LiveMirrorParts& mirror) {
  LiveMirrorResync live;
  live.env = std::make_unique<MirrorResyncEnv>();
  MirrorResyncEnv* env = live.env.get();
  BindLiveStoreHooks(parts, env);
  const Config* config = parts.config;
  env->settings = [config] {
    MirrorResyncSettings s;
    ReadResyncSettings(*config, &s);
    return s;
  };
  MirrorMapper* mirrors = mirror.mirrors;
  env->mirror_peer = [mirrors](uint16_t osd) -> uint16_t {
    bool is_master = false;
    return mirrors != nullptr ? mirrors->peer_osd_id(osd, &is_master) : 0;
  };
  NodeStoreServers* mds = mirror.mds;
  env->root_mirrored = [mds] { return mds != nullptr && mds->IsRootMirrored(); };
  BindStore(parts.store, env);
  MgrRequester* const* mgr = mirror.mgr;
  env->inform_mgr = [mgr](uint16_t osd, OsdConsistencyState state) {
    if (mgr != nullptr && *mgr != nullptr) CoreSync::informMgr(**mgr, osd, state);
  };
  BindRequests(env);
  // No job runs before the manager is returned, so the factories can be
  // filled after it is built.
  live.resyncer = std::make_unique<MirrorResyncer>(env);
  BindParts(parts, mirror, live.resyncer.get(), env);
  return live;
}
