#include "app/app_resync_calls.h"

#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "common/config/config.h"
#include "common/zarn_err.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/rpc/msg_lib.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "resync/ec/ec_resync_env.h"
#include "resync/mirror/mirror_resync_env.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/chunk/project_quota_tk.h"
#include "storage/osd/osd_lock_store.h"
#include "storage/osd/osd_store.h"

namespace app_resync {

namespace {

template <class Env>
void Fill(const EnvParts& p, Env* env) {
  OsdMapper* osds = p.osds;
  NodeStoreServers* oss = p.oss;
  OsdStateStore* states = p.states;
  OsdStore* store = p.store;
  ChunkLockStore* chunk_locks = p.chunk_locks;
  OsdLockStore* osd_locks = p.osd_locks;
  env->node_of_osd = [osds, oss](uint16_t osd, uint32_t* node_id) -> std::shared_ptr<Node> {
    *node_id = osds != nullptr ? osds->GetNodeByOsd(osd) : 0;
    if (*node_id == 0 || oss == nullptr) return nullptr;
    return oss->RefNode(*node_id);
  };
  env->cluster_state = [states](uint16_t osd, OsdPeerState* out) {
    CombinedOsdState s;
    if (states == nullptr || !states->GetState(osd, s)) return false;
    out->reach = s.reachState;
    out->consistency = s.consistencyState;
    return true;
  };
  env->osd_path = [store](uint16_t osd, std::string* path) { return store->GetPath(osd, path); };
  env->increase_epoch = [store](uint16_t osd) { return store->increaseOsdEpoch(osd); };
  env->lock_osd = [osd_locks](uint16_t osd) { osd_locks->lockOsd(osd); };
  env->unlock_osd = [osd_locks](uint16_t osd) { osd_locks->unlockOsd(osd); };
  env->lock_chunk = [chunk_locks](uint16_t osd, const std::string& c) { chunk_locks->lockChunk(osd, c); };
  env->unlock_chunk = [chunk_locks](uint16_t osd, const std::string& c) { chunk_locks->unlockChunk(osd, c); };
  env->project_id = [](int dir_fd, const std::string& dir, uint64_t* id) {
    return ProjectQuotaTk::GetPathXAttrProjid(dir_fd, dir, *id);
  };
  env->local_chunk = p.local_chunk;
  env->resync_notify = p.resync_notify;
}

}  // namespace

void ReadSettings(const Config& config, MirrorResyncSettings* s) {
  s->nr_threads_treewalk = config.nr_threads_treewalk.Val();
  s->nr_threads_resync = config.nr_threads_resync.Val();
  s->resync_safety_threshold_min = config.resync_safety_threshold_min.Val();
  s->enable_resync_qos = config.enable_resync_qos.Val();
  s->resync_qos_iops = config.resync_qos_iops.Val();
  s->resync_qos_bw = config.resync_qos_bw.Val();
}

void FillShared(const EnvParts& p, MirrorResyncEnv* env) { Fill(p, env); }
void FillShared(const EnvParts& p, ECResyncEnv* env) { Fill(p, env); }

RpcTimeoutCfg AnswerWait(int ms) {
  RpcTimeoutCfg cfg;
  cfg.timeout_ms = ms < 0 ? MsgLib::kDefaultWaitMs : ms;
  cfg.use_default = false;
  cfg.use_custom = true;
  return cfg;
}

PeerCall IntAnswer(const std::shared_ptr<Node>& node, NetMessage* req, uint32_t resp_op, int wait_ms) {
  MsgLib::RpcCtx ctx = MsgLib::SendReq(node, req, resp_op, AnswerWait(wait_ms));
  auto* answer = dynamic_cast<SimpleIntMsg*>(ctx.resp_msg);
  if (ctx.err != ZarnErr_OK) return PeerCall{ctx.err, 0};
  if (answer == nullptr) return PeerCall{ZarnErr_InternalError, 0};
  return PeerCall{ZarnErr_OK, answer->value};
}

PeerCall SendPiece(const std::shared_ptr<Node>& node, const ResyncPiece& p, int wait_ms) {
  ResyncLocalFileMsg msg;
  msg.header.featureFlags = p.features;
  msg.header.aux16 = p.osd;
  msg.path = p.path;
  msg.osd_id = p.osd;
  msg.offset = p.offset;
  msg.len = p.len;
  msg.data = p.data;
  msg.project_id = p.project_id;
  msg.recreate = p.recreate != 0;
  msg.trunc = p.trunc;
  msg.block_status = p.block_status;
  msg.cache_block_size = p.cache_block_size;
  msg.pos = p.pos;
  msg.osd_size = p.osd_size;
  msg.block_size = p.block_size;
  msg.start_index = p.start_index;
  msg.mode = p.mode;
  msg.uid = p.uid;
  msg.gid = p.gid;
  msg.mtime_sec = p.mtime_sec;
  msg.mtime_nsec = p.mtime_nsec;
  msg.atime_sec = p.atime_sec;
  msg.atime_nsec = p.atime_nsec;
  msg.s3chunk_size = p.s3chunk_size;
  msg.need_upload = p.need_upload != 0;
  return IntAnswer(node, &msg, OpCodes::kResyncLocalFileResp, wait_ms);
}

}  // namespace app_resync
