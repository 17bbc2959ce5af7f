#include "migrate/migrate_local_file_msg_ex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/osd_rpc/msg_lib_osd.h"
#include "cluster/sync/oss_gate.h"
#include "common/local_fs.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/unique_fd.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "handlers/chunk/msg_helpers.h"
#include "migrate/migrate_env.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/special_resp_msg.h"
#include "resync/mirror/mirror_peer_env.h"
#include "storage/chunk/chunk_file_attrs.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/chunk/project_quota_tk.h"

namespace {

constexpr LogTopic kTopic = LogTopic::Migrate;
constexpr size_t kSparseRun = 4096;

// Errno values beyond the table of result codes are internal errors.
ZarnErr MapErrno(int e) { return e > 130 ? ZarnErr_InternalError : SysErrToZarnErr(e); }

// The last component of a chunk path: the chunk id the lock is keyed by.
std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

LocalFS::Result MigrateLocalFileMsgEx::DoWriteSparse(int fd, const char* buf, size_t len, int64_t offset) {
  static const char kZeros[kSparseRun] = {};
  for (size_t done = 0; done < len;) {
    const size_t run = std::min(len - done, kSparseRun);
    if (std::memcmp(buf + done, kZeros, run) != 0) {
      const LocalFS::Result r = LocalFS::Write(fd, buf + done, run, offset + static_cast<int64_t>(done));
      if (!r.ok()) return r;
    }
    done += run;
  }
  return {};
}

bool MigrateLocalFileMsgEx::doTrunc(int fd, int64_t length, int& err) {
  if (::ftruncate(fd, length) != 0) {
    err = errno;
    return false;
  }
  err = 0;
  return true;
}

bool MigrateLocalFileMsgEx::Process(RespCtx& ctx) {
  const int32_t r = Run(ctx);
  if (r >= 0) ctx.SendResponse(MigrateLocalFileRespMsg(r));
  return true;
}

ZarnErr MigrateLocalFileMsgEx::MarkNeedsResync(RespCtx& ctx, uint16_t local_osd) {
  if (env_->osd.set_mirror_needs_resync(local_osd)) return ZarnErr_OK;
  ctx.SendResponse(
      SpecialRespMsg(SpecialRespMsg::IndirectRpcError, "Unable to notify mgr of slave's needs_resync state."));
  return ZarnErr_RpcSendFailed;
}

ZarnErr MigrateLocalFileMsgEx::executeSlave(RespCtx& ctx, uint16_t local_osd) {
  ZLOG_DBG(kTopic, "Do function executeSlave. local_osd_id={}, to_osd={}", local_osd, to_id);
  if (Has(kForwarded)) return ZarnErr_OK;

  MigrateEnv* menv = MigrateEnv::Current();
  ReqRespOsd osd;
  osd.id = to_id;
  osd.osd_mapper = env_->osd_mapper;
  osd.oss_nodes = env_->oss_nodes;
  osd.state_store = env_->osd_states;
  osd.mirror_mapper = env_->mirror_map;
  osd.to_slave = true;
  ReqRespArgs args;
  args.req = this;
  args.resp_op = MigrateLocalFileRespMsg::kOpcode;
  const int wait = menv != nullptr ? menv->piece_wait_ms.load() : MigrateEnv::kPieceWaitMs;
  args.timeout = RpcTimeoutCfg{wait, false, true};
  const uint16_t saved_target = header.aux16;
  header.featureFlags |= kForwarded;
  const ZarnErr err = MsgLib::SendReqToOsd(&osd, &args);
  header.featureFlags &= static_cast<uint16_t>(~kForwarded);
  header.aux16 = saved_target;

  if (osd.state.consistency == OsdConsistencyState_Warning) {
    ZLOG_WARN(kTopic, "The oss is warning. to_group_id={}", to_id);
    return ZarnErr_OK;
  }
  if (err == ZarnErr_RpcSendFailed && osd.state.reach == OsdReachState_Down)
    return MarkNeedsResync(ctx, local_osd);
  const auto* answer = dynamic_cast<const SimpleIntMsg*>(args.resp_msg);
  if (err != ZarnErr_OK || answer == nullptr)
    return MsgUtils::ProcessSlaveRet(ctx, *env_, to_id, args.sock_state,
                                     err != ZarnErr_OK ? err : ZarnErr_InternalError);
  (void)MsgUtils::ProcessSlaveRet(ctx, *env_, to_id, args.sock_state, ZarnErr_OK);  // OK in, OK out

  const auto v = static_cast<ZarnErr>(answer->value);
  if (v == ZarnErr_OK) return ZarnErr_OK;
  if (v == ZarnErr_UnknownOsd) {
    ZLOG_WARN(kTopic, "Peer reports unknown osd and need resync group={}", to_id);
    return MarkNeedsResync(ctx, local_osd);
  }
  if (v == ZarnErr_IoError || v == ZarnErr_ReadonlyFilesystem) {
    ZLOG_WARN(kTopic, "Peer reports disk error and need resync group={}", to_id);
    if (env_->abort_mirror_resync(local_osd, v)) return ZarnErr_OK;
    return MarkNeedsResync(ctx, local_osd);
  }
  if (v != ZarnErr_ArgumentTooLarge) ZLOG_WARN(kTopic, "Peer reported {} group={}", v, to_id);
  ctx.SendResponse(MigrateLocalFileRespMsg(v));
  return v;
}

int32_t MigrateLocalFileMsgEx::Run(RespCtx& ctx) {
  PeerName peer(ctx);
  ZLOG_DBG(kTopic, "Received a MigrateLocalFileMsg. from={}", peer);
  env_ = ChunkHandlerEnv::Current();
  if (env_ == nullptr) return ZarnErr_InternalError;

  // Pieces overwrite chunk files with owners and modes of the sender's
  // choosing: only storage servers push them.
  if (!OssGate::IsFromOssByInstance(ctx)) {
    ZLOG_LIMITED(kTopic, LogWarn,
                 "Refuse a migrated piece from a sender that is no storage server. path={} from={}", chunk_path,
                 peer);
    return ZarnErr_PermissionDenied;
  }
  if (!resync_path::IsChunkFilePath(chunk_path) || offset < 0 ||
      offset > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(length)) {
    ZLOG_LIMITED(kTopic, LogWarn,
                 "Refuse a migrated piece for a path that is no chunk file. path={} off={} len={} from={}",
                 chunk_path, offset, length, peer);
    return ZarnErr_InvalidArgument;
  }
  // No sender writes unencoded data into an erasure-coded tree, which would
  // corrupt the group's blocks.
  if (Has(kEC)) {
    ZLOG_LIMITED(kTopic, LogWarn, "Refuse a migrated piece for an erasure-coded group. group={} path={} from={}",
                 to_id, chunk_path, peer);
    return ZarnErr_NotSupported;
  }

  const bool mirror = !Has(kPlain) && Has(kMirror);
  uint16_t local_osd = 0;
  OsdFDType kind = OsdFDType::kChunkFD;
  if (Has(kPlain)) {
    local_osd = to_id;
  } else if (mirror) {
    kind = OsdFDType::kReplicaFD;
    if (env_->mirror_map != nullptr) {
      const OsdGroup g = env_->mirror_map->group(to_id);
      local_osd = Has(kForwarded) ? g.slave : g.master;
    }
  } else {
    kind = OsdFDType::kStandbyFD;
    if (env_->standby_map != nullptr) local_osd = env_->standby_map->group(to_id).master;
  }

  const bool attrs_only = Has(kAttrsOnly);
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW;
  if (offset == 0 && !attrs_only) flags |= O_TRUNC;
  UniqueFd dir = local_osd != 0 ? env_->osd.osd_fd(local_osd, kind) : UniqueFd();
  UniqueFd fd;
  int open_err = ENOENT;
  if (dir.valid()) {
    fd.reset(resync_path::OpenBeneath(dir.get(), chunk_path, flags, 0666, true));
    if (!fd.valid()) open_err = errno;
  }
  if (fd.valid() && Has(kProjectId) && !ProjectQuotaTk::SetPathXAttrProjID(fd.get(), project_id)) {
    open_err = errno;
    fd.reset();
  }
  if (!fd.valid()) {
    ZLOG_WARN(kTopic, "Failed to open chunk. path={}, osd_id={}", chunk_path, to_id);
    // A full, over-quota or failing target is no missing chunk: only a
    // missing osd or directory answers DontExist.
    return open_err == ENOENT ? ZarnErr_DontExist : MapErrno(open_err);
  }

  // While the osd resyncs its mirror, the chunk is held whole so the resync
  // does not copy it half-written.
  const std::string chunk_id = Basename(chunk_path);
  bool locked = false;
  if (env_->chunk_locks != nullptr && env_->osd.mirror_resync_in_progress(local_osd)) {
    env_->chunk_locks->lockChunk(local_osd, chunk_id);
    locked = true;
  }
  struct Unlock {
    ChunkHandlerEnv* env;
    uint16_t osd;
    const std::string& id;
    bool& on;
    ~Unlock() {
      if (on) env->chunk_locks->unlockChunk(osd, id);
    }
  } unlock{env_, local_osd, chunk_id, locked};

  int32_t result = ZarnErr_OK;
  if (!attrs_only) {
    const int64_t end = offset + static_cast<int64_t>(length);
    int err = 0;
    if (!doTrunc(fd.get(), end, err)) {
      ZLOG_WARN(kTopic, "Failed to trunc chunk path={} osd_id={} err={}", chunk_path, to_id, std::strerror(err));
      result = MapErrno(err);
    }
    const LocalFS::Result w = Has(kSparse) ? DoWriteSparse(fd.get(), data, length, offset)
                                           : LocalFS::Write(fd.get(), data, length, offset);
    if (!w.ok()) {
      ZLOG_WARN(kTopic, "Failed to write chunk. path={}, osd_id={}, err={}", chunk_path, to_id,
                std::strerror(w.sys_err));
      // The answer must be sent while the chunk is still held.
      ctx.SendResponse(MigrateLocalFileRespMsg(w.err));
      return -1;
    }
    if (mirror) {
      const ZarnErr s = executeSlave(ctx, local_osd);
      if (s != ZarnErr_OK) return -1;
    }
  }

  if (Has(kHasAttrs) && result == ZarnErr_OK) {
    // Chunk files are never executed: permission bits only.
    const ChunkAttrResult r = ApplyChunkFileAttrs(
        fd.get(), {mode, owner_uid, owner_gid, atime_sec, atime_nsec, mtime_sec, mtime_nsec}, 0777);
    if (r.chmod.failed && r.chmod.err != ENOENT)
      ZLOG_WARN(kTopic, "Failed to chmod chunk={} err={}", chunk_path, std::strerror(r.chmod.err));
    if (r.chown.failed && r.chown.err != ENOENT)
      ZLOG_WARN(kTopic, "Failed to chown chunk={} err={}", chunk_path, std::strerror(r.chown.err));
    if (r.utimens.failed)
      ZLOG_WARN(kTopic, "Failed to utimensat chunk={} osd_id={} err={}", chunk_path, to_id,
                std::strerror(r.utimens.err));
    const bool failed = r.chmod.failed || r.chown.failed || r.utimens.failed;
    if (failed) result = ZarnErr_InternalError;
  }
  ctx.SendResponse(MigrateLocalFileRespMsg(result));
  return -1;
}
