#include "resync/mirror/resync_local_file_msg_ex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "cluster/maps/ec_mapper.h"
#include "common/chunk_path.h"
#include "common/local_fs.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/storage_tk.h"
#include "common/string_tk.h"
#include "common/unique_fd.h"
#include "common/zarn_err.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/chunk_handler_util.h"
#include "net/message/plain_resp_msgs.h"
#include "resync/mirror/mirror_peer_env.h"
#include "storage/chunk/chunk_file_attrs.h"
#include "storage/chunk/project_quota_tk.h"
#include "storage/osd/osd_consistency_state.h"
#include "tiering/local_chunk.h"
#include "tiering/share_rows.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;
constexpr size_t kSparsePage = 4096;
// The tiered-chunk branches: a block share pushed from the master's fetch
// (from_io), the block's clean or dirty state, the S3 metadata.
constexpr uint16_t kTieredBits = ResyncLocalFileMsg::kFromIo | ResyncLocalFileMsg::kSeekDirty |
                                 ResyncLocalFileMsg::kSeekClean | ResyncLocalFileMsg::kHasS3Meta;

}  // namespace

LocalFS::Result ResyncLocalFileMsgEx::DoWriteSparse(int fd, const char* buf, size_t len, int64_t offset) {
  static const char kZeros[kSparsePage] = {};
  size_t done = 0;
  while (done < len) {
    size_t slice = std::min(len - done, kSparsePage);
    if (std::memcmp(buf + done, kZeros, slice) != 0) {
      const LocalFS::Result r = LocalFS::Write(fd, buf + done, slice, offset + static_cast<int64_t>(done));
      if (!r.ok()) return r;
    }
    done += slice;
  }
  return {};
}

bool ResyncLocalFileMsgEx::DoTrunc(int fd, int64_t len, int& err) {
  if (::ftruncate(fd, len) != 0) {
    err = errno;
    return false;
  }
  err = 0;
  return true;
}

