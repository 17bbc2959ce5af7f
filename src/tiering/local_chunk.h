// tiering::LocalChunk: one tiered chunk on one osd — its cache file, the S3
// object behind it, the route to that object's buckets and its metadata
// record with the block map. Handed out by tiering::LocalChunkCache as a
// shared object: every request of the chunk on the osd uses the same one,
// from any worker thread. Lock order: chunk lock, then meta lock; the size
// and project locks are never held while the chunk lock is awaited; block
// mutexes as meta.h tells.
//
// Answers: the lifecycle and record operations (Init, InitMeta, MetaSave,
// MetaLoad, MetaRefresh, Remove, SetChunkNeedUpload) give system error
// numbers (0 success); the size, range and fetch operations give ZarnErr.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <sys/stat.h>

#include "common/chunk_path.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/catalogue/dynamic_file_attribs.h"
#include "tiering/meta.h"
#include "tiering/route_io.h"
#include "tiering/tiering_env.h"

namespace tiering {

// What the read handler hands GetRange and gets back: the fetched bytes of
// the block (buf, released with S3Free) when want_buf is set.
struct ReadFromS3Info {
  uint32_t ec_index = 0;
  uint16_t width = 0;
  bool want_buf = true;
  int64_t block_idx = -1;
  char* buf = nullptr;
  int64_t buf_len = -1;
  int64_t buf_s3_off = -1;
};

// The chunk's attributes as Stat fills them (size -1: the cache file gives
// none).
struct ChunkStatAttrs {
  int64_t storage_version = 0;
  int64_t size = -1;
  int64_t blocks = -1;
  int64_t mtime_sec = -1;
  int64_t mtime_nsec = -1;
  int64_t atime_sec = 0;
  int64_t atime_nsec = 0;

  // The same figures as the chunk maintenance answers carry them.
  DynamicFileAttribs ToDynAttribs() const {
    DynamicFileAttribs d;
    d.storage_version = storage_version;
    d.size = size;
    d.blocks = blocks;
    d.mtime_sec = mtime_sec;
    d.mtime_nsec = mtime_nsec;
    d.atime_sec = atime_sec;
    d.atime_nsec = atime_nsec;
    return d;
  }
};

class LocalChunk {
 public:
  using BlockStatus = details::Meta::BlockStatus;
  static constexpr uint64_t kTieredProjectBase = 100000000;
  // CheckRangeLocation's answer for a block that must be fetched first.
  static constexpr ZarnErr kNotLocal = ZarnErr_RedirtyData;

  LocalChunk(std::string eid, uint16_t osd, const TieringEnv* env);
  LocalChunk(const LocalChunk&) = delete;
  LocalChunk& operator=(const LocalChunk&) = delete;

  void InitEssential(const std::string& eid, uint16_t osd);

  // Binds the chunk to its placement and loads the record. 22 for a
  // placement without a default bucket, ids that are not single path
  // components, or a block size that stays unset.
  [[nodiscard]] int Init(const PathInfo* path_info, const FileS3Info& s3i, uint16_t group);
  // Whether the chunk is clean (its record not marked dirty), for a check
  // that names only the chunk's buckets: the chunk is bound with a placement
  // of those buckets and no strip. Answers (Init's error, false) when the
  // binding fails, e.g. 2 for buckets the S3 store does not hold, else
  // (0, clean). A chunk whose record holds no block size (none was written
  // here) stays unbound, yet its record was read and its flags answer.
  [[nodiscard]] std::pair<int, bool> CheckClean(const PathInfo& path_info, const S3BucketInfo& buckets,
                                                uint16_t group);
  // Loads the record without a route. 11 when block_size > 0 and the chunk
  // lock is busy; 2 when there is no record.
  [[nodiscard]] int InitMeta(const PathInfo* path_info, uint16_t group, int block_size, int s3valid);

  [[nodiscard]] int MetaSave(bool set_flags, bool lock_held);
  [[nodiscard]] int MetaLoad();
  // The cache file is gone: MetaRefresh saves the record reset to the S3
  // size given, Remove deletes it. Both leave the chunk unbound, so that the
  // next Init (or InitMeta) binds it to that request's placement and loads
  // the record again, as for a new object.
  [[nodiscard]] int MetaRefresh(int64_t s3chunk_size);
  void MetaReset();
  [[nodiscard]] int Remove();
  void Close();

