// Key-value store over one RocksDB database with a fixed, ordered list of
// column families addressed by index. The owner fills path, options and
// families, then opens; any thread may run the operations at once (each holds
// `lock_` shared), Rebuild and CloseDB hold it exclusively. Failures with
// Corruption or IOError are reported to HandleEio after `lock_` is released.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>

#include "common/zarn_err.h"

namespace kv {

// Families of an osd's store, by position in the open list, and what each
// holds:
//   default             RocksDB's own family; the daemon keeps nothing in it.
//   cf_chunk_state      key "{eid}_{osd}", value a tiered chunk's record in
//                       the fixed little-endian layout of src/tiering/meta.h.
//   cf_s3_quota         a counter per key: value a signed 64-bit
//                       little-endian number, and a merge adds its operand
//                       (S3QuotaCalculator). This daemon writes the family
//                       only from a mirror resync, with the master's keys.
//   cf_ec_prepare_data  a prepared erasure-coded write: key
//                       "{eid}:{redo key}", the redo key the write's
//                       "{offset}.{count}.{task id}" in the chunk; value
//                       "{status}:{offset}:{count}" in decimal, the status an
//                       ECRedoStatus, offset and count those of the osd's
//                       share in its chunk file (OsdKV::ECGenPreparedDataValue
//                       and OsdKV::ECParsePreparedDataValue).
enum OssCf : int {
  kDefault = 0,
  kChunkState = 1,
  kS3Quota = 2,
  kEcPrepareData = 3,
};

inline constexpr const char* kOssCfNames[] = {"default", "cf_chunk_state", "cf_s3_quota", "cf_ec_prepare_data"};
inline constexpr int kOssCfCount = 4;

}  // namespace kv

// Maps a RocksDB status (by its code) to the daemon's result code.
ZarnErr StatusCodeToZarnErr(int code) noexcept;
inline ZarnErr StatusToZarnErr(const rocksdb::Status& s) noexcept {
  return StatusCodeToZarnErr(static_cast<int>(s.code()));
}

class LocalKV {
 public:
  static constexpr const char* kWal = "wal";

  enum BatchOpType : int {
    kInvalid = -1,
    kDelete = 0,
    kPut = 1,
    kDeleteRange = 2,
    kMerge = 3,
  };

  struct BatchItem {
    int cf = 0;
    std::string key;
    std::string value;  // put value, merge operand, or exclusive end of a range
    int type = kInvalid;
  };

  using KVPair = std::pair<std::string, std::string>;
  using Triple = std::tuple<int, std::string, std::string>;

  LocalKV() = default;
  virtual ~LocalKV();
  LocalKV(const LocalKV&) = delete;
  LocalKV& operator=(const LocalKV&) = delete;

  // Configuration by the owner before the first open.
  std::string path_;
  rocksdb::Options options_;
  rocksdb::WriteOptions write_options_;
  std::vector<rocksdb::ColumnFamilyDescriptor> cf_descs_;

  // Opens `path_` with `cf_descs_`. Takes no lock: the caller holds `lock_`
  // exclusively (or nothing else can see the store yet).
  [[nodiscard]] ZarnErr OpenDB();
  // Opens under `lock_` taken exclusively.
  [[nodiscard]] ZarnErr OpenDBLocked();
  // Closes the database under `lock_` taken exclusively; later operations
  // answer InternalError until a reopen.
  void CloseDB();
  bool IsOpen();

  // Replaces the database by an empty one; the old directory is kept beside
  // it as `path_` + ".backup" (an older backup is removed first). Fails when
  // the old directory cannot be moved aside: the old database is then opened
  // again in place and the move's error returned.
  [[nodiscard]] ZarnErr Rebuild();

  [[nodiscard]] ZarnErr Put(int cf, std::string key, std::string value);
  [[nodiscard]] ZarnErr Get(int cf, std::string key, std::string* value);
  [[nodiscard]] ZarnErr Delete(int cf, std::string key, bool single = false);
  [[nodiscard]] ZarnErr DeleteRange(int cf, std::string start, std::string end);
  [[nodiscard]] ZarnErr DeleteByPrefix(int cf, std::string prefix);
  [[nodiscard]] ZarnErr DeleteBySuffix(int cf, std::string suffix);
  // Every key of the family, whatever its first byte (one range deletion up
  // to just past the last key); an empty family answers OK.
  [[nodiscard]] ZarnErr DeleteAll(int cf);
  [[nodiscard]] ZarnErr Flush(int cf);
  [[nodiscard]] ZarnErr FlushAll();
  // Compacts every family in turn; answers the first failure (OK otherwise).
  ZarnErr CompactAll();
  std::vector<ZarnErr> MultiGet(const std::vector<int>& cfs, const std::vector<std::string>& keys,
                                std::vector<std::string>& values);
  [[nodiscard]] ZarnErr WriteBatch(const std::vector<BatchItem>& items, bool sync);
  [[nodiscard]] ZarnErr WriteBatch(const std::vector<Triple>& items);
  // Reads up to `limit` pairs from `start` on (inclusive), not beyond
  // `seek_end` (inclusive; empty for no bound); advances `start`, sets `more`.
  [[nodiscard]] ZarnErr GetBatch(int cf, uint64_t limit, std::string& start, bool& more, std::vector<KVPair>& out,
                                 const std::string& seek_end);
  // Paged read of the keys that begin with `prefix`, same contract.
  [[nodiscard]] ZarnErr GetBatchByPrefix(int cf, uint64_t limit, const std::string& prefix, std::string& start,
                                         bool& more, std::vector<KVPair>& out);

  // Number of opened families (0 without a database).
  size_t FamilyCount();

  // Held shared by other subsystems to exclude each other per store (the KV
  // resync exclusively, chunk truncate and unlink shared). Never taken here.
  std::shared_mutex resync_lock_;

 protected:
  // Failure hook for Corruption and IOError. Runs on the failing thread after
  // `lock_` was released, so an override may take other locks (not `lock_`
  // exclusively while the caller itself is in the store, which it never is).
  virtual void HandleEio(const rocksdb::Status& status);

 private:
  class EioReport;
  friend class EioReport;
  void ReportEio(const rocksdb::Status& status) noexcept;
  void CloseUnlocked();
  rocksdb::ColumnFamilyHandle* HandleAt(int cf) const;

  // The environment the open database runs on: options_.env with RocksDB's
  // own recovery from a full disk turned off (see OpenDB). Declared before
  // db_, so it outlives the database it serves.
  std::unique_ptr<rocksdb::Env> open_env_;
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::ReadOptions read_options_;
  std::vector<rocksdb::ColumnFamilyHandle*> cf_handles_;
  std::shared_mutex lock_;
};
