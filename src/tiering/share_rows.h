// Where a tiered EC chunk's cache blocks sit in its members' shares, for
// blocks that need not be whole stripe rows: the master's split of a fetched
// block and a member's reading of what a pushed range fills.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tiering {

// The offset in column i's share of the first byte of that column at or
// after chunk byte x, for stripe rows of `row` bytes in blocks of e.
inline int64_t ColumnShareOffset(int64_t x, uint32_t i, int64_t e, int64_t row) {
  const int64_t r = x / row;
  const int64_t c = x % row - static_cast<int64_t>(i) * e;
  return r * e + std::clamp<int64_t>(c, 0, e);
}

// A run of cache block indexes, [first, last]; empty when last < first.
struct BlockSpan {
  int64_t first = 0;
  int64_t last = -1;
  bool empty() const { return last < first; }
};

// The cache blocks (of b bytes) every stripe row of which lies inside
// [off, off + len) of one column's share, in rows of k x e bytes: the blocks
// a push of whole rows leaves complete in that column. Only whole rows
// count, except that a range reaching `col_size` (the column's share of the
// whole chunk, < 0 when not known) also covers the chunk's last row, however
// little of it the column holds; `eof` (the chunk's end, <= 0 when not
// known) bounds the blocks.
inline BlockSpan RowBlocksInShareRange(int64_t off, int64_t len, int64_t e, int64_t k, int64_t b,
                                       int64_t col_size, int64_t eof) {
  BlockSpan s;
  if (e <= 0 || k <= 0 || b <= 0 || off < 0 || len < 0) return s;
  const int64_t row = k * e;
  const int64_t end = off + len;
  const int64_t r0 = (off + e - 1) / e;
  s.first = (r0 * row + b - 1) / b;
  // The chunk bytes up to which the rows are covered; a short last block
  // counts once they reach the chunk's end.
  const bool to_end = col_size >= 0 && eof > 0 && end >= col_size;
  const int64_t covered = to_end ? eof : (end / e) * row;
  s.last = eof > 0 && covered >= eof ? (eof - 1) / b : covered / b - 1;
  return s;
}

// The cache blocks (of b bytes) the stripe rows (of k x e bytes) holding
// [off, off + len) of one column's share touch, the row of `off` alone when
// len is 0: a row two blocks share belongs to both. `eof` (the chunk's end,
// <= 0 when not known) bounds the blocks.
inline BlockSpan BlocksOfShareRows(int64_t off, int64_t len, int64_t e, int64_t k, int64_t b, int64_t eof) {
  BlockSpan s;
  if (e <= 0 || k <= 0 || b <= 0 || off < 0 || len < 0) return s;
  const int64_t row = k * e;
  const int64_t last_row = (len > 0 ? off + len - 1 : off) / e;
  s.first = (off / e) * row / b;
  s.last = ((last_row + 1) * row - 1) / b;
  if (eof > 0) s.last = std::min(s.last, (eof - 1) / b);
  return s;
}

}  // namespace tiering
