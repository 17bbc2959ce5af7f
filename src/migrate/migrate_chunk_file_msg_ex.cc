#include "migrate/migrate_chunk_file_msg_ex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/osd_rpc/msg_lib_osd.h"
#include "cluster/sync/mgr_gate.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/unique_fd.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "migrate/migrate_env.h"
#include "net/message/plain_resp_msgs.h"
#include "nodes/node.h"
#include "resync/mirror/mirror_peer_env.h"
#include "storage/chunk/project_quota_tk.h"
#include "storage/osd/osd_consistency_state.h"

namespace {

constexpr LogTopic kTopic = LogTopic::Migrate;

// Fills `buf` from `offset` until it is full or the file ends; the bytes
// read, or -1 with errno set.
int64_t ReadFull(int fd, char* buf, size_t len, int64_t offset) {
  size_t got = 0;
  while (got < len) {
    const ssize_t r = ::pread(fd, buf + got, len - got, offset + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
}

// The zero scan of one piece: whether a zero run follows a non-zero one,
// and whether every run is zero.
struct Scan {
  bool zero_after_data = false;
  bool all_zero = true;
};

Scan ScanPiece(const char* buf, size_t n) {
  static const char kZeros[MigrateChunkFileMsgEx::kScanRun] = {};
  Scan s;
  bool seen_data = false;
  for (size_t pos = 0; pos < n; pos += MigrateChunkFileMsgEx::kScanRun) {
    const size_t run = std::min(n - pos, MigrateChunkFileMsgEx::kScanRun);
    const bool zero = std::memcmp(buf + pos, kZeros, run) == 0;
    if (!zero) {
      seen_data = true;
      s.all_zero = false;
    } else if (seen_data) {
      s.zero_after_data = true;
      s.all_zero = false;
      return s;
    }
  }
  return s;
}

}  // namespace

struct MigrateChunkFileMsgEx::Push {
  uint16_t source_osd = 0;
  OsdFDType kind = OsdFDType::kChunkFD;
  uint16_t layout_bit = 0;
  uint16_t piece_from = 0;
  uint16_t piece_to = 0;
  uint16_t state_osd = 0;
  // The id the piece is sent to and the map that resolves it (none: an osd).
  uint16_t send_id = 0;
  MirrorMapper* mirror_map = nullptr;
  StandbyMapper* standby_map = nullptr;
  // The ids in the log lines, and whether they are named as groups.
  uint16_t log_from = 0;
  uint16_t log_to = 0;
  bool plain = false;
};

MigrateChunkFileMsgEx::MigrateChunkFileMsgEx() = default;

MigrateChunkFileMsgEx::~MigrateChunkFileMsgEx() { DropSourceConnection(false); }

bool MigrateChunkFileMsgEx::CheckMigrateSparse(const char* buf, size_t len, bool& all_zero) {
  static const char kZeros[kScanRun] = {};
  bool some = false;
  all_zero = true;
  for (size_t pos = 0; pos < len; pos += kScanRun) {
    const size_t run = std::min(len - pos, kScanRun);
    if (std::memcmp(buf + pos, kZeros, run) == 0)
      some = true;
    else
      all_zero = false;
  }
  return some;
}

bool MigrateChunkFileMsgEx::Process(RespCtx& ctx) {
  PeerName peer(ctx);
  ZLOG_DBG(kTopic, "Received a MigrateChunkFileMsg. from={}", peer);
  ZarnErr result = ZarnErr_OK;
  env_ = ChunkHandlerEnv::Current();
  std::string chunk_path;
  if (env_ == nullptr) {
    result = ZarnErr_InternalError;
  } else if (!MgrGate::AdmitByInstance(ctx, "MigrateChunkFileMsg")) {
    // Only the mgr orders migrations: anyone else could copy any chunk onto
    // an osd of their choosing.
    result = ZarnErr_PermissionDenied;
  } else if (StorageTk::GetFileChunkPath(&path_info, eid, chunk_path) != ZarnErr_OK) {
    ZLOG_LIMITED(kTopic, LogWarn, "Refuse to migrate a chunk with invalid ids. eid={} parent={} from={}", eid,
                 path_info.parentEntryId, peer);
    result = ZarnErr_InvalidArgument;
  } else {
    switch (layout()) {
      case Layout::kPlain: result = doMigrateInChunk(chunk_path); break;
      case Layout::kMirror: result = doMigrateInMirror(chunk_path); break;
      case Layout::kEC: result = DoMigrateInEC(chunk_path); break;
      case Layout::kStandby: result = doMigrateInStandby(chunk_path); break;
    }
  }
  ctx.SendResponse(MigrateChunkFileRespMsg(result));
  return result == ZarnErr_OK;
}

ZarnErr MigrateChunkFileMsgEx::doMigrateInChunk(const std::string& chunk_path) {
  Push p;
  p.source_osd = from_id;
  p.kind = OsdFDType::kChunkFD;
  p.layout_bit = MigrateLocalFileMsg::kPlain;
  p.piece_from = from_id;
  p.piece_to = to_id;
  p.state_osd = to_id;
  p.send_id = to_id;
  p.log_from = from_id;
  p.log_to = to_id;
  p.plain = true;
  return RunPush(p, chunk_path);
}

ZarnErr MigrateChunkFileMsgEx::doMigrateInMirror(const std::string& chunk_path) {
  Push p;
  const uint16_t from_master = env_->mirror_map != nullptr ? env_->mirror_map->group(from_id).master : 0;
  const uint16_t to_master = env_->mirror_map != nullptr ? env_->mirror_map->group(to_id).master : 0;
  p.source_osd = from_master;
  p.kind = OsdFDType::kReplicaFD;
  p.layout_bit = MigrateLocalFileMsg::kMirror;
  p.piece_from = from_id;
  p.piece_to = to_id;
  p.state_osd = to_master;
  p.send_id = to_id;
  p.mirror_map = env_->mirror_map;
  p.log_from = from_master;
  p.log_to = to_master;
  return RunPush(p, chunk_path);
}

ZarnErr MigrateChunkFileMsgEx::doMigrateInStandby(const std::string& chunk_path) {
  // The standby ids are group ids: the file, its project id and the state
  // lookup belong to the groups' master osds.
  Push p;
  StandbyMapper* map = env_->standby_map;
  const uint16_t from_group = map != nullptr ? map->standby_id(from_id) : 0;
  const uint16_t to_group = map != nullptr ? map->standby_id(to_id) : 0;
  const uint16_t from_master = map != nullptr && from_group != 0 ? map->group(from_group).master : 0;
  const uint16_t to_master = map != nullptr && to_group != 0 ? map->group(to_group).master : 0;
  p.source_osd = from_master;
  p.kind = OsdFDType::kStandbyFD;
  p.layout_bit = MigrateLocalFileMsg::kStandby;
  p.piece_from = from_group;
  p.piece_to = to_group;
  p.state_osd = to_master;
  p.send_id = to_group;
  p.standby_map = map;
  p.log_from = from_group;
  p.log_to = to_group;
  return RunPush(p, chunk_path);
}

void MigrateChunkFileMsgEx::closeFile(int fd, const std::string& chunk_path) {
  if (fd >= 0 && ::close(fd) != 0)
    ZLOG_WARN(kTopic, "Failed to close file descriptor. chunk_path={}, sys_err={}", chunk_path,
              std::strerror(errno));
}

ZarnErr MigrateChunkFileMsgEx::RunPush(const Push& p, const std::string& chunk_path) {
  const char* id_name = p.plain ? "group_id" : "osd_id";
  const uint16_t src = p.log_from;
  UniqueFd dir = p.source_osd != 0 ? env_->osd.osd_fd(p.source_osd, p.kind) : UniqueFd();
  int fd = dir.valid() ? resync_path::OpenBeneath(dir.get(), chunk_path, O_RDONLY | O_NOATIME, 0, false) : -1;
  if (fd < 0) {
    const int e = dir.valid() ? errno : ENOENT;
    if (e == ENOENT) {
      ZLOG_WARN(kTopic, "The chunk file is deleted. chunk_path={}, eid={}, {}={}, sys_err={}", chunk_path, eid,
                id_name, src, std::strerror(e));
      return ZarnErr_DontExist;
    }
    ZLOG_WARN(kTopic, "Failed to open chunk file. chunk_path={}, eid={}, {}={}, sys_err={}", chunk_path, eid,
              id_name, src, std::strerror(e));
    return ZarnErr_InternalError;
  }

  MigrateEnv* menv = MigrateEnv::Current();
  const int wait = menv != nullptr ? menv->piece_wait_ms.load() : MigrateEnv::kPieceWaitMs;
  std::unique_ptr<char[]> buf(new char[kPieceSize]);
  int64_t offset = 0;
  uint16_t flags = p.layout_bit;
  ZarnErr result = ZarnErr_OK;
  while (true) {
    if (::faccessat(dir.get(), chunk_path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      if (e == ENOENT) {
        ZLOG_WARN(kTopic, "The chunk file is deleted. chunk_path={}, eid={}, {}={}, sys_err={}", chunk_path, eid,
                  id_name, src, std::strerror(e));
        result = ZarnErr_DontExist;
      } else {
        ZLOG_WARN(kTopic, "Failed to open chunk file. chunk_path={}, eid={}, {}={}, sys_err={}", chunk_path, eid,
                  id_name, src, std::strerror(e));
        result = ZarnErr_InternalError;
      }
      break;
    }
    const int64_t n = ReadFull(fd, buf.get(), kPieceSize, offset);
    if (n < 0) {
      ZLOG_ERR(kTopic, "Failed to read chunk file. chunk_path={}, {}={}, eid={}, sys_err={}", chunk_path, id_name,
               src, eid, std::strerror(errno));
      result = ZarnErr_InternalError;
      break;
    }
    if (n > 0) {
      const Scan s = ScanPiece(buf.get(), static_cast<size_t>(n));
      if (s.zero_after_data) {
        flags |= MigrateLocalFileMsg::kSparse;
      } else if (s.all_zero) {
        // An all-zero MiB after the first is never sent: the target keeps a
        // hole there and reaches its size with a later piece.
        if (offset != 0 && static_cast<size_t>(n) == kPieceSize) {
          offset += n;
          continue;
        }
        flags |= MigrateLocalFileMsg::kSparse;
      }
    }

    MigrateLocalFileMsg piece;
    piece.chunk_path = chunk_path;
    piece.from_id = p.piece_from;
    piece.to_id = p.piece_to;
    piece.offset = offset;
    piece.length = static_cast<uint32_t>(n);
    piece.user_id = user_id;
    piece.group_id = group_id;
    piece.data = buf.get();
    if (static_cast<size_t>(n) < kPieceSize) {
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        ZLOG_WARN(kTopic, "Failed to get chunk attributes. chunk_path={}, {}={}, sys_err={}", chunk_path, id_name,
                  src, std::strerror(errno));
      } else {
        if (st.st_size < offset) {
          // The chunk shrank during the push: the target takes the new size.
          offset = st.st_size;
          piece.offset = offset;
          piece.length = 0;
        } else if (offset != 0 && n == 0) {
          flags |= MigrateLocalFileMsg::kEndOfFile;
        }
        flags |= MigrateLocalFileMsg::kHasAttrs;
        piece.mode = st.st_mode;
        piece.owner_uid = st.st_uid;
        piece.owner_gid = st.st_gid;
        piece.mtime_sec = st.st_mtim.tv_sec;
        piece.mtime_nsec = st.st_mtim.tv_nsec;
        piece.atime_sec = st.st_atim.tv_sec;
        piece.atime_nsec = st.st_atim.tv_nsec;
      }
    }
    piece.header.featureFlags = flags;

    uint64_t project = 0;
    if (!ProjectQuotaTk::GetPathXAttrProjid(dir.get(), chunk_path, project)) {
      ZLOG_ERR(kTopic, "Failed to get xattr of dir when sync file. chunk_path={}", chunk_path);
      result = ZarnErr_InternalError;
      break;
    }
    if (project != 0) {
      piece.header.featureFlags |= MigrateLocalFileMsg::kProjectId;
      piece.project_id = static_cast<int64_t>(project);
    }

    CombinedOsdState state;
    if (env_->osd_states == nullptr || !env_->osd_states->GetState(p.state_osd, state) ||
        state.reachState == OsdReachState_Down) {
      ZLOG_WARN(kTopic, "Failed to comm the osd with error state. {}={}", id_name, p.state_osd);
      result = ZarnErr_InternalError;
      break;
    }

    if (p.mirror_map != nullptr) ZLOG_DBG(kTopic, "to_group_id={}", to_id);
    ReqRespOsd target;
    target.id = p.send_id;
    target.osd_mapper = env_->osd_mapper;
    target.oss_nodes = env_->oss_nodes;
    if (p.mirror_map != nullptr || p.standby_map != nullptr) target.state_store = env_->osd_states;
    target.mirror_mapper = p.mirror_map;
    target.standby_mapper = p.standby_map;
    ReqRespArgs args;
    args.req = &piece;
    args.resp_op = MigrateLocalFileRespMsg::kOpcode;
    args.timeout = RpcTimeoutCfg{wait, false, true};
    const ZarnErr e = MsgLib::SendReqToOsd(&target, &args);
    const auto* answer = dynamic_cast<const SimpleIntMsg*>(args.resp_msg);
    if (e != ZarnErr_OK || answer == nullptr) {
      if (p.plain)
        ZLOG_WARN(kTopic, "Failed to comm with osd. from_group_id={}, to_group_id={}", p.log_from, p.log_to);
      else
        ZLOG_WARN(kTopic, "Failed to comm with osd. from_osd_id={}, to_osd_id={}", p.log_from, p.log_to);
      result = ZarnErr_RpcSendFailed;
      break;
    }
    const auto v = static_cast<ZarnErr>(answer->value);
    if (v != ZarnErr_OK) {
      if (p.plain)
        ZLOG_ERR(kTopic, "Failed to migrate. chunk_path={}, eid={}, from_group_id={}, to_group_id={}, err={}",
                 chunk_path, eid, p.log_from, p.log_to, v);
      else
        ZLOG_ERR(kTopic, "Failed to migrate. chunk_path={}, eid={}, from_osd_id={}, to_osd_id={}, err={}",
                 chunk_path, eid, p.log_from, p.log_to, v);
      result = v;
      break;
    }
    if (p.plain) ZLOG_DBG(kTopic, "Migrate successfully. chunk_path={}, err={}", chunk_path, v);
    offset += piece.length;
    if (static_cast<size_t>(n) < kPieceSize) break;
  }
  closeFile(fd, chunk_path);
  return result;
}
