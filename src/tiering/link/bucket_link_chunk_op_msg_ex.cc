#include "tiering/link/bucket_link_chunk_op_msg_ex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>

#include "cluster/maps/ec_group.h"
#include "cluster/maps/ec_mapper.h"
#include "common/chunk_path.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/storage_tk.h"
#include "common/unique_fd.h"
#include "ec/open_beneath.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/msg_helpers.h"
#include "handlers/chunk/read_chunk_msg_ex.h"
#include "net/message/net_message_factory.h"
#include "net/message/net_message_header.h"
#include "s3/s3_store.h"
#include "tiering/link/bucket_link_env.h"
#include "tiering/local_chunk.h"
#include "tiering/local_chunk_cache.h"

namespace {

struct S3FreeDeleter {
  void operator()(char* p) const { tiering::S3Free(p); }
};

// A buffer of `n` bytes, or null when there is no memory for it.
std::unique_ptr<char[]> Allocate(uint64_t n) { return std::unique_ptr<char[]>(new (std::nothrow) char[n]); }

}  // namespace

namespace s3link {

uint64_t BucketLinkChunkOpMsgEx::ChunkSizeOf(int64_t fsize, uint32_t strip, uint32_t width, uint32_t partno,
                                             uint16_t stripe_chunks) {
  const uint64_t size = fsize < 0 ? 0 : static_cast<uint64_t>(fsize);
  const uint64_t stripe = static_cast<uint64_t>(strip) * width;
  const uint64_t q = size / stripe;
  const uint64_t r = size % stripe;
  const uint64_t n = r / strip;  // whole strips of the last, partial stripe
  const uint64_t j = partno % stripe_chunks;  // this chunk's place in its stripe
  uint64_t chunk = q * strip;
  if (j < n)
    chunk += strip;
  else if (j == n)
    chunk += r % strip;
  return chunk;
}

bool BucketLinkChunkOpMsgEx::Process(RespCtx& ctx) {
  const std::string from = ctx.peer_name();
  ZLOG_DBG(LogTopic::S3, "Received bk chunk op msg={} from={}", ToStr(), from);
  BucketLinkChunkOpRespMsg rsp;
  rsp.osd = osd;
  ZarnErr err;
  try {
    err = Run(ctx, rsp);
  } catch (const std::exception& e) {
    // One request's fault ends only that request.
    ZLOG_ERR(LogTopic::S3, "Failed bk chunk op msg={} from={} err={}", ToStr(), from, e.what());
    rsp.parts.clear();
    err = ZarnErr_InternalError;
  }
  rsp.err = err;
  if (ran_op_) ZLOG_DBG(LogTopic::S3, "Handled msg={} rsp={} from={}", ToStr(), rsp.ToStr(), from);
  ctx.SendResponse(rsp);
  return true;
}

ZarnErr BucketLinkChunkOpMsgEx::Run(RespCtx& ctx, BucketLinkChunkOpRespMsg& rsp) {
  env_ = BucketLinkEnv::Current();
  chunk_env_ = ChunkHandlerEnv::Current();
  if (env_ == nullptr || chunk_env_ == nullptr || env_->chunks == nullptr || !chunk_env_->ready_for_io()) {
    ZLOG_WARN(LogTopic::S3, "App service not ready for bk chunk op msg={} from={}", ToStr(), ctx.peer_name());
    return ZarnErr_RpcSendFailed;
  }
  // Op 2 sends any chunk's bytes to a bucket and key of the request's
  // choosing: only the link requesters (a mgr or a metadata server) ask.
  if (!env_->from_link_requester(ctx)) {
    ZLOG_LIMITED(LogTopic::S3, LogWarn, "Refused bk chunk op from a peer that is no mgr or mds. msg={} from={}",
                 ToStr(), ctx.peer_name());
    return ZarnErr_PermissionDenied;
  }
  if (op == kPreload && (s3.s3i.ons3 == 0 || s3.s3off < 0)) {
    ZLOG_ERR(LogTopic::S3, "Failed sanity check msg={}", ToStr());
    return ZarnErr_InternalError;
  }
  if (op < kPreload || op > kDontUpload) {
    ZLOG_ERR(LogTopic::S3, "Not support op msg={} from={}", ToStr(), ctx.peer_name());
    return ZarnErr_InternalError;
  }
  // The ids become the chunk's file path, its record key and its S3 key.
  if (StorageTk::ValidateChunkIds(path_info, chunk_id) != ZarnErr_OK) {
    ZLOG_LIMITED(LogTopic::S3, LogWarn, "Refused bk chunk op of an invalid chunk id. msg={} from={}", ToStr(),
                 ctx.peer_name());
    return ZarnErr_InvalidArgument;
  }
  if (op == kPreload && (idx < 0 || s3.s3i.strip == 0 ||
                         idx > std::numeric_limits<int64_t>::max() / static_cast<int64_t>(s3.s3i.strip))) {
    ZLOG_ERR(LogTopic::S3, "Failed sanity check msg={}", ToStr());
    return ZarnErr_InternalError;
  }
  S3BucketCfg cfg;
  if (op != kPreload) {
    cfg = env_->store != nullptr ? env_->store->GetS3BucketCfg(put_bid) : S3BucketCfg{};
    if (cfg.bucket_id == 0) {
      ZLOG_WARN(LogTopic::S3, "No bucket config put_bid={} msg={}", put_bid, ToStr());
      return ZarnErr_InternalError;
    }
  }
  MsgUtils::Context where;
  where.osd_id = osd;
  where.is_ec = true;
  master_ = MsgUtils::GetOsdID(*chunk_env_, where);
  if (master_ == 0) return ZarnErr_RpcSendFailed;
  // Sizes of an export are refused before the chunk is bound or a file made.
  if (op == kExport && !ExportSizesValid()) return ZarnErr_InternalError;
  const tiering::TieringEnv& tenv = env_->chunks->env();
  std::string base;
  if (!tenv.osd_path || !tenv.osd_path(master_, &base)) {
    ZLOG_WARN(LogTopic::General, "Failed to get osd base path m_osd_id={}", master_);
    return ZarnErr_RpcSendFailed;
  }
  if (s3.s3i.ons3 != 0) {
    if (s3.s3i.key.empty())
      ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Assert", "Unexpected condition {}", ToStr());
    chunk_ = env_->chunks->Get(master_, chunk_id);
    int r = chunk_->Init(&path_info, s3.s3i, osd);
    if (r != 0) {
      ZLOG_ERR(LogTopic::S3, "Failed to init local_chunk err={} msg={}", r, ToStr());
      return ZarnErr_InternalError;
    }
    if (s3.s3i.s3size >= 0) chunk_->SetMetaS3ChunkSize(s3.s3i.s3size);
  }
  const std::string path = base + "/ec/" + StorageTk::GetFileChunkPath(&path_info, chunk_id);
  ran_op_ = true;
  switch (op) {
    case kPreload: return PreloadChunk(path);
    case kExport: return ExportChunk(cfg, rsp, path);
    case kNeedsUpload:
      // The bit lives in the tiered chunk's record: a chunk that is not on
      // S3 has none to report.
      if (!chunk_) return ZarnErr_InternalError;
      rsp.need_upload = (chunk_->flags() & tiering::details::Meta::kNeedUpload) != 0 ? 1 : 0;
      return ZarnErr_OK;
    case kNothing: return ZarnErr_OK;
    default: return SetChunkDontUpload();
  }
}

ZarnErr BucketLinkChunkOpMsgEx::PreloadChunk(const std::string&) {
  chunk_->SetEcInfo(ec_block_size, ec_start_index, chunk_->CacEofByWidth(width, s3.s3off));
  chunk_->SetMetaProjquotaID(project_id);
  if (s3.s3i.link != 0 && project_id != 0 && env_->project_over_quota(project_id)) {
    ZLOG_WARN(LogTopic::S3, "Stop getrange err={} idx={} msg={}", static_cast<int>(ZarnErr_QuotaExceeded), idx,
              ToStr());
    return ZarnErr_QuotaExceeded;
  }
  const int64_t strip = s3.s3i.strip;
  ZarnErr e = chunk_->GetRange(idx * strip, strip, s3.s3off, false, true, false, nullptr);
  if (e != ZarnErr_OK)
    ZLOG(LogTopic::S3, e == ZarnErr_SaveError ? LogInfo : LogWarn, "Failed to getrange err={} idx={} msg={}",
         static_cast<int>(e), idx, ToStr());
  return e;
}

ZarnErr BucketLinkChunkOpMsgEx::SetChunkDontUpload() {
  if (!chunk_) return ZarnErr_InternalError;
  if (header.featureFlags & kFeatureResetS3Size) chunk_->SetMetaS3ChunkSize(0);
  int r = chunk_->SetChunkNeedUpload(false, false);
  if (r != 0) {
    ZLOG_WARN(LogTopic::S3, "Failed to set chunk status local_chunk={} err={}", chunk_->ToStr(), r);
    return SysErrToZarnErr(r);
  }
  return ZarnErr_OK;
}

bool BucketLinkChunkOpMsgEx::ExportSizesValid() const {
  const uint64_t strip = s3.s3i.strip;
  const uint64_t stripe = strip * width;
  if (strip == 0 || stripe == 0) {
    ZLOG_LIMITED(LogTopic::S3, LogWarn, "Invalid size strip={} stripe={} width={} chunk={}", strip, stripe, width,
                 chunk_id);
    return false;
  }
  // The chunk's place in its stripe is partno mod this count.
  if (stripe_chunks == 0) {
    ZLOG_LIMITED(LogTopic::S3, LogWarn, "Invalid stripe chunk count={} msg={}", stripe_chunks, ToStr());
    return false;
  }
  // Both buffer sizes come from the request: bound them before anything is
  // held for them.
  ECGroup g;
  const uint64_t k = chunk_env_->ec_map != nullptr && chunk_env_->ec_map->GetGroup(osd, &g) ? g.k : 0;
  if (strip > kMaxStripBytes || ec_block_size < 0 || k * static_cast<uint64_t>(ec_block_size) > kMaxStripBytes ||
      idx < 0 || static_cast<uint64_t>(idx) > std::numeric_limits<int64_t>::max() / strip || fsize < 0) {
    ZLOG_LIMITED(LogTopic::S3, LogWarn,
                 "Invalid export size strip={} idx={} ec_block_size={} k={} fsize={} msg={}", strip, idx,
                 ec_block_size, k, fsize, ToStr());
    return false;
  }
  return true;
}

ZarnErr BucketLinkChunkOpMsgEx::ExportChunk(S3BucketCfg& cfg, BucketLinkChunkOpRespMsg& rsp,
                                            const std::string& path) {
  // The file is looked at and made only beneath the master osd's ec
  // directory; the ids were checked as single components.
  UniqueFd dir = chunk_env_->osd.osd_fd(master_, OsdFDType::kEcFD);
  const std::string rel = StorageTk::GetFileChunkPath(&path_info, chunk_id);
  if (!dir.valid() || rel.empty()) {
    ZLOG_WARN(LogTopic::S3, "Failed to stat chunk={} rc={}", path, ENOENT);
    return ZarnErr_RpcSendFailed;
  }
  struct stat st {};
  bool empty = false;
  if (::fstatat(dir.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    if (e != ENOENT) {
      ZLOG_WARN(LogTopic::S3, "Failed to stat chunk={} rc={}", path, e);
      return e > 130 ? ZarnErr_InternalError : SysErrToZarnErr(e);
    }
    const unsigned dir_mode = 0777;
    if (!StorageTk::CreatePathOnDisk(dir.get(), Path(rel), true, &dir_mode)) {
      ZLOG_WARN(LogTopic::S3, "Failed to create dir={} err={}", StorageTk::GetPathDirname(path),
                std::strerror(errno));
      return ZarnErr_InternalError;
    }
    int fd = OpenBeneath(dir.get(), rel, O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
      ZLOG_WARN(LogTopic::S3, "Failed to create chunk={} err={}", path, std::strerror(errno));
      return ZarnErr_InternalError;
    }
    ::close(fd);
    empty = true;
  } else {
    empty = st.st_size == 0;
  }
  if (empty && fsize <= 0) {
    ZLOG_WARN(LogTopic::S3, "Unexpected file_size={} chunk_size={} chunk={}", fsize, 0, path);
    return ZarnErr_InternalError;
  }
  const uint64_t chunk_size = ChunkSizeOf(fsize, s3.s3i.strip, width, partno, stripe_chunks);
  ZLOG_DBG(LogTopic::S3, "Calc chunk={} chunk_size={} file_size={}", path, chunk_size, fsize);
  ECGroup g;
  const uint16_t k = chunk_env_->ec_map != nullptr && chunk_env_->ec_map->GetGroup(osd, &g) ? g.k : 0;
  return s3.s3i.ons3 != 0 ? ExportOnS3Chunk(cfg, rsp, path, chunk_size, k)
                          : ExportLocalChunk(cfg, rsp, path, chunk_size, k);
}

ZarnErr BucketLinkChunkOpMsgEx::Upload(S3BucketCfg& cfg, BucketLinkChunkOpRespMsg& rsp, char* buf, uint64_t len,
                                       const std::string& path, bool on_s3) {
  s3::JointPutContext jc;
  jc.bcfg = cfg;
  jc.key = s3_key;
  jc.end_off = 0;
  jc.upload_id = upload;
  jc.part_size = static_cast<uint32_t>(len);
  jc.part_index = static_cast<int32_t>(partno);
  jc.part_step = 0;
  jc.start_off = 0;
  // The upload is made for the linked bucket's configuration, bound to no osd.
  std::shared_ptr<s3::S3IO> io =
      env_->make_io ? env_->make_io(cfg.type, env_->pool) : s3::CreateS3IO(cfg.type, env_->pool);
  uint8_t st = io ? io->PutJointObjectFromBuffer(jc, buf) : s3::S3Status::S3Failed;
  if (st != s3::S3Status::Ok) {
    if (on_s3)
      ZLOG_WARN(LogTopic::S3, "Failed to put chunk={} s3_key={} err={}", path, s3_key,
                fmt::format("(code={})", static_cast<int>(st)));
    else
      ZLOG_WARN(LogTopic::S3, "Failed to put chunk_fpath={} s3_key={}", path, s3_key);
    return ZarnErr_InternalError;
  }
  if (!jc.completed_parts.empty())
    rsp.parts.push_back(CompletedPart{jc.completed_parts.front().part_number, jc.completed_parts.front().etag});
  return ZarnErr_OK;
}

ZarnErr BucketLinkChunkOpMsgEx::ExportLocalChunk(S3BucketCfg& cfg, BucketLinkChunkOpRespMsg& rsp,
                                                 const std::string& path, uint64_t chunk_size, uint16_t k) {
  const uint64_t strip = s3.s3i.strip;
  const uint64_t off = static_cast<uint64_t>(idx) * strip;
  // Past the chunk's end the difference wraps and the whole strip is asked.
  const uint64_t len = std::min<uint64_t>(strip, chunk_size - off);
  // The in-process read fills whole stripes; the buffer also holds all the
  // bytes asked, also for a strip asked past the chunk's end.
  const uint64_t cap = std::max({std::min<uint64_t>(strip, chunk_size), len,
                                 static_cast<uint64_t>(k) * static_cast<uint64_t>(ec_block_size)});
  std::unique_ptr<char[]> buf = Allocate(cap);
  if (!buf) {
    ZLOG_WARN(LogTopic::S3, "Failed to allocate len={} chunk_fpath={}", cap, path);
    return ZarnErr_InternalError;
  }
  if (!GatherData(buf.get(), off, static_cast<uint32_t>(len), cap)) return ZarnErr_InternalError;
  return Upload(cfg, rsp, buf.get(), len, path, false);
}

ZarnErr BucketLinkChunkOpMsgEx::ExportOnS3Chunk(S3BucketCfg& cfg, BucketLinkChunkOpRespMsg& rsp,
                                                const std::string& path, uint64_t chunk_size, uint16_t k) {
  chunk_->SetEcInfo(ec_block_size, ec_start_index, chunk_->CacEofByWidth(width, s3.s3off));
  const int64_t strip = s3.s3i.strip;
  const int64_t off = idx * strip;
  char* raw = nullptr;
  int64_t got_len = -1;
  ZarnErr e = chunk_->GetRangeToBuffer(off, strip, s3.s3off, &raw, got_len);
  // Freed with the S3 layer's allocator on every way out.
  std::unique_ptr<char, S3FreeDeleter> got(raw);
  if (e != ZarnErr_OK) {
    ZLOG_WARN(LogTopic::S3, "Failed to get err={} idx={} msg={}", static_cast<int>(e), idx, ToStr());
    return e;
  }
  if (got) return Upload(cfg, rsp, got.get(), static_cast<uint64_t>(std::max<int64_t>(got_len, 0)), path, true);
  // The block is already in the cache file, or the strip has no bytes in
  // the object: what the chunk holds comes through the read handler.
  if (static_cast<uint64_t>(off) >= chunk_size) {
    ZLOG_INFO(LogTopic::S3, "Unexpected idx={} chunk_off={} chunk_size={} msg={}", idx, off, chunk_size, ToStr());
    return ZarnErr_OK;
  }
  const uint64_t len = std::min<uint64_t>(chunk_size - off, strip);
  const uint64_t cap = std::max<uint64_t>(len, static_cast<uint64_t>(k) * static_cast<uint64_t>(ec_block_size));
  std::unique_ptr<char[]> buf = Allocate(cap);
  if (!buf) {
    ZLOG_WARN(LogTopic::S3, "Failed to allocate len={} chunk_fpath={}", cap, path);
    return ZarnErr_InternalError;
  }
  if (!GatherData(buf.get(), static_cast<uint64_t>(off), static_cast<uint32_t>(len), cap)) {
    ZLOG_WARN(LogTopic::S3, "Failed to gather chunk_fpath={} s3_key={}", path, s3_key);
    return ZarnErr_InternalError;
  }
  return Upload(cfg, rsp, buf.get(), len, path, true);
}

bool BucketLinkChunkOpMsgEx::GatherData(char* buf, uint64_t off, uint32_t len, uint64_t capacity) {
  ReadChunkMsgEx rd;
  rd.header.msgFlags |= NetMessageHeader::kFlagPrefix;
  rd.prefixValue = 1;
  rd.header.featureFlags = ReadChunkMsg::kEC | ReadChunkMsg::kStripe | ReadChunkMsg::kGather;
  const std::string fh = "0#" + chunk_id;
  rd.SetFh(fh);
  rd.s3 = s3;
  rd.off = static_cast<int64_t>(off);
  rd.len = len;
  rd.access_flags = 1;
  rd.osd = osd;
  rd.path_info = path_info;
  rd.ec_block_size = ec_block_size;
  rd.ec_start_index = ec_start_index;
  rd.stripe_width = width;
  rd.projid = 0;
  rd.migrate_retry = 0;
  rd.rts = 0;
  rd.SetDestination(buf, capacity);
  // No peer and no connection: the read sends nothing and counts nothing.
  RespCtx none;
  (void)rd.Process(none);  // nothing to answer
  if (rd.delivered() != static_cast<int64_t>(len)) {
    ZLOG_WARN(LogTopic::S3, "Failed to read off={} len={} expect={} msg={} ei={}", off, len, rd.delivered(),
              rd.ToStr(), chunk_id);
    return false;
  }
  return true;
}

}  // namespace s3link

void RegisterBucketLinkHandlers(NetMessageFactory& factory) {
  factory.RegisterRequest(s3link::BucketLinkChunkOpMsg::kOpcode, &MakeNetMessage<s3link::BucketLinkChunkOpMsgEx>);
  factory.RegisterResponse(s3link::BucketLinkChunkOpRespMsg::kOpcode,
                           &MakeNetMessage<s3link::BucketLinkChunkOpRespMsg>);
}