  void SetEcInfo(int ec_block_size, uint32_t ec_start_index, int64_t ec_eof);
  void SetMetaProjquotaID(uint64_t project_id);
  void SetMetaS3ChunkSize(int64_t size);
  [[nodiscard]] int SetChunkNeedUpload(bool need_upload, bool set_flags);
  bool IsExportedToS3();
  void SetExportedToS3();

  // Block map (block space offsets).
  BlockStatus* BlockMapQuery(uint32_t i, bool create);
  uint32_t BlockMapSize();
  bool BlockIsFilled(BlockStatus* bs);
  bool BlockIsResync(BlockStatus* bs);
  void BlockSetFilled(BlockStatus* bs, bool dirty);
  void BlockSetErased(BlockStatus* bs);
  void BlockSetErased(uint32_t i);
  void BlockSetDirty(uint32_t i);
  void MetaBlockSetFlags(int64_t offset, uint8_t flags);
  void BlockMapTrunc(int64_t last_byte);
  bool CheckBlockEmpty(int64_t offset);
  // CheckBlockEmpty for the stripe row holding offset `off` of a member's
  // share in a group of k data columns: the row is local only when every
  // block it touches is, as a row two blocks share holds bytes of both.
  bool CheckShareRowEmpty(int64_t off, int64_t k);
  int64_t BlockIndex(int64_t offset) const;
  int64_t AlignStartOffset(int64_t offset) const;
  int64_t AlignEndOffset(int64_t end) const;

  // Size, truncation and range location.
  [[nodiscard]] ZarnErr Stat(ChunkStatAttrs& attrs, int64_t& hot_size, int64_t old_size);
  [[nodiscard]] ZarnErr Truncate(int64_t length, int64_t s3valid, uint64_t project_id);
  int64_t CacEofByWidth(int64_t width, int64_t s3_offset) const;
  [[nodiscard]] ZarnErr CheckRangeLocation(int64_t offset, int64_t length, int64_t s3_offset, uint16_t width,
                                           bool write, uint32_t* block_out);

  // Fetches from S3.
  [[nodiscard]] ZarnErr GetRange(int64_t off, int64_t len, int64_t s3_off, bool from_write, bool preload,
                                 bool io_ctl, ReadFromS3Info* info);
  [[nodiscard]] ZarnErr GetBlock(uint32_t b, int64_t s3_off, int64_t s3_len, bool write, bool unused, bool io_ctl,
                                 char** out);
  [[nodiscard]] ZarnErr GetRangeToBuffer(int64_t off, int64_t len, int64_t s3_off, char** out, int64_t& out_len);
  // len -1 (nothing read) when block b is filled, unless `from_cache` is
  // false: the caller then knows the bytes are not all local.
  [[nodiscard]] ZarnErr GetBlockToBuffer(uint32_t b, int64_t s3_off, int64_t& len, char** out,
                                         bool from_cache = true);
  [[nodiscard]] ZarnErr GetRealRangeToBuffer(int64_t off, int64_t len, int64_t s3_off, char** out,
                                             int64_t& out_len, uint32_t ec_index, uint16_t width, bool ec_read,
                                             bool stripe_read);
  [[nodiscard]] ZarnErr GetRealRangeToBuffer(int64_t off, int64_t len, int64_t s3_off, char** out,
                                             int64_t& out_len);
  [[nodiscard]] ZarnErr RawS3GetToBuffer(const std::string& local_file, int64_t local_off, int64_t s3_off,
                                         int64_t len, char** out, uint64_t* bytes_read = nullptr);
  [[nodiscard]] ZarnErr RawS3Head();
  [[nodiscard]] ZarnErr CheckS3FileChanged(bool& changed);
  [[nodiscard]] ZarnErr FlushBufToDisk(const char* buf, uint64_t len, int64_t off, struct stat& st);
  int64_t GetHotSize();

  // Shares of a fetched block: the master writes its own and pushes the
  // members theirs (a member's push handler marks the block with the two
  // io-resync calls). s3_off is the block's offset in the object: a block
  // that shares stripe rows with its neighbours reads their part of those
  // rows from there for the rows' parity.
  [[nodiscard]] ZarnErr ECResyncBlock(BlockStatus* bs, bool clean, char* buf, int64_t len, int64_t s3_off);
  void MetaBlockSetIOResync(int64_t off);
  void MetaBlockUnsetIOResync(int64_t off, bool dirty);
  uint16_t MetaPrepareRecoveryResync(int64_t off, uint16_t width);

