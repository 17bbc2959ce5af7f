// The prepared erasure-coded writes of every local osd: the records of the
// writes whose commit an osd could not confirm (in memory and in the osd's
// key-value family `cf_ec_prepare_data`), the temp files that keep a slave's
// unapplied share, and the task ids that name the writes. One instance, owned
// by the App, loaded at start-up before any request is served; any thread may
// call. The osd map is guarded by `osds_lock_` (shared for lookups); a
// bucket's records by the bucket's mutex, whose empty flag lets readers of an
// empty bucket skip the mutex. No lock is held across the key-value store or
// the file system, except a bucket's mutex across nothing but memory.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "common/zarn_err.h"

// What a prepared write's record says of the osd's share.
enum ECRedoStatus : int64_t {
  // The share arrived but was not written to the chunk file; the temp file
  // holds it.
  ECRedoStatus_Prepared = 2,
  // The share is in the chunk file; whether the whole group holds the write
  // is unknown.
  ECRedoStatus_Committed = 3,
};

// One prepared write of one chunk on one osd.
struct ECPrepStatusRecord {
  int64_t status = 0;  // an ECRedoStatus
  int64_t offset = 0;  // where the share belongs in the osd's chunk file
  int64_t length = 0;  // bytes of the share
  bool operator==(const ECPrepStatusRecord& o) const {
    return status == o.status && offset == o.offset && length == o.length;
  }
};

// The records of one chunk, by redo key in byte order.
using ECPrepStatusRecordContents = std::map<std::string, ECPrepStatusRecord>;

// One write's share on one osd, as its record and temp file name it.
struct ECPrepShare {
  uint16_t osd = 0;
  std::string eid;  // the chunk's entry id
  std::string redo_key;  // off "." cnt "." task id
  int64_t loff = 0;
  int64_t lcnt = 0;
};

// The records of one osd. Made by the store; lives as long as the store.
class ECPrepStatusStoreContents {
 public:
  static constexpr size_t kNumBuckets = 128;

  struct ChunkBucket {
    std::unordered_map<std::string, ECPrepStatusRecordContents> chunks;
    std::mutex mutex;
    // Set while `chunks` is empty; writers clear it before they insert.
    std::atomic<bool> empty{true};
  };

  explicit ECPrepStatusStoreContents(std::string task_prefix) : task_prefix_(std::move(task_prefix)) {}
  ECPrepStatusStoreContents(const ECPrepStatusStoreContents&) = delete;
  ECPrepStatusStoreContents& operator=(const ECPrepStatusStoreContents&) = delete;

  static size_t BucketIndex(const std::string& eid) { return std::hash<std::string>{}(eid) & (kNumBuckets - 1); }
  ChunkBucket& Bucket(const std::string& eid) { return buckets_[BucketIndex(eid)]; }
  const std::string& task_prefix() const { return task_prefix_; }
  // The counter's value before this call.
  uint64_t NextTaskCounter() { return task_counter_.fetch_add(1); }

  // Adds the record unless the chunk already has one under `redo_key`, which
  // then stays as it is; true when added. Takes the bucket's mutex.
  bool Insert(const std::string& eid, const std::string& redo_key, const ECPrepStatusRecord& record);
  // Loads (key, value) pairs of the key-value family: key eid ":" redo key,
  // value status ":" offset ":" length (further parts ignored). Malformed
  // pairs are logged and skipped. Only while nothing else uses the contents.
  // The number of records added.
  size_t InsertUnlocked(const std::vector<std::pair<std::string, std::string>>& pairs);
  // Whether the chunk has records; no mutex when its bucket is empty.
  bool HasRecords(const std::string& eid);
  // Copies the chunk's records; false (out cleared) when it has none.
  bool GetRecords(const std::string& eid, ECPrepStatusRecordContents* out);
  // Drops one record, or with an empty `redo_key` all of the chunk's; sets
  // the bucket's empty flag when its last chunk went. The number dropped.
  size_t Remove(const std::string& eid, const std::string& redo_key);

 private:
  static bool InsertInto(ChunkBucket& bucket, const std::string& eid, const std::string& redo_key,
                         const ECPrepStatusRecord& record);

  std::array<ChunkBucket, kNumBuckets> buckets_;
  const std::string task_prefix_;
  std::atomic<uint64_t> task_counter_{0};
};

