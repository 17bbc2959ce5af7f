#include "storage/chunk/chunk_range_lock_store.h"

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Whether [start, end) may be recorded next to the ranges already held.
bool RangeIsFree(const std::map<int64_t, int64_t>& ranges, int64_t start, int64_t end) {
  if (ranges.count(start) > 0) return false;  // one holder per start, whatever the length
  auto next = ranges.lower_bound(start);
  if (next != ranges.end() && next->first < end) return false;
  if (next != ranges.begin()) {
    auto prev = std::prev(next);
    if (prev->second > start) return false;
  }
  return true;
}

}  // namespace

void ChunkRangeLockStoreContents::Lock(const std::string& chunk_id, int64_t start, int64_t end) {
  if (end <= start) end = start < kInt64Max ? start + 1 : start;
  ChunkBucket& b = buckets_[BucketIndex(chunk_id)];
  std::unique_lock<std::mutex> g(b.mutex);
  // The chunk's entry is looked up again after every wake: an unlock may have
  // erased it meanwhile.
  while (!RangeIsFree(b.chunks[chunk_id].ranges, start, end)) b.cond.wait(g);
  b.chunks[chunk_id].ranges.emplace(start, end);
}

void ChunkRangeLockStoreContents::Unlock(const std::string& chunk_id, int64_t start) {
  ChunkBucket& b = buckets_[BucketIndex(chunk_id)];
  std::lock_guard<std::mutex> g(b.mutex);
  auto it = b.chunks.find(chunk_id);
  if (it == b.chunks.end()) return;
  it->second.ranges.erase(start);
  b.cond.notify_all();
  if (it->second.ranges.empty()) b.chunks.erase(it);
}

size_t ChunkRangeLockStoreContents::NumRanges(const std::string& chunk_id) {
  ChunkBucket& b = buckets_[BucketIndex(chunk_id)];
  std::lock_guard<std::mutex> g(b.mutex);
  auto it = b.chunks.find(chunk_id);
  return it == b.chunks.end() ? 0 : it->second.ranges.size();
}

ChunkRangeLockStoreContents* ChunkRangeLockStore::GetOrInsertContents(uint16_t osd_id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto& slot = osd_contents_[osd_id];
  if (!slot) slot = std::make_unique<ChunkRangeLockStoreContents>();
  return slot.get();
}

ChunkRangeLockStoreContents* ChunkRangeLockStore::FindContents(uint16_t osd_id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = osd_contents_.find(osd_id);
  return it == osd_contents_.end() ? nullptr : it->second.get();
}

void ChunkRangeLockStore::Lock(uint16_t osd_id, const std::string& chunk_id, int64_t start, int64_t end) {
  if (end == kInt64Max && start != kEofRangeStart) end = kEofRangeStart;
  // The store mutex is released before the bucket is awaited; contents are
  // never removed, so the pointer stays valid.
  GetOrInsertContents(osd_id)->Lock(chunk_id, start, end);
}

void ChunkRangeLockStore::Unlock(uint16_t osd_id, const std::string& chunk_id, int64_t start) {
  ChunkRangeLockStoreContents* c = FindContents(osd_id);
  if (c != nullptr) c->Unlock(chunk_id, start);
}
