#include "handlers/chunk/rm_chunk_paths_msg_ex.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/chunk_path.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/path.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "storage/chunk/chunk_dir_ops.h"
#include "storage/chunk/chunk_store.h"
#include "storage/chunk/session_store.h"
#include "tiering/local_chunk.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;
constexpr size_t kChunkPathLevels = 5;
// Five components of at most one file name each, and their slashes.
constexpr size_t kMaxChunkPathLen = kChunkPathLevels * (StorageTk::kMaxEntryIdLen + 1);

}  // namespace

bool RmChunkPathsMsgEx::IsChunkFilePath(const std::string& path) {
  if (path.empty() || path.size() > kMaxChunkPathLen || path.front() == '/') return false;
  size_t parts = 1;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    if (i + 1 == path.size() || path[i + 1] == '/') return false;
    ++parts;
  }
  if (parts != kChunkPathLevels) return false;
  PathInfo info;
  std::string chunk_id;
  if (!StorageTk::ParseChunkFilePath(path, info, chunk_id)) return false;
  if (StorageTk::ValidateChunkIds(info, chunk_id) != ZarnErr_OK) return false;
  return StorageTk::GetFileChunkPath(&info, chunk_id) == path;
}

bool RmChunkPathsMsgEx::Process(RespCtx& ctx) {
  ChunkHandlerEnv* env = ChunkHandlerEnv::Current();
  if (env == nullptr) return false;
  PeerName peer(ctx);
  const bool ec = (header.featureFlags & kEC) != 0;
  const bool mirror = (header.featureFlags & kMirror) != 0;
  uint16_t target = osd;
  if (ec && target == 0) target = header.aux16;
  ZLOG_DBG(kTopic, "Received rm chunk msg osd={} from={}", target, peer);
  RmChunkPathsRespMsg resp;
  // A resync of a storage peer sends this; from anyone else it would be a
  // way to delete chunks.
  if (!env->is_from_oss(ctx)) {
    for (const std::string& p : paths)
      ZLOG_LIMITED(kTopic, LogWarn,
                   "Refuse to remove chunk path from a sender that is no storage server path={} from={}", p,
                   peer);
    resp.paths = std::move(paths);
    ctx.SendResponse(resp);
    return true;
  }
  OsdFDType kind = mirror ? OsdFDType::kReplicaFD : ec ? OsdFDType::kEcFD : OsdFDType::kChunkFD;
  UniqueFd dir = env->osd.osd_fd(target, kind);
  if (!dir.valid()) {
    ZLOG_LIMITED(kTopic, LogWarn, "Unknown osd fd. osd_id={}, osd_fd_type={}", target,
                 mirror ? "Mirror"
                 : ec   ? "EC"
                        : "Chunk");
    resp.paths = std::move(paths);
    ctx.SendResponse(resp);
    return true;
  }
  ChunkStore* store = env->sessions != nullptr ? env->sessions->env().chunk_store : nullptr;
  ChunkDirOps& ops = ChunkDirOps::Real();
  for (const std::string& p : paths) {
    if (!IsChunkFilePath(p)) {
      ZLOG_LIMITED(kTopic, LogWarn, "Refuse to remove a path that is no chunk file path={} from={}", p, peer);
      resp.paths.push_back(p);
      continue;
    }
    size_t slash = p.rfind('/');
    std::string dir_part = p.substr(0, slash);
    std::string chunk_id = p.substr(slash + 1);
    // A tiered chunk's record goes first, also when the unlink then fails: a
    // record without its file would serve a later chunk at the same path.
    if (std::shared_ptr<tiering::LocalChunk> lc = env->LocalChunkOf(target, chunk_id);
        lc && lc->InitMeta(nullptr, 0, 0, -1) == 0)
      (void)lc->Remove();  // logged
    if (ops.UnlinkAt(dir.get(), p.c_str(), 0) != 0 && errno != ENOENT) {
      ZLOG_ERR(kTopic, "Failed to remove entry={} err={}", p, errno);
      resp.paths.push_back(p);
      continue;
    }
    ZLOG_DBG(kTopic, "Unlink eid={} dir_path={}", chunk_id, dir_part);
    if (ec) env->clean_ec_prepare_data(target, chunk_id, dir_part);
    Path dp(dir_part);
    if (store != nullptr) (void)store->rmdirChunkDirPath(dir.get(), &dp);  // a directory still in use stays
  }
  ctx.SendResponse(resp);
  return true;
}
