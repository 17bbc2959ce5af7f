// GPU-direct transfer descriptor carried inside the chunk data messages: up
// to kMaxBuffers remote buffers that the daemon reads or writes over RDMA.
// A plain record owned by its message; used by the thread handling it.
//
// Wire form: u64 dma_count, u32 tag, u64 key, then per buffer u64 first,
// second, third (24 bytes each); no padding. A count above kMaxBuffers fails
// the coder, so such a request is refused instead of reaching the verbs.
#pragma once

#include <cstdint>

#include "net/message/enc_dec.h"

struct GdsInfo {
  static constexpr uint64_t kMaxBuffers = 257;

  uint64_t dma_count = 0;
  uint32_t tag = 0;
  uint64_t key = 0;
  uint64_t gds_first[kMaxBuffers] = {};
  uint64_t gds_second[kMaxBuffers] = {};
  uint64_t gds_third[kMaxBuffers] = {};
  uint32_t gds_local_u32 = 0;
  uint64_t gds_local_u64 = 0;
  uint64_t gds_total = 0;

  void initialize() { *this = GdsInfo(); }

  // Sum of second - third over the buffers (unsigned, wraps); never looks
  // past kMaxBuffers entries.
  uint64_t total_size() const {
    uint64_t n = dma_count < kMaxBuffers ? dma_count : kMaxBuffers;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) sum += gds_second[i] - gds_third[i];
    return sum;
  }

  void dump_all() const;

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->dma_count % obj->tag % obj->key;
    if (obj->dma_count > kMaxBuffers) {
      WarnTooManyBuffers(obj->dma_count);
      c.Fail();
      return;
    }
    for (uint64_t i = 0; i < obj->dma_count; ++i) c % obj->gds_first[i] % obj->gds_second[i] % obj->gds_third[i];
  }

 private:
  // The sender's refusal line, rate-limited, under the coder's name.
  static void WarnTooManyBuffers(uint64_t dma_count);
};
