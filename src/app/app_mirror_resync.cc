// The application's mirror resync manager: the environment its jobs reach
// the maps, the osd store, the locks and the mirror's node through, the
// requests they send (start notice, chunk data, removals, consistency
// states), and the QoS rates after each configuration download.
#include <fcntl.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_resync_calls.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/sync/core_sync.h"
#include "common/config/config.h"
#include "common/logger.h"
#include "handlers/chunk/rm_chunk_paths_msg.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/rpc/msg_lib.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "resync/mirror/kv_column_family_resyncer.h"
#include "resync/mirror/mirror_resync_job.h"
#include "resync/mirror/mirror_resyncer.h"
#include "resync/mirror/mirror_resyncer_dir_sync_slave.h"
#include "resync/mirror_resync_slave.h"
#include "storage/kv/local_kv.h"
#include "storage/osd/osd_store.h"
#include "tiering/local_chunk_cache.h"

using app_resync::AnswerWait;
using app_resync::IntAnswer;

MirrorResyncer* App::mirror_resyncer() { return mirror_resyncer_.get(); }

app_resync::EnvParts App::resyncEnvParts() {
  return app_resync::EnvParts{osd_store_.get(),
                              osd_mapper(),
                              osd_state_store(),
                              getAbstractNodeMapFromType(NODETYPE_Oss),
                              chunk_lock_store(),
                              osd_lock_store(),
                              [this](uint16_t osd) { ResyncNotify(osd); },
                              [this](uint16_t osd, const std::string& chunk) {
                                return local_chunks_ ? local_chunks_->Get(osd, chunk) : nullptr;
                              }};
}

void App::initMirrorResyncer() {
  if (!osd_store_ || !data_) return;
  auto env = std::make_unique<MirrorResyncEnv>();
  OsdStore* store = osd_store_.get();
  MirrorMapper* mirror = mirror_mapper();
  NodeStoreServers* mds = getAbstractNodeMapFromType(NODETYPE_Mds);
  app_resync::FillShared(resyncEnvParts(), env.get());

  env->settings = [this] {
    MirrorResyncSettings s;
    app_resync::ReadSettings(*config_, &s);
    return s;
  };
  env->mirror_peer = [mirror](uint16_t osd) -> uint16_t {
    bool is_master = false;
    return mirror != nullptr ? mirror->peer_osd_id(osd, &is_master) : 0;
  };
  env->root_mirrored = [mds] { return mds != nullptr && mds->IsRootMirrored(); };

  env->replica_fd = [store](uint16_t osd) { return store->DupOsdFD(osd, OsdFDType::kReplicaFD); };
  env->mark_in_progress = [store](uint16_t osd) {
    std::unique_lock lk(store->storeLock);
    if (store->IsMirrorResyncInProgressUnlocked(osd)) return false;
    store->SetMirrorResyncInProgressUnlocked(osd, true);
    return true;
  };
  env->clear_in_progress = [store](uint16_t osd) {
    std::unique_lock lk(store->storeLock);
    store->SetMirrorResyncInProgressUnlocked(osd, false);
  };
  env->set_peer_dirty = [store](uint16_t peer) {
    (void)store->SetState(peer, OsdConsistencyState_Dirty, false, false);
  };
  env->read_last_ping = [store](uint16_t osd, bool* is_override) {
    return store->ReadLastPingPeerTime(osd, is_override);
  };
  env->remove_override = [store](uint16_t osd) { store->RemoveLastPingPeerTimeOverrideFile(osd); };
  env->set_needs_resync = [store](uint16_t osd, bool needs) { return store->setMirrorNeedsResync(osd, needs); };

  env->inform_mgr = [this](uint16_t osd, OsdConsistencyState state) {
    if (MgrRequester* mgr = mgr_requester()) CoreSync::informMgr(*mgr, osd, state);
  };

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
    return app_resync::SendPiece(node, p);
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
  // The directory slave and the key-value copier are installed with their
  // classes.
  installMirrorResyncParts(*env);

  MirrorResyncSlave::SetExceptionHandler([this](std::exception& e) { HandleModuleException(e); });
  mirror_resync_env_ = std::move(env);
  mirror_resyncer_ = std::make_unique<MirrorResyncer>(mirror_resync_env_.get());
}

void App::stopMirrorResyncer() {
  // Aborts and joins a running job while everything it uses still exists.
  mirror_resyncer_.reset();
  MirrorResyncSlave::SetExceptionHandler(nullptr);
}

void App::applyMirrorResyncQos() {
  if (mirror_resyncer_) mirror_resyncer_->ApplyQosRates();
}

bool App::abortMirrorResyncJob(uint16_t osd, bool only_running) {
  MirrorResyncer* r = mirror_resyncer();
  if (r == nullptr) return false;
  MirrorResyncJob* job = r->FindJob(osd);
  if (job == nullptr) return false;
  if (only_running && job->status() != RESYNC_JOB_RUNNING) return false;
  job->abort();
  return true;
}

void App::installMirrorResyncParts(MirrorResyncEnv& env) {
  // The directory slaves share one environment built from the job's; it
  // lives in the factory below, as long as the env (and so every slave).
  auto dir_env = std::make_shared<MirrorDirSyncEnv>(
      MakeMirrorDirSyncEnv(env, [this](uint16_t osd) { (void)abortMirrorResyncJob(osd, false); }));
  env.make_dir_slave = [dir_env](uint16_t osd, ManyWriteManyReadQueue<ForSyncDir>* queue,
                                 uint8_t index) -> MirrorResyncSlave* {
    return new MirrorResyncerDirSyncSlave(osd, queue, index, dir_env.get());
  };
  KVResyncerEnv kv;
  kv.osd_mapper = osd_mapper();
  kv.oss_nodes = getAbstractNodeMapFromType(NODETYPE_Oss);
  kv.local_node = local_node_.get();
  kv.sync_batch_size = [this] { return static_cast<int64_t>(config_->sync_batch_size.Val()); };
  env.make_kv_resyncer = [kv](uint16_t osd) -> std::unique_ptr<MirrorKVResyncer> {
    return std::make_unique<KVColumnFamilyResyncer>(kv::kS3Quota, osd, kv);
  };
}
