// A server end whose one-sided slots act on this process's memory, for the
// handler tests of the one-sided chunk roads: the "client" registers regions
// of its own memory with a remote key; an RDMA read or write outside them (or
// under another key) fails as its completion would, else it copies. Every
// work request is recorded. The socket is used by the handler's thread; the
// record is locked.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "net/message/catalogue/gds_info.h"
#include "net/sock/standard_socket.h"

struct ClientMemory {
  struct Region {
    char* base;
    size_t size;
    uint32_t key;
  };
  std::mutex mu;
  std::vector<Region> regions;
  std::vector<std::vector<uint64_t>> writevs;  // element lengths of each writev
  std::vector<uint64_t> reads;  // the length of each read
  std::vector<uint32_t> local_keys;

  bool Covered(uint64_t addr, uint64_t len, uint32_t key) {
    for (const Region& r : regions) {
      uint64_t b = reinterpret_cast<uint64_t>(r.base);
      if (r.key == key && addr >= b && len <= r.size && addr - b <= r.size - len) return true;
    }
    return false;
  }
  size_t posts() {
    std::lock_guard<std::mutex> lk(mu);
    return writevs.size() + reads.size();
  }
};

class OneSidedSocket : public StandardSocket {
 public:
  // Takes over `end` (a connected stream end).
  OneSidedSocket(StandardSocket* end, ClientMemory* mem)
      : StandardSocket(dup(end->GetFD()), AF_UNIX, ZeroIpv4Addr(), "rdma", {}), mem_(mem) {
    delete end;
    nic_type = NICADDRTYPE_RDMA;
  }
  int64_t read(const void*, const void* local, uint64_t len, uint32_t lkey, uint64_t remote,
               uint32_t rkey) override {
    std::lock_guard<std::mutex> lk(mem_->mu);
    mem_->reads.push_back(len);
    mem_->local_keys.push_back(lkey);
    if (!mem_->Covered(remote, len, rkey)) return -1;
    memcpy(const_cast<void*>(local), reinterpret_cast<const void*>(remote), len);
    return static_cast<int64_t>(len);
  }
  int writev(const char*, uint32_t count, const uint64_t* local, const uint64_t* lens, uint32_t lkey,
             const uint64_t* remote, uint64_t rkey) override {
    std::lock_guard<std::mutex> lk(mem_->mu);
    EXPECT_LE(count, GdsInfo::kMaxBuffers);
    mem_->writevs.emplace_back(lens, lens + count);
    mem_->local_keys.push_back(lkey);
    for (uint32_t i = 0; i < count; ++i)
      if (rkey > UINT32_MAX || !mem_->Covered(remote[i], lens[i], static_cast<uint32_t>(rkey))) return -1;
    for (uint32_t i = 0; i < count; ++i)
      memcpy(reinterpret_cast<void*>(remote[i]), reinterpret_cast<const void*>(local[i]), lens[i]);
    return 0;
  }

 private:
  ClientMemory* mem_;
};
