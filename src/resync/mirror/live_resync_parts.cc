#include "resync/mirror/live_resync_parts.h"

#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "common/config/config.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "resync/mirror/mirror_resync_env.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/chunk/project_quota_tk.h"
#include "storage/osd/osd_lock_store.h"
#include "storage/osd/osd_store.h"
#include "tiering/local_chunk_cache.h"

void BindLiveStoreHooks(const LiveResyncParts& p, MirrorResyncEnv* env) {
  OsdMapper* osds = p.osds;
  NodeStoreServers* oss = p.oss;
  OsdStateStore* states = p.states;
  OsdStore* store = p.store;
  ChunkLockStore* chunk_locks = p.chunk_locks;
  OsdLockStore* osd_locks = p.osd_locks;
  tiering::LocalChunkCache* local_chunks = p.local_chunks;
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
  env->local_chunk = [local_chunks](uint16_t osd,
                                    const std::string& chunk) -> std::shared_ptr<tiering::LocalChunk> {
    return local_chunks != nullptr ? local_chunks->Get(osd, chunk) : nullptr;
  };
  env->resync_notify = p.resync_notify;
}

void ReadResyncSettings(const Config& config, MirrorResyncSettings* s) {
  s->nr_threads_treewalk = config.nr_threads_treewalk.Val();
  s->nr_threads_resync = config.nr_threads_resync.Val();
  s->resync_safety_threshold_min = config.resync_safety_threshold_min.Val();
  s->enable_resync_qos = config.enable_resync_qos.Val();
  s->resync_qos_iops = config.resync_qos_iops.Val();
  s->resync_qos_bw = config.resync_qos_bw.Val();
}