ZarnErr ResyncLocalFileMsgEx::PrepareTiered(ChunkHandlerEnv* env, std::shared_ptr<tiering::LocalChunk>& chunk,
                                            int64_t& k) {
  PathInfo info;
  std::string chunk_id;
  if (!env->local_chunk || env->ec_map == nullptr) return ZarnErr_NotSupported;
  if (!StorageTk::ParseChunkFilePath(path, info, chunk_id)) return ZarnErr_InvalidArgument;
  bool is_master = false;
  const uint16_t group = env->ec_map->group_id(osd_id, &is_master);
  ECGroup g;
  k = 0;
  if (group != 0 && env->ec_map->GetGroup(group, &g)) k = g.k;
  // A block share from the I/O path and a piece of the ec tree belong to a
  // chunk of an EC group; a mirror's tiered piece to an osd in none.
  if ((Has(kFromIo) || Has(kEcTree) || Has(kHasS3Meta)) && k == 0) return ZarnErr_InvalidArgument;
  chunk = env->local_chunk(osd_id, chunk_id);
  if (!chunk) return ZarnErr_NotSupported;
  // The chunk lock may be held for a moment by another request: a record
  // load with a block size does not wait for it, so it is asked again.
  const int bs = Has(kHasCacheBlockSize) ? static_cast<int>(cache_block_size) : 0;
  // The sender's valid S3 length; one the load cannot hold is left alone
  // rather than cut to a length that would drop S3 data.
  const int valid = trunc >= 0 && trunc <= INT32_MAX ? static_cast<int>(trunc) : -1;
  // A record already loaded with its block size has nothing left for the
  // load to do; asking again would contend for the chunk lock with the
  // other pushes of the chunk (one per block) and wait out each refusal.
  if (valid < 0 && (chunk->meta_inited() || chunk->inited()) && chunk->block_size() > 0) return ZarnErr_OK;
  auto load = [&]() -> ZarnErr {
    for (int tries = 0;; ++tries) {
      const int r = k != 0 ? chunk->InitMeta(&info, group, bs, valid) : chunk->InitMeta(nullptr, 0, bs, valid);
      if (r == 0 || r == 2) return ZarnErr_OK;
      if (r != 11 || tries >= 1000) {
        ZLOG_ERR(LogTopic::S3, "Failed to init meta chunk={} osd={} from_io={}", chunk_id, osd_id, Has(kFromIo));
        return SysErrToZarnErr(r);
      }
      ZLOG_DBG(LogTopic::S3, "Retry InitMeta chunk={} osd={} block={} trunc={} from_io={}", chunk_id, osd_id, bs,
               trunc, Has(kFromIo));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  if (ZarnErr e = load(); e != ZarnErr_OK) return e;
  // A first load replaces the valid length with the stored one: the
  // sender's is set once the record is in.
  if (valid >= 0 && chunk->s3valid() != valid) {
    if (ZarnErr e = load(); e != ZarnErr_OK) return e;
  }
  if (chunk->block_size() <= 0) return ZarnErr_InvalidArgument;
  return ZarnErr_OK;
}

// Drops the chunk's tiering record: the piece starts the file over, and a
// record left from an earlier tiered copy would make the new bytes be read
// as blocks of the old S3 data.
void ResyncLocalFileMsgEx::DropTieredRecord(ChunkHandlerEnv* env) {
  if (!env->local_chunk) return;
  std::shared_ptr<tiering::LocalChunk> old = env->local_chunk(osd_id, StorageTk::GetPathBasename(path));
  if (old && old->InitMeta(nullptr, 0, 0, -1) == 0) (void)old->Remove();  // logged
}

bool ResyncLocalFileMsgEx::Process(RespCtx& ctx) {
  ResyncLocalFileRespMsg resp(Run(ctx));
  ctx.SendResponse(resp);
  return true;
}

// One push through Run's steps: what its flags ask, the tiered chunk it
// marks, the opened file and the answer so far.
struct ResyncLocalFileMsgEx::Push {
  ChunkHandlerEnv* env = nullptr;
  bool ec_tree = false;
  bool from_io = false;
  bool seek_dirty = false;
  bool is_s3seek = false;
  bool tiered = false;
  std::shared_ptr<tiering::LocalChunk> chunk;
  // The block-space offset of the piece.
  int64_t block_off = 0;
  // A block share of a chunk whose cache blocks are not whole stripe rows:
  // the blocks the push leaves complete, named by the rows it covers.
  bool by_rows = false;
  tiering::BlockSpan rows_blocks;
  UniqueFd fd;
  int32_t code = ZarnErr_OK;

  // A block share pushed from the I/O path that did not land leaves the
  // osd without data its group counts on: it needs a resync, where a
  // resync piece that failed only leaves the osd in warning.
  OsdConsistencyState BadState() const {
    return from_io ? OsdConsistencyState_Dirty : OsdConsistencyState_Warning;
  }
  void MarkBad(uint16_t osd) const { env->osd.set_state(osd, BadState()); }
};

int32_t ResyncLocalFileMsgEx::Run(RespCtx& ctx) {
  PeerName peer(ctx);
  Push p;
  p.env = ChunkHandlerEnv::Current();
  p.ec_tree = Has(kEcTree);
  p.from_io = Has(kFromIo);
  p.seek_dirty = Has(kSeekDirty);
  p.is_s3seek = Has(kSeekDirty) || Has(kSeekClean);
  MirrorPeerEnv* penv = MirrorPeerEnv::Current();
  ZLOG_DBG(kTopic,
           "Received ResyncLocalFileMsg local={} f={} off={} len={} seek.dirty={} from_io={} project_id={} "
           "flags={} path={}",
           osd_id, path, offset, len, p.seek_dirty, p.from_io, project_id, header.featureFlags, path);
  if (p.env == nullptr || penv == nullptr) return ZarnErr_InternalError;
  if (ZarnErr e = Admit(ctx, *penv, peer, p.ec_tree); e != ZarnErr_OK) return e;
  if (p.from_io) {
    if (ZarnErr e = CheckIoTarget(p); e != ZarnErr_OK) return e;
  }
  if (ZarnErr e = OpenPiece(peer, p); e != ZarnErr_OK) return e;
  if (Has(kAttrsOnly)) {
    ApplyAttrs(p);
    return p.code;
  }
  WritePiece(p);
  if (Has(kHasEcInfo)) SaveEcLayout(p);
  ApplyAttrs(p);
  MarkTieredBlock(p);
  return p.code;
}

// Only the master of the osd's group pushes into its trees: anyone else
// could overwrite chunk data with owners and modes of their choosing.
ZarnErr ResyncLocalFileMsgEx::Admit(RespCtx& ctx, MirrorPeerEnv& penv, const PeerName& peer, bool ec_tree) {
  if (!penv.from_group_master(ctx, osd_id, ec_tree)) {
    ZLOG_LIMITED(kTopic, LogWarn,
                 "Refuse resync data from a sender that is not the group master. osd_id={} ec={} from={}", osd_id,
                 ec_tree, peer);
    return ZarnErr_PermissionDenied;
  }
  if (!resync_path::IsChunkFilePath(path) || offset < 0) {
    ZLOG_LIMITED(kTopic, LogWarn,
                 "Refuse resync data for a path that is no chunk file. osd_id={} path={} off={} from={}", osd_id,
                 path, offset, peer);
    return ZarnErr_InvalidArgument;
  }
  return ZarnErr_OK;
}

// A block share from the I/O path goes only to a local osd whose group is
// not being handed to another master: a share written during the switch
// could be counted by neither master.
ZarnErr ResyncLocalFileMsgEx::CheckIoTarget(Push& p) {
  ChunkHandlerEnv* env = p.env;
  bool is_master = false;
  if (env->ec_map == nullptr || env->ec_map->group_id(osd_id, &is_master) == 0)
    ZLOG_LIMITED(kTopic, LogWarn, "Invalid group id. osd_id={}", osd_id);
  if (!env->osd.is_local(osd_id)) {
    ZLOG_LIMITED(kTopic, LogWarn, "Failed to check local osd, osd_id={}", osd_id);
    return ZarnErr_RpcSendFailed;
  }
  if (env->osd.mirror_switch_in_progress(osd_id)) {
    ZLOG_LIMITED(kTopic, LogWarn, "Group master is switching group. osd_id={}", osd_id);
    return ZarnErr_RpcSendFailed;
  }
  return ZarnErr_OK;
}

// Where a chunk's cache blocks are whole stripe rows, a block share's
// offset in the share times k is in its block. Otherwise blocks start and
// end inside rows and neighbours share rows: the master pushes each member
// the whole rows of the block in one piece, and the blocks the piece
// completes are those all of whose rows it holds (a neighbour only partly
// in it stays unrecorded until its own push).
void ResyncLocalFileMsgEx::NameIoBlocks(Push& p, int64_t k) const {
  const int64_t e = Has(kHasEcInfo) && block_size > 0 ? block_size : p.chunk->ec_block_size();
  const int64_t b = p.chunk->block_size();
  if (k <= 0 || e <= 0 || b <= 0 || b % (k * e) == 0) return;
  p.by_rows = true;
  p.rows_blocks = tiering::RowBlocksInShareRange(offset, len, e, k, b, Has(kHasEcInfo) ? osd_size : -1,
                                                 Has(kHasEcInfo) ? pos : p.chunk->ec_eof());
}

template <class F>
void ResyncLocalFileMsgEx::ForEachIoBlock(const Push& p, F&& f) const {
  if (!p.by_rows) {
    f(p.block_off);
    return;
  }
  const int64_t b = p.chunk->block_size();
  for (int64_t i = p.rows_blocks.first; i <= p.rows_blocks.last; ++i) f(i * b);
}

ZarnErr ResyncLocalFileMsgEx::OpenPiece(const PeerName& peer, Push& p) {
  ChunkHandlerEnv* env = p.env;
  // A tiered piece marks the chunk's block map: the chunk's cache object
  // and its group's data count k (block-space offsets are k times the
  // cache-file offsets).
  const bool attrs_only = Has(kAttrsOnly);
  const bool recreating = (offset == 0 || recreate) && !attrs_only && !p.from_io;
  if (recreating) DropTieredRecord(env);
  p.tiered = (header.featureFlags & kTieredBits) != 0 && !attrs_only;
  int64_t k = 0;
  if (p.tiered) {
    ZarnErr e = PrepareTiered(env, p.chunk, k);
    if (e != ZarnErr_OK) {
      ZLOG_LIMITED(kTopic, LogWarn, "Refuse tiered resync data. osd_id={} path={} flags={:#x} from={} err={}",
                   osd_id, path, header.featureFlags, peer, e);
      return e;
    }
  }
  // The block-space offset of the piece: k times the cache-file offset in
  // an EC group; a mirror's cache file is laid out as the chunk itself.
  p.block_off = k != 0 ? k * offset : offset;
  if (p.from_io && p.chunk) {
    NameIoBlocks(p, k);
    ForEachIoBlock(p, [&](int64_t off) { p.chunk->MetaBlockSetIOResync(off); });
  }
  // The first piece of an ec block rewrites the chunk: a prepared two-phase
  // write of it that never committed must not be redone over the rebuilt
  // block. A pushed block share only fills its own range.
  if (p.ec_tree && offset == 0 && !p.from_io) {
    const size_t slash = path.rfind('/');
    env->clean_ec_prepare_data(osd_id, path.substr(slash + 1), path.substr(0, slash));
  }

  int flags = O_WRONLY | O_CREAT;
  if (recreating) flags |= O_TRUNC;
  UniqueFd dir = env->osd.osd_fd(osd_id, p.ec_tree ? OsdFDType::kEcFD : OsdFDType::kReplicaFD);
  if (dir.valid()) p.fd.reset(resync_path::OpenBeneath(dir.get(), path, flags | O_NOFOLLOW, 0666, true));
  bool opened = p.fd.valid();
  if (opened && Has(kHasProjectId) && project_id != 0 &&
      !ProjectQuotaTk::SetPathXAttrProjID(p.fd.get(), project_id)) {
    opened = false;
  }
  if (!opened) {
    ZLOG_ERR(kTopic, "Failed to open chunk={} osd={} from_io={} is_s3seek={}", path, osd_id, p.from_io,
             p.is_s3seek);
    p.MarkBad(osd_id);
    return ZarnErr_DontExist;
  }
  return ZarnErr_OK;
}

void ResyncLocalFileMsgEx::ApplyAttrs(Push& p) {
  if (!Has(kHasAttrs) || p.code != ZarnErr_OK) return;
  const ChunkAttrResult r =
      ApplyChunkFileAttrs(p.fd.get(), {mode, uid, gid, atime_sec, atime_nsec, mtime_sec, mtime_nsec}, 07777);
  if (r.chmod.failed && r.chmod.err != ENOENT)
    ZLOG_ERR(kTopic, "Failed to chmod chunk={} err={}", path, std::strerror(r.chmod.err));
  if (r.chown.failed && r.chown.err != ENOENT)
    ZLOG_ERR(kTopic, "Failed to chown chunk={} err={}", path, std::strerror(r.chown.err));
  // A failed futimens that left no errno does not count.
  const bool times_failed = r.utimens.failed && r.utimens.err != 0;
  if (times_failed)
    ZLOG_ERR(LogTopic::S3, "Failed to utimensat chunk={} osd_id={} err={}", path, osd_id,
             std::strerror(r.utimens.err));
  const bool failed = r.chmod.failed || r.chown.failed || times_failed;
  if (failed) {
    ZLOG_INFO(kTopic, "Set osd={} to {}", osd_id, p.from_io ? "NEEDS_RESYNC" : "BAD");
    p.MarkBad(osd_id);
    p.code = ZarnErr_InternalError;
  }
}

// The file's size first (cut to the piece's end on request, else grown to
// it), then the bytes.
void ResyncLocalFileMsgEx::WritePiece(Push& p) {
  const int64_t end = offset + static_cast<int64_t>(len);
  int err = 0;
  bool size_ok = true;
  if (Has(kTruncate)) {
    size_ok = DoTrunc(p.fd.get(), end, err);
  } else {
    struct stat st;
    if (::fstat(p.fd.get(), &st) != 0) {
      err = errno;
      size_ok = false;
    } else if (st.st_size < end) {
      size_ok = DoTrunc(p.fd.get(), end, err);
    }
  }
  if (!size_ok) {
    ZLOG_ERR(kTopic, "Failed to trunc chunk={} len={} err={} osd={} from_io={} is_s3seek={}", path, end, err,
             osd_id, p.from_io, p.is_s3seek);
    p.MarkBad(osd_id);
    p.code = SysErrToZarnErr(err);
  }

  if (LogEnabled(kTopic, LogCtx))
    ZLOG_CTX(kTopic, "Resync osd_id={} chunk={} offset={} len={} hexdump={}", osd_id, path, offset, len,
             StringTk::HexDumpBuffer(data, len));

  const LocalFS::Result wrote =
      Has(kSparse) ? DoWriteSparse(p.fd.get(), data, len, offset) : LocalFS::Write(p.fd.get(), data, len, offset);
  if (!wrote.ok()) {
    ZLOG_ERR(kTopic, "Failed to write chunk={} osd={} from_io={} is_s3seek={}", path, osd_id, p.from_io,
             p.is_s3seek);
    p.MarkBad(osd_id);
    p.code = wrote.err;
  }
}

// The erasure-coded layout and the osd file's own size.
void ResyncLocalFileMsgEx::SaveEcLayout(Push& p) {
  int err = 0;
  if (const LocalFS::Result r = LocalFS::SaveChunkEcInfo(p.fd.get(), pos, block_size, start_index); !r.ok()) {
    ZLOG_ERR(kTopic, "Failed to save ec eof, path={} osdid={} pos={} sys_err={}", path, osd_id, pos,
             std::strerror(r.sys_err));
    p.code = r.err;
  }
  // The tiered chunk's record keeps the layout too: a fetch of one of its
  // blocks from S3 splits it into shares by this layout. Stored now, since
  // the chunk's object may go with this request (a pushed share's first
  // piece carries the layout, and no block mark follows it).
  if (p.chunk && pos > 0) {
    p.chunk->SetEcInfo(block_size > 0 && block_size <= INT32_MAX ? static_cast<int>(block_size) : -1, start_index,
                       pos);
    (void)p.chunk->MetaSave(false, false);  // logged
  }
  if (!DoTrunc(p.fd.get(), osd_size, err)) {
    ZLOG_ERR(kTopic, "Failed to trunc chunk={} len={} err={} osd={}", path, osd_size, err, osd_id);
    p.code = SysErrToZarnErr(err);
  }
  ZLOG_DBG(kTopic,
           "Finished resync and set eof path={} osd={} pos={} osd_size={} block_size={} start_index={} err={}",
           path, osd_id, pos, osd_size, block_size, start_index, static_cast<ZarnErr>(p.code));
}

void ResyncLocalFileMsgEx::MarkTieredBlock(Push& p) {
  // Every descriptor, 0 included, is flushed: the layout attributes must be
  // on disk before the master counts the block as rebuilt, and a pushed
  // share before the piece that ends it records its block as filled below.
  const bool marks_filled = p.tiered && p.is_s3seek && (!p.from_io || Has(kHasAttrs));
  if ((Has(kHasEcInfo) || marks_filled) && p.fd.get() >= 0 && ::fsync(p.fd.get()) != 0)
    p.code = SysErrToZarnErr(errno);
  if (!p.tiered || p.code != ZarnErr_OK) return;
  auto apply_s3 = [&] {
    if (!Has(kHasS3Meta)) return;
    (void)p.chunk->SetChunkNeedUpload(need_upload, false);  // logged
    p.chunk->SetMetaS3ChunkSize(s3chunk_size);
  };
  if (p.from_io) {
    if (Has(kHasAttrs)) {
      apply_s3();
      if (p.is_s3seek)
        ForEachIoBlock(p, [&](int64_t off) { p.chunk->MetaBlockUnsetIOResync(off, p.seek_dirty); });
    }
  } else if (p.is_s3seek) {
    apply_s3();
    p.chunk->MetaBlockSetFlags(p.block_off, block_status);
  }
}
