// tiering::LocalChunkCache: the process's live tiered chunks, at most one
// tiering::LocalChunk per (osd, chunk id). The cache holds weak entries; a
// chunk lives as long as some holder (an open session file, a request)
// keeps a shared reference, and the last holder's release evicts it. Owned
// by the App for the life of the process (after every holder is gone); Get
// may run on any thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "tiering/local_chunk.h"
#include "tiering/tiering_env.h"

namespace tiering {

class LocalChunkCache {
 public:
  explicit LocalChunkCache(TieringEnv env) : env_(std::move(env)) {}
  LocalChunkCache(const LocalChunkCache&) = delete;
  LocalChunkCache& operator=(const LocalChunkCache&) = delete;

  // The live chunk of (osd, eid), made when there is none; never fails.
  std::shared_ptr<LocalChunk> Get(uint16_t osd, const std::string& eid);

  // Chunks alive in the cache now (tests and statistics).
  size_t LiveCount();

  const TieringEnv& env() const { return env_; }
  TieringEnv& mutable_env() { return env_; }

  class PerOsdMap {
   public:
    explicit PerOsdMap(const TieringEnv* env) : env_(env) {}
    std::shared_ptr<LocalChunk> Get(uint16_t osd, const std::string& key, const std::string& eid);
    void EvictChunk(LocalChunk* chunk);
    size_t LiveCount();

   private:
    const TieringEnv* env_;
    std::mutex mu_;
    std::unordered_map<std::string, std::weak_ptr<LocalChunk>> chunks_;
  };

 private:
  TieringEnv env_;
  std::shared_mutex lock_;
  std::map<uint16_t, std::shared_ptr<PerOsdMap>> osds_;
};

}  // namespace tiering
