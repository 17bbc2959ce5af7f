#include "tiering/local_chunk_cache.h"

#include <fmt/format.h>

#include "common/logger.h"

namespace tiering {

std::shared_ptr<LocalChunk> LocalChunkCache::Get(uint16_t osd, const std::string& eid) {
  std::string key = fmt::format("{}_{}", eid, osd);
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    auto it = osds_.find(osd);
    if (it != osds_.end()) return it->second->Get(osd, key, eid);
  }
  std::shared_ptr<PerOsdMap> map;
  {
    std::unique_lock<std::shared_mutex> g(lock_);
    auto& slot = osds_[osd];
    if (!slot) {
      ZLOG_DBG(LogTopic::S3, "Inserted map for osd={} when get key={}", osd, key);
      slot = std::make_shared<PerOsdMap>(&env_);
    }
    map = slot;
  }
  return map->Get(osd, key, eid);
}

size_t LocalChunkCache::LiveCount() {
  std::shared_lock<std::shared_mutex> g(lock_);
  size_t n = 0;
  for (auto& [osd, map] : osds_) n += map->LiveCount();
  return n;
}

std::shared_ptr<LocalChunk> LocalChunkCache::PerOsdMap::Get(uint16_t osd, const std::string& key,
                                                            const std::string& eid) {
  std::lock_guard<std::mutex> g(mu_);
  std::weak_ptr<LocalChunk>& slot = chunks_[key];
  if (auto live = slot.lock()) return live;
  auto* raw = new LocalChunk(eid, osd, env_);
  std::shared_ptr<LocalChunk> chunk;
  try {
    // The deleter takes this map's mutex, so it must never run while Get
    // holds it: the only reference is handed out below, after the lock.
    chunk = std::shared_ptr<LocalChunk>(raw, [this](LocalChunk* c) { EvictChunk(c); });
  } catch (...) {
    delete raw;
    throw;
  }
  slot = chunk;
  return chunk;
}

void LocalChunkCache::PerOsdMap::EvictChunk(LocalChunk* chunk) {
  if (chunk == nullptr) return;
  std::lock_guard<std::mutex> g(mu_);
  auto it = chunks_.find(chunk->key());
  // A newer object of the same key, made after this one expired, keeps its
  // entry.
  if (it != chunks_.end() && it->second.expired()) chunks_.erase(it);
  delete chunk;
}

size_t LocalChunkCache::PerOsdMap::LiveCount() {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (auto& [key, weak] : chunks_)
    if (!weak.expired()) ++n;
  return n;
}

}  // namespace tiering