class ECPrepStatusStore {
 public:
  // Marks the osd for EC resync after the evidence of a prepared write
  // could not be kept; false when no mark could be set. Empty: no mark.
  using ResyncMark = std::function<bool(uint16_t osd)>;
  // Seconds since the epoch, for the task-id prefix of a new osd entry.
  using Clock = std::function<int64_t()>;

  explicit ECPrepStatusStore(ResyncMark mark = nullptr, Clock clock = nullptr);
  ECPrepStatusStore(const ECPrepStatusStore&) = delete;
  ECPrepStatusStore& operator=(const ECPrepStatusStore&) = delete;

  // Set once at start-up, before requests are served.
  void SetResyncMark(ResyncMark mark) { mark_ = std::move(mark); }

  // The osd's contents, made on first use (prefix from the clock, counter 0).
  ECPrepStatusStoreContents& FindOrCreate(uint16_t osd);
  // Null for an osd without an entry.
  ECPrepStatusStoreContents* Find(uint16_t osd);

  // A new task id of the osd: osd "%X" "." prefix "." counter "%X".
  std::string GenTaskID(uint16_t osd);
  static std::string GenRedoKey(int64_t off, int64_t cnt, const std::string& task_id);
  // Three non-empty parts of at most 16 hexadecimal digits joined by ".".
  static bool ValidTaskID(std::string_view task_id);
  // Signed decimal "." signed decimal "." task id.
  static bool ValidRedoKey(std::string_view redo_key);
  // "." eid "." redo key: the temp file's name in the chunk's directory.
  static std::string TempFileName(const std::string& eid, const std::string& redo_key);

  // Records the share with `status` in the osd's key-value store and in
  // memory (an existing record of the redo key stays unchanged). When the
  // key-value put fails the record is still kept in memory for this run, an
  // ERR line is logged and the osd is marked for EC resync, since the record
  // was the only evidence of the write; the put's error is returned.
  [[nodiscard]] ZarnErr AddDBRecord(const ECPrepShare& share, ECRedoStatus status);
  // Writes the `share.lcnt` bytes at `data` into the share's temp file in
  // `chunk_dir_path` (relative to the osd's ec directory `ec_dir_fd`), mode
  // 0600, and syncs the file and the directory. The names are checked first
  // (InvalidArgument); the file is opened beneath `ec_dir_fd` without
  // following links. A failure leaves no file behind. `fh` names the file
  // handle in the log lines.
  [[nodiscard]] ZarnErr WriteTempFile(int ec_dir_fd, const std::string& chunk_dir_path, const ECPrepShare& share,
                                      const char* data, const std::string& fh);
  // A slave whose master went away before the commit: keeps the received
  // share (temp file first, unless `tier_bypass` or an empty share), then
  // records it with status Prepared. A share that cannot be kept gets no
  // record (a record without its data would stop every later redo); the
  // osd is marked for EC resync instead and the error returned.
  [[nodiscard]] ZarnErr KeepReceivedShare(int ec_dir_fd, const std::string& chunk_dir_path,
                                          const ECPrepShare& share, const char* data, const std::string& fh,
                                          bool tier_bypass);

  // Whether the chunk has records on the osd (false for an osd without an
  // entry).
  bool HasRecords(uint16_t osd, const std::string& eid);
  bool GetRecords(uint16_t osd, const std::string& eid, ECPrepStatusRecordContents* out);

  // Start-up: the osd's records from its key-value store into memory. A
  // failed query is logged and marks the osd for EC resync.
  [[nodiscard]] ZarnErr LoadOsd(uint16_t osd);
  // Start-up, after LoadOsd and before requests are served: removes the
  // temp files below the osd's ec directory (`ec_dir_fd`) that no record of
  // the osd names, such as the share of a slave that stopped between its
  // temp file and its record, or one whose record a redo dropped before it
  // could remove the file. Walks a bounded depth and never follows links;
  // a file with the EC chunk attributes is a chunk, whatever its name. The
  // number removed.
  size_t SweepTempFiles(uint16_t osd, int ec_dir_fd);
  // LoadOsd of every osd, then, with `ec_dir` (an osd's ec directory, or
  // an invalid descriptor), SweepTempFiles of each osd whose records loaded
  // from its key-value store.
  void LoadAll(const std::list<uint16_t>& osds, const std::function<UniqueFd(uint16_t)>& ec_dir = nullptr);

 private:
  bool Mark(uint16_t osd);

  ResyncMark mark_;
  Clock clock_;
  std::unordered_map<uint16_t, std::unique_ptr<ECPrepStatusStoreContents>> osds_;
  std::shared_mutex osds_lock_;
};
