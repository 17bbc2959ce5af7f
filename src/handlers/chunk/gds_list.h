// The client's registered buffer list of a one-sided chunk transfer: the
// read writes the chunk's bytes into its entries with RDMA writes, the write
// pulls the data out of them with RDMA reads. Entry i offers end − start
// bytes at remote address base + start, under the list's one remote key.
// Plain functions over the request's record; the handler thread only.
#pragma once

#include <cstdint>

#include "net/message/catalogue/gds_info.h"

namespace gds {

// Why the list cannot be handed to the verbs layer, or null: more entries
// than the record holds, an entry whose end lies below its start, or a
// remote key wider than the 32 bits a work request carries. Checked before
// any work request is posted.
const char* ListFault(const GdsInfo& g);

// The entries a road may use: never more than the record holds.
inline uint64_t Count(const GdsInfo& g) {
  return g.dma_count < GdsInfo::kMaxBuffers ? g.dma_count : GdsInfo::kMaxBuffers;
}
inline uint64_t Size(const GdsInfo& g, uint64_t i) { return g.gds_second[i] - g.gds_third[i]; }
inline uint64_t Remote(const GdsInfo& g, uint64_t i) { return g.gds_first[i] + g.gds_third[i]; }
uint64_t Largest(const GdsInfo& g);

// One batch of a read: entries [first, end) and the bytes they take.
struct Batch {
  uint64_t end = 0;
  int64_t bytes = 0;
};
// From the file: whole entries from `first` while their total stays within
// `limit`.
Batch FileBatch(const GdsInfo& g, uint64_t first, int64_t limit);
// From memory: entry `first` when it fits `limit` and data is left, then more
// while the total is below `data_left` and stays within `limit`; the bytes are
// capped at `data_left`.
Batch MemoryBatch(const GdsInfo& g, uint64_t first, int64_t limit, int64_t data_left);

// The scatter list of `bytes` laid out from `local` over entries [first,
// end), in order, each element as long as its entry or the bytes left;
// empty elements are left out. Returns the element count (at most
// kMaxBuffers; the arrays hold that many).
struct Scatter {
  uint64_t local[GdsInfo::kMaxBuffers];
  uint64_t lens[GdsInfo::kMaxBuffers];
  uint64_t remote[GdsInfo::kMaxBuffers];
  uint32_t count = 0;
};
void BuildScatter(const GdsInfo& g, uint64_t first, uint64_t end, int64_t bytes, const char* local, Scatter& out);

// A place in the list: the entry and the bytes of it already filled.
struct Cursor {
  uint64_t entry = 0;
  uint64_t within = 0;
};
// The scatter list of the next `bytes` of a stream that fills the list in
// order from `at` (entries may be split between calls); `at` moves past
// them. False when the list holds fewer bytes from `at` on.
bool SpanScatter(const GdsInfo& g, Cursor& at, int64_t bytes, const char* local, Scatter& out);

}  // namespace gds
