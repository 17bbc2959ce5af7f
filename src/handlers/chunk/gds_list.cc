#include "handlers/chunk/gds_list.h"

#include <algorithm>
#include <limits>

namespace gds {

const char* ListFault(const GdsInfo& g) {
  if (g.dma_count > GdsInfo::kMaxBuffers) return "too many buffers";
  if (g.key > std::numeric_limits<uint32_t>::max()) return "remote key wider than 32 bits";
  for (uint64_t i = 0; i < g.dma_count; ++i)
    if (g.gds_second[i] < g.gds_third[i]) return "buffer end below its start";
  // Sizes summed past 64 bits would wrap into a total that looks right.
  uint64_t sum = 0;
  for (uint64_t i = 0; i < g.dma_count; ++i) {
    uint64_t n = Size(g, i);
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - sum) return "buffer sizes overflow";
    sum += n;
  }
  return nullptr;
}

uint64_t Largest(const GdsInfo& g) {
  uint64_t m = 0;
  for (uint64_t i = 0; i < Count(g); ++i) m = std::max(m, Size(g, i));
  return m;
}

Batch FileBatch(const GdsInfo& g, uint64_t first, int64_t limit) {
  Batch b{first, 0};
  const uint64_t n = Count(g);
  while (b.end < n && Size(g, b.end) <= static_cast<uint64_t>(limit - b.bytes)) {
    b.bytes += static_cast<int64_t>(Size(g, b.end));
    ++b.end;
  }
  return b;
}

Batch MemoryBatch(const GdsInfo& g, uint64_t first, int64_t limit, int64_t data_left) {
  Batch b{first, 0};
  const uint64_t n = Count(g);
  if (first >= n || data_left <= 0 || Size(g, first) > static_cast<uint64_t>(limit)) return b;
  int64_t total = static_cast<int64_t>(Size(g, first));
  b.end = first + 1;
  while (b.end < n && total < data_left && Size(g, b.end) <= static_cast<uint64_t>(limit - total)) {
    total += static_cast<int64_t>(Size(g, b.end));
    ++b.end;
  }
  b.bytes = std::min({data_left, limit, total});
  return b;
}

void BuildScatter(const GdsInfo& g, uint64_t first, uint64_t end, int64_t bytes, const char* local,
                  Scatter& out) {
  out.count = 0;
  uint64_t left = static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
  uint64_t at = reinterpret_cast<uint64_t>(local);
  for (uint64_t i = first; i < end && i < Count(g) && left > 0; ++i) {
    uint64_t n = std::min(Size(g, i), left);
    if (n == 0) continue;
    out.local[out.count] = at;
    out.lens[out.count] = n;
    out.remote[out.count] = Remote(g, i);
    ++out.count;
    at += n;
    left -= n;
  }
}

bool SpanScatter(const GdsInfo& g, Cursor& at, int64_t bytes, const char* local, Scatter& out) {
  out.count = 0;
  uint64_t left = static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
  uint64_t addr = reinterpret_cast<uint64_t>(local);
  while (left > 0 && at.entry < Count(g)) {
    const uint64_t room = Size(g, at.entry) - at.within;
    const uint64_t n = std::min(room, left);
    if (n > 0) {
      out.local[out.count] = addr;
      out.lens[out.count] = n;
      out.remote[out.count] = Remote(g, at.entry) + at.within;
      ++out.count;
      addr += n;
      left -= n;
      at.within += n;
    }
    if (at.within == Size(g, at.entry)) {
      ++at.entry;
      at.within = 0;
    }
  }
  return left == 0;
}

}  // namespace gds
