#include "resync/mirror/mirror_resyncer_dir_sync_slave.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "cluster/maps/osd_state.h"
#include "common/chunk_path.h"
#include "common/logger.h"
#include "common/unique_fd.h"
#include "handlers/chunk/rm_chunk_paths_msg.h"
#include "net/message/resync_msgs.h"
#include "net/rpc/msg_lib.h"
#include "nodes/node.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;

std::string ChildPath(const std::string& rel_path, const std::string& name) {
  return rel_path.empty() ? name : rel_path + "/" + name;
}

std::string Basename(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

PeerCall ListOn(const std::shared_ptr<Node>& node, uint16_t mirror_osd, const std::string& dir, int64_t off,
                uint32_t max, MirrorDirPage* out, bool ec) {
  PeerCall call;
  if (!node) return call;
  ListChunkDirIncrementalMsg req;
  req.dir = dir;
  req.osd = mirror_osd;
  req.is_mirror = !ec;
  if (ec) req.header.featureFlags |= ListChunkDirIncrementalMsg::kIsEC;
  req.off = off;
  req.max = max;
  req.skip_dirs = false;
  req.allow_missing = true;
  req.header.aux16 = mirror_osd;
  MsgLib::RpcCtx ctx = MsgLib::SendReq(*node, &req, OpCodes::kListChunkDirIncrementalResp, RpcTimeoutCfg{});
  call.err = ctx.err;
  if (ctx.err != ZarnErr_OK) return call;
  auto* resp = dynamic_cast<ListChunkDirIncrementalRespMsg*>(ctx.resp_msg);
  if (resp == nullptr) {
    call.err = ZarnErr_RpcSendFailed;
    return call;
  }
  call.result = resp->result;
  out->names = std::move(resp->names);
  out->types = std::move(resp->types);
  out->next_offset = resp->next_offset;
  return call;
}

PeerCall RemoveOn(const std::shared_ptr<Node>& node, uint16_t mirror_osd, const std::vector<std::string>& paths,
                  std::vector<std::string>* not_removed, bool ec) {
  PeerCall call;
  if (!node) return call;
  RmChunkPathsMsg req;
  req.header.featureFlags = ec ? RmChunkPathsMsg::kEC : RmChunkPathsMsg::kMirror;
  req.header.aux16 = mirror_osd;
  req.osd = mirror_osd;
  req.paths = paths;
  MsgLib::RpcCtx ctx = MsgLib::SendReq(*node, &req, OpCodes::kRmChunkPathsResp, RpcTimeoutCfg{});
  call.err = ctx.err;
  if (ctx.err != ZarnErr_OK) return call;
  auto* resp = dynamic_cast<RmChunkPathsRespMsg*>(ctx.resp_msg);
  if (resp == nullptr) {
    call.err = ZarnErr_RpcSendFailed;
    return call;
  }
  call.result = 0;
  if (not_removed != nullptr) *not_removed = std::move(resp->paths);
  return call;
}

PeerCall ListOnMirror(const std::shared_ptr<Node>& node, uint16_t mirror_osd, const std::string& dir, int64_t off,
                      uint32_t max, MirrorDirPage* out) {
  return ListOn(node, mirror_osd, dir, off, max, out, false);
}

PeerCall RemoveOnMirror(const std::shared_ptr<Node>& node, uint16_t mirror_osd,
                        const std::vector<std::string>& paths, std::vector<std::string>* not_removed) {
  return RemoveOn(node, mirror_osd, paths, not_removed, false);
}

}  // namespace

PeerCall ListOnECPeer(const std::shared_ptr<Node>& node, uint16_t peer_osd, const std::string& dir, int64_t off,
                      uint32_t max, MirrorDirPage* out) {
  return ListOn(node, peer_osd, dir, off, max, out, true);
}

PeerCall RemoveOnECPeer(const std::shared_ptr<Node>& node, uint16_t peer_osd,
                        const std::vector<std::string>& paths, std::vector<std::string>* not_removed) {
  return RemoveOn(node, peer_osd, paths, not_removed, true);
}

