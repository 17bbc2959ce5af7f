// A member's reading of a pushed share range of a tiered EC chunk whose cache
// blocks are not whole stripe rows: the blocks it records as complete are
// exactly those all of whose rows the range holds.
#include "tiering/share_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "ec/ec_io_helper.h"

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

TEST(ShareRows, ARangeNamesTheBlocksWhoseRowsItHolds) {
  // 3+1, rows of 3 x 4 KiB, 1 MiB blocks: block 1 is chunk bytes
  // [1 MiB, 2 MiB), rows 85 to 170; the chunk ends 5 bytes short of 4 MiB.
  constexpr int64_t kEof = 4 * MiB - 5;
  const int64_t col1 = ECIOHelper::GetECOsdSizeByEOF(kEof, 4 * KiB, 3, 1);
  struct Case {
    const char* name;
    int64_t off, len, e, k, b, col_size, eof;
    int64_t first, last;
  };
  const Case cases[] = {
      {"block 0, rows 0..85", 0, 86 * 4 * KiB, 4 * KiB, 3, MiB, -1, kEof, 0, 0},
      {"block 1, rows 85..170", 85 * 4 * KiB, 86 * 4 * KiB, 4 * KiB, 3, MiB, -1, kEof, 1, 1},
      {"last block, to a column that holds nothing of the last row", 256 * 4 * KiB, 85 * 4 * KiB, 4 * KiB, 3, MiB,
       col1, kEof, 3, 3},
      {"last block, the column's end not known", 256 * 4 * KiB, 85 * 4 * KiB, 4 * KiB, 3, MiB, -1, kEof, 3, 2},
      {"one 256 KiB piece of block 1", 85 * 4 * KiB, 256 * KiB, 4 * KiB, 3, MiB, -1, kEof, 1, 0},
      {"block 1 without its first row", 86 * 4 * KiB, 85 * 4 * KiB, 4 * KiB, 3, MiB, -1, kEof, 2, 1},
      {"block 1 without its last row", 85 * 4 * KiB, 85 * 4 * KiB, 4 * KiB, 3, MiB, -1, kEof, 1, 0},
      {"three blocks in one row", 0, MiB, MiB, 3, MiB, -1, 6 * MiB, 0, 2},
      {"2 MiB blocks in 3 MiB rows, rows 0..1", 0, 2 * MiB, MiB, 3, 2 * MiB, -1, 6 * MiB, 0, 2},
      {"2 MiB blocks in 3 MiB rows, row 0", 0, MiB, MiB, 3, 2 * MiB, -1, 6 * MiB, 0, 0},
      {"no geometry", 0, MiB, 0, 3, MiB, -1, kEof, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tiering::BlockSpan s = tiering::RowBlocksInShareRange(c.off, c.len, c.e, c.k, c.b, c.col_size, c.eof);
    if (c.last < c.first) {
      EXPECT_TRUE(s.empty()) << s.first << ".." << s.last;
    } else {
      EXPECT_EQ(s.first, c.first);
      EXPECT_EQ(s.last, c.last);
    }
  }
}

// The master's push of block i to column c: the shares of every row the
// block touches, the chunk's last row as far as the column holds it.
struct Range {
  int64_t off, len;
};
Range WholeRows(int64_t i, uint32_t c, int64_t e, uint32_t k, int64_t b, int64_t eof) {
  const int64_t row = k * e;
  const int64_t x0 = i * b;
  const int64_t x1 = std::min(x0 + b, eof);
  const int64_t start = (x0 / row) * row;
  const int64_t end = std::min((x1 + row - 1) / row * row, eof);
  const int64_t rows = (end - start) / row;
  const int64_t rem = (end - start) % row;
  const int64_t last = c < k ? std::clamp<int64_t>(rem - static_cast<int64_t>(c) * e, 0, e) : std::min(e, rem);
  return {(x0 / row) * e, rows * e + last};
}

// Over whole chunks of several shapes: every block's push names that block
// on every member, and only blocks all of whose bytes the pushed rows hold.
TEST(ShareRows, EveryPushOfWholeRowsNamesItsBlockAndNoPartlyHeldOne) {
  struct Shape {
    uint32_t k;
    int64_t e, b, eof;
  };
  const Shape shapes[] = {
      {3, 4 * KiB, MiB, 4 * MiB - 5}, {3, 4 * KiB, MiB, 4 * MiB},     {5, 64 * KiB, MiB, 7 * MiB + 3},
      {3, MiB, MiB, 5 * MiB + 1},     {3, MiB, 2 * MiB, 9 * MiB - 1}, {6, 512 * KiB, 32 * MiB, 70 * MiB},
  };
  for (const Shape& sh : shapes) {
    const int64_t row = sh.k * sh.e;
    const int64_t blocks = (sh.eof + sh.b - 1) / sh.b;
    for (uint32_t c = 0; c <= sh.k; ++c) {
      const int64_t col_size = ECIOHelper::GetECOsdSizeByEOF(sh.eof, sh.e, sh.k, c);
      for (int64_t i = 0; i < blocks; ++i) {
        SCOPED_TRACE(testing::Message() << "k=" << sh.k << " e=" << sh.e << " b=" << sh.b << " eof=" << sh.eof
                                        << " column " << c << " block " << i);
        const Range r = WholeRows(i, c, sh.e, sh.k, sh.b, sh.eof);
        const tiering::BlockSpan s =
            tiering::RowBlocksInShareRange(r.off, r.len, sh.e, sh.k, sh.b, col_size, sh.eof);
        EXPECT_LE(s.first, i);
        EXPECT_GE(s.last, i);
        // Chunk bytes of the pushed rows: from the first row's start to the
        // last row's end (the chunk's end at the column's end).
        const int64_t from = (r.off / sh.e) * row;
        const int64_t to = r.off + r.len >= col_size ? sh.eof : ((r.off + r.len) / sh.e) * row;
        EXPECT_GE(s.first * sh.b, from);
        EXPECT_LE(std::min((s.last + 1) * sh.b, sh.eof), to);
      }
    }
  }
}

TEST(ShareRows, AShareRangeTouchesTheBlocksOfItsRows) {
  // 3+1, rows of 3 x 4 KiB, 1 MiB blocks: row 85 is shared by blocks 0 and 1.
  struct Case {
    const char* name;
    int64_t off, len, b, eof;
    int64_t first, last;
  };
  const Case cases[] = {
      {"row 0", 0, 0, MiB, -1, 0, 0},
      {"row 85, shared", 85 * 4 * KiB + 7, 0, MiB, -1, 0, 1},
      {"rows 84..86", 84 * 4 * KiB, 3 * 4 * KiB, MiB, -1, 0, 1},
      {"rows 86..170", 86 * 4 * KiB, 85 * 4 * KiB, MiB, -1, 1, 2},
      {"a range ending on a row boundary keeps out the next row", 84 * 4 * KiB, 4 * KiB, MiB, -1, 0, 0},
      {"the chunk's end bounds the last row", 341 * 4 * KiB, 0, MiB, 4 * MiB - 5, 3, 3},
      {"whole-row blocks: the block of 3 x the offset", 85 * 4 * KiB + 9, 0, 3 * MiB / 4, -1, 1, 1},
  };
  for (const Case& c : cases) {
    const tiering::BlockSpan s = tiering::BlocksOfShareRows(c.off, c.len, 4 * KiB, 3, c.b, c.eof);
    EXPECT_EQ(s.first, c.first) << c.name;
    EXPECT_EQ(s.last, c.last) << c.name;
  }
  EXPECT_TRUE(tiering::BlocksOfShareRows(0, 10, 0, 3, MiB, -1).empty()) << "no geometry";
}

}  // namespace
