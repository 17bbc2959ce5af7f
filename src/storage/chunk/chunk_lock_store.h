// Whole-chunk locks, one per (osd id, chunk id). Owned once by the application
// object; any worker, resync, migration or redo thread may call them. A lock is
// held by a request (not a thread) and released by the same request. The store
// lock only guards the osd map and is never held while a chunk is awaited.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

// The locked chunk ids of one osd. Readers of `locked_chunks` (debug commands)
// hold `mutex`.
struct ChunkLockStoreContents {
  std::set<std::string> locked_chunks;
  std::mutex mutex;
  std::condition_variable cond;
};

class ChunkLockStore {
 public:
  ChunkLockStore() = default;
  ChunkLockStore(const ChunkLockStore&) = delete;
  ChunkLockStore& operator=(const ChunkLockStore&) = delete;

  // Waits without a time limit until the chunk is free on the osd, then holds it.
  void lockChunk(uint16_t osd_id, const std::string& chunk_id);
  // Releases the chunk and wakes every waiter of the osd. An osd or chunk that
  // is not locked is logged with a backtrace and changes nothing.
  void unlockChunk(uint16_t osd_id, const std::string& chunk_id);

  // The osd's contents, created on first use; they live as long as the store.
  ChunkLockStoreContents* getOrInsertOsdLockStore(uint16_t osd_id);
  // The osd's contents, or null (logged with a backtrace) when it has none.
  ChunkLockStoreContents* findOsdLockStore(uint16_t osd_id);
  // The same lookup without the warning and backtrace, for an osd id that a
  // request named (null when the osd has no contents).
  ChunkLockStoreContents* peekOsdLockStore(uint16_t osd_id);

 private:
  std::map<uint16_t, std::shared_ptr<ChunkLockStoreContents>> osd_locks_;
  std::shared_mutex lock_;
};