MirrorDirSyncEnv MakeMirrorDirSyncEnv(const MirrorResyncEnv& job, std::function<void(uint16_t)> abort_job) {
  MirrorDirSyncEnv env;
  env.mirror_peer = job.mirror_peer;
  env.node_of_osd = job.node_of_osd;
  env.cluster_state = job.cluster_state;
  env.replica_fd = job.replica_fd;
  env.lock_chunk = job.lock_chunk;
  env.unlock_chunk = job.unlock_chunk;
  env.list_dir = &ListOnMirror;
  env.remove_paths = &RemoveOnMirror;
  env.abort_job = std::move(abort_job);
  env.retry_wait_ms = job.retry_wait_ms;
  return env;
}

MirrorResyncerDirSyncSlave::MirrorResyncerDirSyncSlave(uint16_t local_osd,
                                                       ManyWriteManyReadQueue<ForSyncDir>* dir_queue,
                                                       uint8_t index, const MirrorDirSyncEnv* env,
                                                       uint16_t peer_osd)
    : MirrorResyncSlave("dirsync" + std::to_string(local_osd) + "-" +
                        (peer_osd != 0 ? std::to_string(peer_osd) + "-" : std::string()) + std::to_string(index)),
      dir_queue_(dir_queue),
      env_(env) {}

void MirrorResyncerDirSyncSlave::Work() {
  dirs_synced_ = 0;
  dirs_queued_ = 0;
  dirs_failed_ = 0;
  while (true) {
    if (getSelfTerminateNotIdle()) return;
    if (IsTerminating() && dir_queue_->Size() == 0) return;
    std::optional<ForSyncDir> item = dir_queue_->Take(this);
    if (!item) continue;
    if (item->local_osd == 0) continue;
    const uint16_t mirror_osd = env_->ec            ? item->peer_osd
                                : env_->mirror_peer ? env_->mirror_peer(item->local_osd)
                                                    : 0;
    ZarnErr rc = doSync(item->rel_path, item->local_osd, mirror_osd);
    if (rc == ZarnErr_OK) {
      dirs_synced_++;
    } else if (rc != ZarnErr_Interrupted && env_->ec) {
      dirs_failed_++;
      ZLOG_WARN(kTopic, "Abort at dir sync local_osd={} peer_osd={} res={}", item->local_osd, mirror_osd, rc);
      if (env_->abort_pair) env_->abort_pair(item->local_osd, mirror_osd);
    } else if (rc != ZarnErr_Interrupted) {
      dirs_failed_++;
      ZLOG_WARN(kTopic, "Abort dir sync local_osd={} mirror_osd={}", item->local_osd, mirror_osd);
      if (env_->abort_job) env_->abort_job(item->local_osd);
    }
  }
}

bool MirrorResyncerDirSyncSlave::MirrorUsable(const std::shared_ptr<Node>& node, uint16_t mirror_osd) {
  OsdPeerState st;
  if (env_->cluster_state && env_->cluster_state(mirror_osd, &st) && st.reach != OsdReachState_Down) return true;
  ZLOG_ERR(kTopic, "Failed to comm with oss node. node={}", node ? node->ToStr() : std::string("<none>"));
  return false;
}

bool MirrorResyncerDirSyncSlave::SendWithRetry(const std::shared_ptr<Node>& node, uint16_t mirror_osd,
                                               const std::function<PeerCall()>& fn, PeerCall* out) {
  while (true) {
    if (!MirrorUsable(node, mirror_osd)) return false;
    *out = fn();
    if (out->err == ZarnErr_OK) return true;
    // The mirror may be restarting: try again after a pause for as long as
    // it is known and not down, unless told to stop at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(env_->retry_wait_ms);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      if (WaitForTerminate(deadline - now)) {
        if (getSelfTerminateNotIdle()) break;
        std::this_thread::sleep_until(deadline);
      }
    }
    if (getSelfTerminateNotIdle()) {
      ZLOG_ERR(kTopic, "Failed to comm with oss node. node={}", node ? node->ToStr() : std::string("<none>"));
      return false;
    }
  }
}

