// Byte-range locks [start, end) inside one chunk, per (osd id, chunk id), so
// overlapping data operations on a chunk run one after another and disjoint
// ones run together. Owned once by the application object; any thread may
// call. A range is named by its start: each Lock is paired with exactly one
// Unlock of the same start by the same request. Waits have no time limit.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// The range [kEofRangeStart, INT64_MAX) of every chunk is reserved for updates
// of the erasure-coded end-of-file attribute.
inline constexpr int64_t kEofRangeStart = std::numeric_limits<int64_t>::max() - 1;

struct ChunkRangeContents {
  std::map<int64_t, int64_t> ranges;  // start -> end, never overlapping
};

class ChunkRangeLockStoreContents {
 public:
  static constexpr size_t kNumBuckets = 128;

  struct ChunkBucket {
    std::unordered_map<std::string, ChunkRangeContents> chunks;  // only chunks with ranges
    std::mutex mutex;
    std::condition_variable cond;  // shared by every chunk of the bucket
  };

  // Waits until [start, end) overlaps no locked range of the chunk, then
  // records it. No clipping here (the EOF update locks the EOF range through
  // this call). A range whose end is not above its start is taken as the
  // single byte at `start`, so it can never replace or shorten a range that
  // another request holds at the same start.
  void Lock(const std::string& chunk_id, int64_t start, int64_t end);
  // Releases the chunk's range that starts at `start` and wakes the bucket.
  void Unlock(const std::string& chunk_id, int64_t start);

  static size_t BucketIndex(const std::string& chunk_id) {
    return std::hash<std::string>{}(chunk_id) & (kNumBuckets - 1);
  }
  // Number of locked ranges of a chunk (for tests and debug output).
  size_t NumRanges(const std::string& chunk_id);

 private:
  std::array<ChunkBucket, kNumBuckets> buckets_;
};

class ChunkRangeLockStore {
 public:
  ChunkRangeLockStore() = default;
  ChunkRangeLockStore(const ChunkRangeLockStore&) = delete;
  ChunkRangeLockStore& operator=(const ChunkRangeLockStore&) = delete;

  // A data range asked up to INT64_MAX ends at INT64_MAX - 1, so a lock to the
  // end of the chunk never conflicts with the EOF range; a request for exactly
  // the EOF range keeps its end.
  void Lock(uint16_t osd_id, const std::string& chunk_id, int64_t start, int64_t end);
  // An osd that never had a lock is ignored, as is a start that is not locked.
  void Unlock(uint16_t osd_id, const std::string& chunk_id, int64_t start);

  // The osd's contents, created on first use; they live as long as the store.
  ChunkRangeLockStoreContents* GetOrInsertContents(uint16_t osd_id);
  ChunkRangeLockStoreContents* FindContents(uint16_t osd_id);

 private:
  std::unordered_map<uint16_t, std::unique_ptr<ChunkRangeLockStoreContents>> osd_contents_;
  std::mutex mutex_;
};
