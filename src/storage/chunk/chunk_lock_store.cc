#include "storage/chunk/chunk_lock_store.h"

#include "storage/chunk/chunk_log.h"

ChunkLockStoreContents* ChunkLockStore::getOrInsertOsdLockStore(uint16_t osd_id) {
  {
    std::shared_lock<std::shared_mutex> rl(lock_);
    auto it = osd_locks_.find(osd_id);
    if (it != osd_locks_.end()) return it->second.get();
  }
  auto fresh = std::make_shared<ChunkLockStoreContents>();
  std::unique_lock<std::shared_mutex> wl(lock_);
  // Another thread may have inserted the osd meanwhile; then its contents win.
  auto [it, inserted] = osd_locks_.emplace(osd_id, std::move(fresh));
  (void)inserted;
  return it->second.get();
}

ChunkLockStoreContents* ChunkLockStore::peekOsdLockStore(uint16_t osd_id) {
  std::shared_lock<std::shared_mutex> rl(lock_);
  auto it = osd_locks_.find(osd_id);
  return it != osd_locks_.end() ? it->second.get() : nullptr;
}

ChunkLockStoreContents* ChunkLockStore::findOsdLockStore(uint16_t osd_id) {
  if (ChunkLockStoreContents* c = peekOsdLockStore(osd_id)) return c;
  ZLOG_FN(LogTopic::General, LogWarn, "findOsdLockStore",
          "Failed to access chunk lock. Osd not found in lock map. Printing backtrace. osd_id={}", osd_id);
  LogCallerBacktrace();
  return nullptr;
}

void ChunkLockStore::lockChunk(uint16_t osd_id, const std::string& chunk_id) {
  ChunkLockStoreContents* c = getOrInsertOsdLockStore(osd_id);
  std::unique_lock<std::mutex> g(c->mutex);
  c->cond.wait(g, [&] { return c->locked_chunks.count(chunk_id) == 0; });
  c->locked_chunks.insert(chunk_id);
}

void ChunkLockStore::unlockChunk(uint16_t osd_id, const std::string& chunk_id) {
  ChunkLockStoreContents* c = findOsdLockStore(osd_id);
  if (c == nullptr) return;
  std::lock_guard<std::mutex> g(c->mutex);
  if (c->locked_chunks.erase(chunk_id) > 0) {
    c->cond.notify_all();
    return;
  }
  ZLOG_FN(LogTopic::General, LogWarn, "unlockChunk",
          "Failed to unlock chunk. Chunk not found in lock set. Printing backtrace. osd_id={}, "
          "chunk_id={}",
          osd_id, chunk_id);
  LogCallerBacktrace();
}