ZarnErr MirrorResyncerDirSyncSlave::findChunks(uint16_t local_osd, const std::string& rel_path,
                                               MirrorDirPage& page, std::vector<std::string>& paths,
                                               uint16_t peer_osd) {
  UniqueFd fd(env_->replica_fd ? env_->replica_fd(local_osd) : -1);
  // Without the local tree nothing can be told missing: deleting on that
  // ground could drop the only good copy.
  if (!fd.valid()) {
    ZLOG_ERR(kTopic, "Failed to find the replica dir of osd={} dir={}", local_osd, rel_path);
    return ZarnErr_UnknownOsd;
  }
  auto release = [&] {
    if (!env_->ec)
      for (const std::string& p : paths) env_->unlock_chunk(local_osd, Basename(p));
    paths.clear();
  };
  for (size_t i = 0; i < page.names.size(); ++i) {
    const std::string& name = page.names[i];
    // A name that is no plain entry name is not a path of this tree.
    if (StorageTk::ValidateEntryId(name) != ZarnErr_OK) continue;
    const std::string path = ChildPath(rel_path, name);
    const bool is_dir = i < page.types.size() && page.types[i] == kEntryDir;
    if (is_dir) {
      if (::faccessat(fd.get(), path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) continue;
      int e = errno;
      if (e != ENOENT) {
        ZLOG_ERR(kTopic, "Failed to check dir={} osd={} err={}", path, local_osd, std::strerror(e));
        release();
        return SysErrToZarnErr(e);
      }
      dir_queue_->AddFront(ForSyncDir{path, local_osd, peer_osd});
      dirs_queued_++;
      continue;
    }
    // The EC tree's chunks are not locked: the peer's block of a chunk
    // written meanwhile is rebuilt by the chunk's own item.
    if (!env_->ec) env_->lock_chunk(local_osd, name);
    if (::faccessat(fd.get(), path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!env_->ec) env_->unlock_chunk(local_osd, name);
      continue;
    }
    int e = errno;
    if (e != ENOENT) {
      if (!env_->ec) env_->unlock_chunk(local_osd, name);
      ZLOG_ERR(kTopic, "Failed to check chunk={} osd={} err={}", path, local_osd, std::strerror(e));
      release();
      return SysErrToZarnErr(e);
    }
    // Kept locked until the mirror has removed it.
    paths.push_back(path);
  }
  return ZarnErr_OK;
}

ZarnErr MirrorResyncerDirSyncSlave::doSync(const std::string& rel_path, uint16_t local_osd, uint16_t mirror_osd) {
  uint32_t node_id = 0;
  std::shared_ptr<Node> node =
      mirror_osd != 0 && env_->node_of_osd ? env_->node_of_osd(mirror_osd, &node_id) : nullptr;
  if (!node) {
    ZLOG_ERR(kTopic, "Failed to find oss node. node_id={}", node_id);
    return ZarnErr_UknownNode;
  }
  int64_t offset = 0;
  while (true) {
    MirrorDirPage page;
    PeerCall call;
    if (!SendWithRetry(
            node, mirror_osd,
            [&] {
              page = MirrorDirPage{};
              return env_->list_dir(node, mirror_osd, rel_path, offset, kPageSize, &page);
            },
            &call))
      return ZarnErr_RpcSendFailed;
    if (call.result == ZarnErr_DontExist) {
      page = MirrorDirPage{};
    } else if (call.result != ZarnErr_OK) {
      ZLOG_WARN(kTopic, "Failed to list chunks dir. dir_path={}, osd_id={}, node={}, err={}", rel_path,
                mirror_osd, node->ToStr(), static_cast<ZarnErr>(call.result));
      return static_cast<ZarnErr>(call.result);
    } else {
      offset = page.next_offset;
    }
    const size_t count = page.names.size();
    std::vector<std::string> paths;
    ZarnErr found = findChunks(local_osd, rel_path, page, paths, env_->ec ? mirror_osd : 0);
    if (found != ZarnErr_OK) return found;
    std::vector<std::string> not_removed;
    PeerCall rm;
    const bool sent = SendWithRetry(
        node, mirror_osd, [&] { return env_->remove_paths(node, mirror_osd, paths, &not_removed); }, &rm);
    if (!env_->ec)
      for (const std::string& p : paths) env_->unlock_chunk(local_osd, Basename(p));
    if (!sent) {
      ZLOG_ERR(kTopic, "Failed to comm with oss node. node={}", node->ToStr());
      return ZarnErr_RpcSendFailed;
    }
    for (const std::string& p : not_removed)
      ZLOG_WARN(kTopic, "Failed to del chunk. path={}, mirror_osd_id={}, node={}", p, mirror_osd, node->ToStr());
    if (getSelfTerminateNotIdle()) return ZarnErr_Interrupted;
    if (count != kPageSize) return ZarnErr_OK;
  }
}