  [[nodiscard]] std::pair<int, std::string> GenLocalFilePath(const PathInfo* path_info, const std::string& eid,
                                                             uint16_t osd) const;
  static std::string GenS3Key(const PathInfo* path_info, const std::string& eid);
  std::string ToStr() const;

  // Read-only views.
  const std::string& key() const { return meta_.key; }
  const std::string& eid() const { return eid_; }
  uint16_t osd() const { return osd_; }
  uint16_t group() const { return group_; }
  bool inited() const { return inited_.load(); }
  bool meta_inited() const { return meta_inited_.load(); }
  const std::string& local_path() const { return local_path_; }
  const std::string& s3_key() const { return s3_key_; }
  const FileS3Info& s3i() const { return s3i_; }
  const PathInfo& path_info() const { return path_info_; }
  uint64_t flags() const { return meta_.flags.load(); }
  int64_t s3valid() const { return meta_.s3valid; }
  int64_t s3chunk_size() const { return meta_.s3chunk_size.load(); }
  int64_t block_size() const { return meta_.block_size; }
  uint64_t project_id() const { return meta_.project_id.load(); }
  int64_t ec_block_size() const { return meta_.ec_block_size; }
  uint32_t ec_start_index() const { return meta_.ec_start_index; }
  int64_t ec_eof() const { return meta_.ec_eof; }
  RouteIO& route() { return route_; }
  // The record itself, for tests and the record's tools.
  details::Meta& meta() { return meta_; }
  std::shared_mutex& chunk_lock() { return chunk_lock_; }

 private:
  // Record and route set-up of Init, under the chunk lock.
  // `no_block_size` (if given) is set when the binding failed only because
  // the block size stayed unset.
  int InitChecked(const PathInfo* path_info, const FileS3Info& s3i, uint16_t group, bool* no_block_size);
  int InitLocked(const PathInfo* path_info, const FileS3Info& s3i, uint16_t group, bool* no_block_size);
  int MetaSaveUnlocked();
  // Clears both bound marks; under the chunk lock held exclusively.
  void Unbind();
  // What the osd's store holds for the record, as this object last read or
  // removed it (null `value`: unknown or none).
  void NoteStored(const std::shared_ptr<LocalKV>& kv, const std::string* value);
  void SetFilledOrErased(BlockStatus* bs, uint8_t to, bool check_previous);
  bool OsdIsECMaster() const;
  ZarnErr EnsureS3Size();
  ZarnErr HeadForSize(int64_t* size, std::string* etag, uint8_t* status);
  // The block and byte counts of a range: a, bl are its first and last
  // byte in block space, c, d in the object, n the bytes to fetch.
  struct RangeClip {
    int64_t a = 0, bl = 0, c = 0, d = 0, idx = 0, n = 0;
  };
  bool ClipRange(int64_t off, int64_t len, int64_t s3_off, RangeClip& c);
  ZarnErr ShortRead(uint64_t got, int64_t want);

  const TieringEnv* env_;
  std::shared_mutex chunk_lock_;
  mutable std::shared_mutex meta_lock_;
  std::shared_mutex size_lock_;
  std::shared_mutex project_lock_;
  details::Meta meta_;
  std::atomic<bool> inited_{false};
  std::atomic<bool> meta_inited_{false};
  uint16_t osd_ = 0;
  // The binding: the five below and route_, written under the chunk lock
  // held exclusively (the five also under placement_mu_). A chunk unbound
  // by a reset is bound again while other holders may still run a request
  // of the old binding, so it is read under the chunk lock, or (the checks
  // of a bound Init, ToStr) under placement_mu_, a leaf lock: nothing else
  // is taken under it.
  mutable std::mutex placement_mu_;
  std::string s3_key_;
  std::string local_path_;
  uint16_t group_ = 0;
  FileS3Info s3i_;
  PathInfo path_info_;
  std::string eid_;
  RouteIO route_;
  // The bytes the store holds for the record as far as this object knows,
  // to skip a save of the same bytes (stored_mu_ guards the five).
  std::mutex stored_mu_;
  std::weak_ptr<LocalKV> stored_kv_;
  std::string stored_;
  uint64_t save_seq_ = 0;
  uint64_t stored_seq_ = 0;
  uint32_t saves_in_flight_ = 0;
};

// Bytes handed out by the fetches are released with this.
void S3Free(char* p);

}  // namespace tiering
