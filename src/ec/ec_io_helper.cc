#include "ec/ec_io_helper.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/assert.h"
#include "common/logger.h"

namespace {

// The stripe width, or 0 when the geometry cannot be used.
int64_t Width(uint32_t k, int64_t bs) {
  if (k == 0 || bs <= 0 || bs > ECIOHelper::kMaxSpan / k) return 0;
  return static_cast<int64_t>(k) * bs;
}

}  // namespace

int64_t ECIOHelper::BufferBytes(const ECGroup& group, int64_t bs, int64_t len) {
  const int64_t w = Width(group.k, bs);
  if (w == 0 || group.m == 0 || len < 0) return -1;
  const int64_t rows = len / w + (len % w != 0);
  // rows + 2 blocks per column; rows <= len, so this sum cannot wrap.
  if (rows + 2 > kMaxSpan / bs) return -1;
  const int64_t per = bs * (rows + 2);
  const int64_t cols = group.k + group.m;
  if (per > kMaxBuffer / cols) return -1;
  return cols * per;
}

ZarnErr ECIOHelper::CheckGeometry(const ECGroup& group, int64_t bs, int64_t len) {
  return BufferBytes(group, bs, len) < 0 ? ZarnErr_InvalidArgument : ZarnErr_OK;
}

void ECIOHelper::SplitToECBlocks(const ECGroup& group, int64_t bs, uint8_t* const* blocks, int64_t pos,
                                 const void* src, int64_t len, int64_t start) {
  if (Width(group.k, bs) == 0) return;
  const auto* from = static_cast<const uint8_t*>(src);
  for (uint32_t i = 0; i < group.k; ++i) {
    const int64_t s = start + static_cast<int64_t>(i) * bs;
    if (s >= len) break;
    const int64_t e = std::min(s + bs, len);
    if (s >= 0) {
      std::memcpy(blocks[i] + pos, from + s, static_cast<size_t>(e - s));
    } else if (e > 0) {
      std::memcpy(blocks[i] + pos - s, from, static_cast<size_t>(e));
    }
  }
}

int64_t ECIOHelper::AddressTranslate(const ECGroup& group, int64_t bs, int64_t addr, uint64_t idx) {
  const int64_t w = Width(group.k, bs);
  if (w == 0) return 0;
  Assert(idx < group.k, "Illegal use");
  const int64_t base = (addr / w) * bs;
  if (idx >= group.k) return base;
  const int64_t col = (addr / bs) % group.k;
  const auto i = static_cast<int64_t>(idx);
  if (i < col) return base + bs;
  if (i == col) return base + addr % bs;
  return base;
}

void ECIOHelper::CalcECBlockPositions(const ECGroup& group, int64_t bs, int64_t off, int64_t len,
                                      std::vector<int64_t>& starts, std::vector<int64_t>& lens) {
  const size_t cols = static_cast<size_t>(group.k) + group.m;
  starts.assign(cols, -1);
  lens.assign(cols, -1);
  if (Width(group.k, bs) == 0) return;
  int64_t lo = std::numeric_limits<int64_t>::max();
  int64_t hi = std::numeric_limits<int64_t>::min();
  for (uint32_t i = 0; i < group.k; ++i) {
    starts[i] = AddressTranslate(group, bs, off, i);
    lens[i] = AddressTranslate(group, bs, off + len, i) - starts[i];
    if (lens[i] != 0) {
      lo = std::min(lo, starts[i]);
      hi = std::max(hi, starts[i] + lens[i]);
    }
  }
  const bool touched = hi != std::numeric_limits<int64_t>::min();
  for (size_t i = group.k; i < cols; ++i) {
    starts[i] = lo;
    lens[i] = touched ? hi - lo : 0;
  }
}

ZarnErr ECIOHelper::CreateBuffer(uint8_t* buf, uint32_t buf_len, std::unique_ptr<uint8_t[]>& owned,
                                 std::unique_ptr<uint8_t*[]>& blocks, const ECGroup& group, int64_t len,
                                 int64_t bs) {
  const int64_t need = BufferBytes(group, bs, len);
  if (need < 0) return ZarnErr_InvalidArgument;
  const uint32_t cols = static_cast<uint32_t>(group.k) + group.m;
  const int64_t per = need / cols;
  blocks = std::make_unique<uint8_t*[]>(cols);
  uint8_t* base = buf;
  if (need > buf_len || buf == nullptr) {
    ZLOG_DBG(LogTopic::General, "data buffer is too small need={} real={}", need, buf_len);
    // Not cleared: every byte a loop encodes or sends is first written by
    // the new data or the read step's fill, and clearing a pass's buffers
    // (three blocks per column) cost more than the encode itself.
    owned = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(need));
    base = owned.get();
  }
  for (uint32_t i = 0; i < cols; ++i) blocks[i] = base + static_cast<size_t>(i) * per;
  return ZarnErr_OK;
}

int64_t ECIOHelper::GetECOsdSizeByEOF(int64_t eof, int64_t bs, uint32_t k, uint32_t idx) {
  const int64_t w = Width(k, bs);
  if (w == 0 || eof <= 0) return 0;
  const int64_t rem = eof % w;
  const int64_t base = (eof - rem) / k;
  if (idx < k) {
    const int64_t col = rem / bs;
    if (col > idx) return base + bs;
    if (col == idx) return base + rem % bs;
    return base;
  }
  return base + std::min(rem, bs);
}

int64_t ECIOHelper::CalcDataOsdBuf(uint8_t* buf, int64_t len, int64_t first_off, uint32_t idx, int64_t bs,
                                   int64_t stride, int64_t want, int64_t next_row, int64_t logical_off) {
  if (buf == nullptr || len <= 0 || bs <= 0) return 0;
  const int64_t lo = static_cast<int64_t>(idx) * bs;
  const int64_t hi = lo + bs;
  int64_t row = 0, x = first_off, sum = 0;
  for (;;) {
    if (want <= 0) break;
    int64_t n = 0;
    if (row == 0 && x == 0) {
      const int64_t in_block = ((logical_off % bs) + bs) % bs;
      n = std::min({bs - in_block, len, want});
      // Already at the front: nothing moves.
    } else {
      const int64_t p = row + lo + x;
      if (p >= len) break;
      n = std::min(std::min(row + hi, len) - p, want);
      if (n > 0) std::memmove(buf + sum, buf + p, static_cast<size_t>(n));
    }
    if (n > 0) {
      sum += n;
      want -= n;
    }
    x = 0;
    const int64_t next = row == 0 ? next_row : row + stride;
    if (next >= len || next <= row) break;
    row = next;
  }
  return sum;
}
