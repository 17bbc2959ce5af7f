// A set of blocked client link ids, consulted by the chunk handlers for every
// request that carries a link id. Owned by the App; any thread may call it,
// the set lives under its own reader/writer lock.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_set>

class BlockLinkSet {
 public:
  void Insert(uint32_t id) {
    std::unique_lock lk(lock_);
    ids_.insert(id);
  }
  // True when the id was present (and is gone now).
  bool Erase(uint32_t id) {
    std::unique_lock lk(lock_);
    return ids_.erase(id) != 0;
  }
  bool Contains(uint32_t id) const {
    std::shared_lock lk(lock_);
    return ids_.count(id) != 0;
  }
  size_t Size() const {
    std::shared_lock lk(lock_);
    return ids_.size();
  }

 private:
  mutable std::shared_mutex lock_;
  std::unordered_set<uint32_t> ids_;
};
