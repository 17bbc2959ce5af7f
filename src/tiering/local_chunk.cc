#include "tiering/local_chunk.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "s3/s3_alloc.h"
#include "storage/kv/local_kv.h"
#include "tiering/err_conv.h"
#include "tiering/share_rows.h"

namespace tiering {

void S3Free(char* p) { s3::S3Alloc::Free(p); }

LocalChunk::LocalChunk(std::string eid, uint16_t osd, const TieringEnv* env) : env_(env) {
  route_.SetEnv(env_ ? &env_->route : nullptr);
  InitEssential(eid, osd);
}

void LocalChunk::InitEssential(const std::string& eid, uint16_t osd) {
  osd_ = osd;
  eid_ = eid;
  meta_.key = fmt::format("{}_{}", eid, osd);
  Assert(osd != 0, meta_.key);
  Assert(meta_.key.size() > 15, meta_.key);
}

// ---- record ----------------------------------------------------------------

int LocalChunk::MetaSaveUnlocked() {
  std::string value = meta_.Pack();
  if (value.empty()) {
    ZLOG_WARN(LogTopic::S3, "Failed to pack buf_len=0");
    return 22;
  }
  std::shared_ptr<LocalKV> kv = env_ && env_->osd_kv ? env_->osd_kv(osd_) : nullptr;
  uint64_t seq = 0;
  {
    // The osd's store syncs every write: the very bytes it already holds
    // (each request's copies of the size and the needs-upload bit, each
    // pushed share's) are not written again. Only with no other save in
    // flight, which could land other bytes after this check.
    std::lock_guard<std::mutex> g(stored_mu_);
    if (kv && saves_in_flight_ == 0 && stored_kv_.lock() == kv && stored_ == value) {
      ZLOG_DBG(LogTopic::S3, "Unchanged key={} v.bmap=[{}]", meta_.key, meta_.BlockMapToStr());
      return 0;
    }
    seq = ++save_seq_;
    ++saves_in_flight_;
  }
  ZarnErr e = kv ? kv->Put(kv::kChunkState, meta_.key, value) : ZarnErr_DontExist;
  {
    std::lock_guard<std::mutex> g(stored_mu_);
    --saves_in_flight_;
    if (e != ZarnErr_OK || seq < stored_seq_) {
      // A failed write leaves the stored bytes unknown, and so does an
      // older save finishing after a newer one.
      stored_kv_.reset();
      stored_.clear();
    } else {
      stored_kv_ = kv;
      stored_ = value;
    }
    stored_seq_ = std::max(stored_seq_, seq);
  }
  ZLOG_DBG(LogTopic::S3, "Saved key={} block={} project_id={}, s3chunk_size={}, v.bmap=[{}] err={}", meta_.key,
           meta_.block_size, meta_.project_id.load(), meta_.s3chunk_size.load(), meta_.BlockMapToStr(), e);
  return ZarnErrToSysErr(e);
}

void LocalChunk::NoteStored(const std::shared_ptr<LocalKV>& kv, const std::string* value) {
  std::lock_guard<std::mutex> g(stored_mu_);
  stored_kv_ = value ? kv : nullptr;
  stored_ = value ? *value : std::string();
  stored_seq_ = save_seq_;
}

int LocalChunk::MetaSave(bool set_flags, bool lock_held) {
  if (lock_held) return MetaSaveUnlocked();
  if (set_flags) {
    std::unique_lock<std::shared_mutex> g(meta_lock_);
    meta_.flags.fetch_or(details::Meta::kNeedUpload | details::Meta::kDirty);
    return MetaSaveUnlocked();
  }
  std::shared_lock<std::shared_mutex> g(meta_lock_);
  return MetaSaveUnlocked();
}

int LocalChunk::MetaLoad() {
  std::shared_ptr<LocalKV> kv = env_ && env_->osd_kv ? env_->osd_kv(osd_) : nullptr;
  std::string value;
  ZarnErr e = kv ? kv->Get(kv::kChunkState, meta_.key, &value) : ZarnErr_DontExist;
  if (e != ZarnErr_OK) {
    NoteStored(nullptr, nullptr);
    return ZarnErrToSysErr(e);
  }
  std::unique_lock<std::shared_mutex> g(meta_lock_);
  if (!meta_.Unpack(value)) {
    NoteStored(nullptr, nullptr);
    ZLOG_ERR(LogTopic::S3, "Failed to unpack key={}", meta_.key);
    return 22;
  }
  // A record with trailing bytes (a newer writer's) is not what a save of
  // it would write: the next save writes it whole.
  NoteStored(kv, meta_.Pack() == value ? &value : nullptr);
  ZLOG_DBG(LogTopic::S3, "Loaded key={} block={} v.bmap=[{}]", meta_.key, meta_.block_size,
           meta_.BlockMapToStr());
  return 0;
}

// ---- lifecycle -------------------------------------------------------------

std::pair<int, std::string> LocalChunk::GenLocalFilePath(const PathInfo* path_info, const std::string& eid,
                                                         uint16_t osd) const {
  std::string base;
  if (!env_ || !env_->osd_path || !env_->osd_path(osd, &base)) {
    ZLOG_LIMITED(LogTopic::S3, LogErr, "Failed to get path osd={} eid={}", osd, eid);
    return {2, ""};
  }
  std::string rel;
  if (path_info == nullptr || StorageTk::GetFileChunkPath(path_info, eid, rel) != ZarnErr_OK) return {22, ""};
  return {0, base + "/ec/" + rel};
}

std::string LocalChunk::GenS3Key(const PathInfo* path_info, const std::string& eid) {
  return "ec/" + StorageTk::GetFileChunkPath(path_info, eid);
}

std::string LocalChunk::ToStr() const {
  std::string key, s3i;
  {
    std::lock_guard<std::mutex> p(placement_mu_);
    key = s3_key_;
    s3i = s3i_.ToStr();
  }
  return fmt::format("({}@{} flags={} data.key={} s3i={} s3sz={}, block_size={})", eid_, osd_, meta_.flags.load(),
                     key, s3i, meta_.s3chunk_size.load(), meta_.block_size);
}

int LocalChunk::Init(const PathInfo* path_info, const FileS3Info& s3i, uint16_t group) {
  return InitChecked(path_info, s3i, group, nullptr);
}

int LocalChunk::InitChecked(const PathInfo* path_info, const FileS3Info& s3i, uint16_t group,
                            bool* no_block_size) {
  if (inited_.load()) {
    bool same_path = true, same_group = true, same_ons3 = true;
    uint32_t ons3 = 0;
    {
      std::lock_guard<std::mutex> p(placement_mu_);
      same_path = path_info == nullptr || path_info->parentEntryId == path_info_.parentEntryId;
      same_group = group == group_;
      ons3 = s3i_.ons3;
      same_ons3 = s3i.ons3 == ons3;
    }
    Assert(same_path, meta_.key);
    Assert(same_group, meta_.key);
    Assert(same_ons3, fmt::format("ons3 mismatch: local={}", ons3));
    return 0;
  }
  std::unique_lock<std::shared_mutex> g(chunk_lock_);
  if (inited_.load()) return 0;
  return InitLocked(path_info, s3i, group, no_block_size);
}

int LocalChunk::InitLocked(const PathInfo* path_info, const FileS3Info& s3i, uint16_t group,
                           bool* no_block_size) {
  // The ids become the cache path and the record key: refuse anything that
  // is not one path component before a file or a key is touched.
  if (path_info == nullptr || StorageTk::ValidateChunkIds(*path_info, eid_) != ZarnErr_OK) {
    ZLOG_LIMITED(LogTopic::S3, LogWarn, "Invalid chunk ids eid={} chunk={}", eid_, meta_.key);
    return 22;
  }
  {
    std::lock_guard<std::mutex> p(placement_mu_);
    path_info_ = *path_info;
    s3i_ = s3i;
  }
  if (s3i.buckets.default_bucket_id == 0) {
    ZLOG_LIMITED(LogTopic::S3, LogWarn, "No tiering or bucketlink specified s3key={}", s3_key_);
    return 22;
  }
  {
    std::lock_guard<std::mutex> p(placement_mu_);
    group_ = group;
  }
  Assert(group != 0, meta_.key);
  auto [perr, path] = GenLocalFilePath(path_info, eid_, osd_);
  if (perr != 0) return perr;
  {
    std::lock_guard<std::mutex> p(placement_mu_);
    local_path_ = path;
  }
  int r = MetaLoad();
  Assert(r == 0 || r == 2, meta_.key);
  if (r != 0 && r != 2) return r;
  if (!route_.Init(0, osd_, s3i_.buckets)) return 2;
  {
    std::lock_guard<std::mutex> p(placement_mu_);
    s3_key_ = s3i_.link != 0 && !s3i_.key.empty() ? s3i_.key : GenS3Key(&path_info_, eid_);
  }
  Assert(s3i_.strip != 0, meta_.key);
  {
    std::unique_lock<std::shared_mutex> m(meta_lock_);
    if (meta_.block_size <= 0) {
      meta_.block_size = s3i_.strip;
    } else if (meta_.block_size != static_cast<int64_t>(s3i_.strip)) {
      ZLOG_DBG(LogTopic::S3, "Ignore a different block size={} orig={} chunk={}", s3i_.strip, meta_.block_size,
               ToStr());
    }
  }
  // Every block operation divides by the block size: a chunk without one
  // stays unbound and the next request tries again.
  if (meta_.block_size <= 0) {
    Assert(false, meta_.key);
    if (no_block_size != nullptr) *no_block_size = true;
    return 22;
  }
  inited_.exchange(true);
  meta_inited_.exchange(true);
  return 0;
}

std::pair<int, bool> LocalChunk::CheckClean(const PathInfo& path_info, const S3BucketInfo& buckets,
                                            uint16_t group) {
  FileS3Info s3i;
  s3i.buckets = buckets;
  s3i.ons3 = 1;
  s3i.link = 0;
  s3i.strip = 0;
  s3i.s3size = -1;
  bool no_block_size = false;
  const int r = InitChecked(&path_info, s3i, group, &no_block_size);
  if (r != 0 && !no_block_size) return {r, false};
  return {0, (flags() & details::Meta::kDirty) == 0};
}

int LocalChunk::InitMeta(const PathInfo* path_info, uint16_t group, int block_size, int s3valid) {
  if ((inited_.load() || meta_inited_.load()) && meta_.block_size <= 0) return 0;
  std::unique_lock<std::shared_mutex> g(chunk_lock_, std::defer_lock);
  if (block_size > 0) {
    if (!g.try_lock()) return 11;
  } else {
    g.lock();
  }
  {
    std::unique_lock<std::shared_mutex> m(meta_lock_);
    if (block_size > 0 && meta_.block_size <= 0) meta_.block_size = block_size;
    if (s3valid >= 0) meta_.s3valid = s3valid;
  }
  if (inited_.load() || meta_inited_.load()) return 0;
  ZarnErr ids = path_info ? StorageTk::ValidateChunkIds(*path_info, eid_) : StorageTk::ValidateEntryId(eid_);
  if (ids != ZarnErr_OK) {
    ZLOG_LIMITED(LogTopic::S3, LogWarn, "Invalid chunk ids eid={} chunk={}", eid_, meta_.key);
    return 22;
  }
  if (path_info != nullptr) {
    Assert(group != 0, meta_.key);
    auto [perr, path] = GenLocalFilePath(path_info, eid_, osd_);
    std::lock_guard<std::mutex> p(placement_mu_);
    path_info_ = *path_info;
    group_ = group;
    if (perr != 0) return perr;
    local_path_ = path;
  }
  int r = MetaLoad();
  if (r != 0) return r;
  {
    std::unique_lock<std::shared_mutex> m(meta_lock_);
    if (block_size > 0 && meta_.block_size <= 0) {
      meta_.block_size = block_size;
    } else if (block_size <= 0 && meta_.version != 0 && meta_.block_size <= 0) {
      Assert(false, meta_.key);
    }
  }
  meta_inited_.exchange(true);
  return 0;
}

void LocalChunk::MetaReset() {
  std::unique_lock<std::shared_mutex> g(chunk_lock_);
  std::unique_lock<std::shared_mutex> m(meta_lock_);
  ZLOG_DBG(LogTopic::S3, "Meta reset key={}", meta_.key);
  meta_.Reset();
}

int LocalChunk::MetaRefresh(int64_t s3chunk_size) {
  std::unique_lock<std::shared_mutex> g(chunk_lock_);
  std::unique_lock<std::shared_mutex> m(meta_lock_);
  meta_.Reset();
  meta_.s3chunk_size.store(s3chunk_size);
  const int r = MetaSaveUnlocked();
  Unbind();
  return r;
}

void LocalChunk::Unbind() {
  // The cache file went with the reset: whatever a holder kept this object
  // alive for, the next request binds it to its own placement (a new object
  // at the key has a new ETag and size), as a new object would be.
  inited_.store(false);
  meta_inited_.store(false);
}

int LocalChunk::Remove() {
  std::unique_lock<std::shared_mutex> g(chunk_lock_);
  std::unique_lock<std::shared_mutex> m(meta_lock_);
  std::shared_ptr<LocalKV> kv = env_ && env_->osd_kv ? env_->osd_kv(osd_) : nullptr;
  ZarnErr e = kv ? kv->Delete(kv::kChunkState, meta_.key, false) : ZarnErr_DontExist;
  NoteStored(nullptr, nullptr);
  meta_.Reset();
  Unbind();
  ZLOG_DBG(LogTopic::S3, "Removed key={} err={}", meta_.key, e);
  return ZarnErrToSysErr(e);
}

void LocalChunk::Close() {
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  (void)MetaSave(false, false);  // logged
}

void LocalChunk::SetEcInfo(int ec_block_size, uint32_t ec_start_index, int64_t ec_eof) {
  std::unique_lock<std::shared_mutex> m(meta_lock_);
  if (ec_block_size > 0) {
    meta_.ec_block_size = ec_block_size;
    meta_.ec_start_index = ec_start_index;
  }
  if (ec_eof >= 0) meta_.ec_eof = ec_eof;
}

void LocalChunk::SetMetaProjquotaID(uint64_t project_id) {
  std::unique_lock<std::shared_mutex> g(project_lock_);
  meta_.project_id.store(project_id);
  ZLOG_DBG(LogTopic::S3, "Set meta project_id={} chunk={}", project_id, ToStr());
}

void LocalChunk::SetMetaS3ChunkSize(int64_t size) {
  std::unique_lock<std::shared_mutex> g(size_lock_);
  meta_.s3chunk_size.store(size);
  ZLOG_DBG(LogTopic::S3, "Set meta s3chunk_size={} chunk={}", size, ToStr());
  (void)MetaSave(false, false);  // logged
}

int LocalChunk::SetChunkNeedUpload(bool need_upload, bool set_flags) {
  {
    std::unique_lock<std::shared_mutex> m(meta_lock_);
    if (need_upload) {
      meta_.flags.fetch_or(details::Meta::kNeedUpload);
    } else {
      meta_.flags.fetch_and(~details::Meta::kNeedUpload);
    }
  }
  return MetaSave(set_flags, false);
}

bool LocalChunk::IsExportedToS3() {
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  return (meta_.exported.load() & 1) != 0;
}

void LocalChunk::SetExportedToS3() {
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  meta_.exported.fetch_or(1);
  (void)MetaSave(false, false);  // logged
}

// ---- block map -------------------------------------------------------------

LocalChunk::BlockStatus* LocalChunk::BlockMapQuery(uint32_t i, bool create) {
  if (!create) {
    std::shared_lock<std::shared_mutex> m(meta_lock_);
    auto it = meta_.bmap.find(i);
    return it == meta_.bmap.end() ? nullptr : it->second.get();
  }
  std::unique_lock<std::shared_mutex> m(meta_lock_);
  auto it = meta_.bmap.find(i);
  if (it != meta_.bmap.end()) return it->second.get();
  // The store holds a record as soon as the chunk has a block entry.
  if (meta_.bmap.empty()) (void)MetaSaveUnlocked();  // logged
  auto [ins, ok] = meta_.bmap.emplace(i, std::make_unique<BlockStatus>());
  Assert(ok, meta_.key);
  ins->second->i = i;
  return ins->second.get();
}

uint32_t LocalChunk::BlockMapSize() {
  std::shared_lock<std::shared_mutex> m(meta_lock_);
  return static_cast<uint32_t>(meta_.bmap.size());
}

bool LocalChunk::BlockIsFilled(BlockStatus* bs) {
  std::lock_guard<std::mutex> g(bs->mu);
  return (bs->flags.load() & BlockStatus::kFilled) != 0;
}

bool LocalChunk::BlockIsResync(BlockStatus* bs) {
  std::lock_guard<std::mutex> g(bs->mu);
  return (bs->flags.load() & BlockStatus::kIoResync) != 0;
}

void LocalChunk::SetFilledOrErased(BlockStatus* bs, uint8_t to, bool check_previous) {
  uint8_t old;
  {
    std::lock_guard<std::mutex> g(bs->mu);
    old = bs->flags.load();
    if (check_previous && (old == BlockStatus::kEmpty || old == BlockStatus::kErased ||
                           old == BlockStatus::kFilled || old == BlockStatus::kFilledDirty)) {
      ZLOG_DBG(LogTopic::S3, "Unexpected flags bst={} chunk={}", bs->ToStr(), ToStr());
    }
    bs->flags.store(to);
    ZLOG_DBG(LogTopic::S3, "flags={} old={} b={} chunk={}", to, old, bs->ToStr(), ToStr());
  }
  bs->cv.notify_all();
}

void LocalChunk::BlockSetFilled(BlockStatus* bs, bool dirty) {
  SetFilledOrErased(bs, dirty ? BlockStatus::kFilledDirty : BlockStatus::kFilled, true);
}

void LocalChunk::BlockSetErased(BlockStatus* bs) { SetFilledOrErased(bs, BlockStatus::kErased, false); }

void LocalChunk::BlockSetErased(uint32_t i) { BlockSetErased(BlockMapQuery(i, true)); }

void LocalChunk::BlockSetDirty(uint32_t i) {
  SetFilledOrErased(BlockMapQuery(i, true), BlockStatus::kFilledDirty, false);
}

void LocalChunk::MetaBlockSetFlags(int64_t offset, uint8_t flags) {
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  BlockStatus* bs = BlockMapQuery(static_cast<uint32_t>(BlockIndex(offset)), true);
  std::lock_guard<std::mutex> b(bs->mu);
  if ((flags & BlockStatus::kFilled) != 0 && flags != bs->flags.load()) {
    bs->flags.store(flags);
    (void)MetaSave((flags & BlockStatus::kDirtyBit) != 0, false);  // logged
    ZLOG_DBG(LogTopic::S3, "flags={} b={} chunk={}", flags, bs->ToStr(), ToStr());
  }
}

void LocalChunk::BlockMapTrunc(int64_t last_byte) {
  std::unique_lock<std::shared_mutex> m(meta_lock_);
  int64_t idx = BlockIndex(last_byte);
  if (meta_.bmap.empty() || static_cast<int64_t>(meta_.bmap.rbegin()->first) <= idx) return;
  bool erased = false;
  for (auto it = meta_.bmap.upper_bound(static_cast<uint32_t>(idx)); it != meta_.bmap.end(); ++it) {
    ZLOG_DBG(LogTopic::S3, "Trunc size={} erased b={} chunk={}", meta_.s3valid, it->second->ToStr(), ToStr());
    BlockSetErased(it->second.get());
    erased = true;
  }
  if (erased) (void)MetaSaveUnlocked();  // logged
}

bool LocalChunk::CheckBlockEmpty(int64_t offset) {
  std::shared_lock<std::shared_mutex> g(chunk_lock_);
  Assert(meta_.block_size > 0, meta_.key);
  BlockStatus* bs = BlockMapQuery(static_cast<uint32_t>(BlockIndex(offset)), false);
  if (bs == nullptr) return true;
  std::lock_guard<std::mutex> b(bs->mu);
  uint8_t f = bs->flags.load();
  return f != BlockStatus::kFilled && f != BlockStatus::kFilledDirty;
}

bool LocalChunk::CheckShareRowEmpty(int64_t off, int64_t k) {
  const int64_t b = meta_.block_size;
  const int64_t e = meta_.ec_block_size;
  // Blocks of whole rows: the row lies in the block of k x the offset.
  if (k <= 1 || e <= 0 || b <= 0 || b % (k * e) == 0) return CheckBlockEmpty(k * off);
  const BlockSpan s = BlocksOfShareRows(off, 0, e, k, b, meta_.s3chunk_size.load());
  for (int64_t i = s.first; i <= s.last; ++i)
    if (CheckBlockEmpty(i * b)) return true;
  return s.empty();
}

// Without a block size every block helper answers 0: no caller reaches them
// before the size is set, and 0 never divides.
int64_t LocalChunk::BlockIndex(int64_t offset) const {
  int64_t bs = meta_.block_size;
  if (bs <= 0) {
    Assert(false, meta_.key);
    return 0;
  }
  return offset / bs;
}

int64_t LocalChunk::AlignStartOffset(int64_t offset) const {
  int64_t bs = meta_.block_size;
  if (bs <= 0) {
    Assert(false, meta_.key);
    return 0;
  }
  return offset - offset % bs;
}

int64_t LocalChunk::AlignEndOffset(int64_t end) const {
  int64_t bs = meta_.block_size;
  if (bs <= 0) {
    Assert(false, meta_.key);
    return 0;
  }
  if (end == 0) return 0;
  return (end + bs - 1) / bs * bs - 1;
}

bool LocalChunk::OsdIsECMaster() const {
  if (!env_ || !env_->ec_group_of) return false;
  bool is_master = false;
  env_->ec_group_of(osd_, &is_master);
  return is_master;
}

}  // namespace tiering
