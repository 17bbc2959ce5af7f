// Map from descriptor to the Pollable registered under it, ordered by
// descriptor. Owned by one thread (a stream listener or a UDP server); no lock.
#pragma once

#include <map>

#include "net/sock/pollable.h"

class PollList {
 public:
  PollList() = default;

  // Keeps an existing entry when the descriptor is already registered.
  void add(Pollable* p) { map_.emplace(p->GetFD(), p); }
  void remove(Pollable* p) { map_.erase(p->GetFD()); }
  void RmByFd(int fd) { map_.erase(fd); }
  Pollable* GetByFd(int fd) const {
    auto it = map_.find(fd);
    return it == map_.end() ? nullptr : it->second;
  }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }

  auto begin() { return map_.begin(); }
  auto end() { return map_.end(); }

 private:
  std::map<int, Pollable*> map_;
};
