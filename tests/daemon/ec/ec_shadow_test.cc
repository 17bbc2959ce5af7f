// The test's own model of an EC chunk's files, checked against the fixed
// figures of the stripe layout before the daemon tests trust it.
#include "support/daemon/ec_shadow.h"

#include <isa-l/erasure_code.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ECShadow, ColumnFilesHaveTheLayoutsSizesAndPlacement) {
  // k=4, bs=4096: an end of file of 20000 gives 7712, 4096, 4096, 4096 for
  // the data columns and 7712 for both parity columns; three whole stripes
  // give 12288 everywhere.
  struct Case {
    int64_t eof;
    std::vector<size_t> sizes;
  } cases[] = {{20000, {7712, 4096, 4096, 4096, 7712, 7712}},
               {3 * 16384, {12288, 12288, 12288, 12288, 12288, 12288}},
               {100, {100, 0, 0, 0, 100, 100}},
               {0, {0, 0, 0, 0, 0, 0}}};
  for (const Case& c : cases) {
    ECShadowChunk s(4, 2, 4096, 0);
    if (c.eof > 0) s.Write(0, std::string(static_cast<size_t>(c.eof), 'x'));
    for (int col = 0; col < 6; col++) EXPECT_EQ(s.ColumnFile(col).size(), c.sizes[col]) << c.eof << " " << col;
  }
  // Column c lives at position (c + start index) mod (k+m).
  ECShadowChunk rotated(4, 2, 4096, 7);
  EXPECT_EQ(rotated.PositionOf(0), 1);
  EXPECT_EQ(rotated.PositionOf(5), 0);
  EXPECT_EQ(ECShadowChunk(2, 1, 4096, 3).PositionOf(2), 2);
}

TEST(ECShadow, DataColumnsHoldTheirBlocksAndParityRebuildsThem) {
  ECShadowChunk s(2, 1, 8, 0);
  // Two stripes and a bit: 16 bytes per stripe.
  std::string data;
  for (int i = 0; i < 37; i++) data.push_back(static_cast<char>('a' + i % 26));
  s.Write(0, data);
  EXPECT_EQ(s.ColumnFile(0), data.substr(0, 8) + data.substr(16, 8) + data.substr(32, 5));
  EXPECT_EQ(s.ColumnFile(1), data.substr(8, 8) + data.substr(24, 8));
  // With one data column lost, the parity and the other column give it
  // back (a 2+1 Cauchy code over the first stripe).
  std::vector<unsigned char> matrix(6), inv(4), sub(4), tables(32 * 2);
  gf_gen_cauchy1_matrix(matrix.data(), 3, 2);
  sub = {matrix[2], matrix[3], matrix[4], matrix[5]};  // rows of column 1 and the parity
  ASSERT_EQ(gf_invert_matrix(sub.data(), inv.data(), 2), 0);
  ec_init_tables(2, 1, inv.data(), tables.data());
  std::string col1 = s.ColumnFile(1).substr(0, 8), par = s.ColumnFile(2).substr(0, 8), out(8, '\0');
  unsigned char* src[2] = {reinterpret_cast<unsigned char*>(col1.data()),
                           reinterpret_cast<unsigned char*>(par.data())};
  unsigned char* dst[1] = {reinterpret_cast<unsigned char*>(out.data())};
  ec_encode_data(8, 2, 1, tables.data(), src, dst);
  EXPECT_EQ(out, data.substr(0, 8));
  // A later write past a hole: the hole reads as zeros.
  s.Write(64, "zz");
  EXPECT_EQ(s.eof(), 66);
  // Column 0 of stripe 2 fills up with zeros, stripe 3 is all hole, stripe 4 holds the two bytes.
  EXPECT_EQ(s.ColumnFile(0).substr(16), data.substr(32, 5) + std::string(3 + 8, '\0') + "zz");
}

TEST(ECShadow, CompareAllowsHolesAtTheEndButNoStrayBytes) {
  EXPECT_EQ(CompareColumnFile("ab", std::string("ab\0\0", 4)), "");
  EXPECT_NE(CompareColumnFile("abc", "ab"), "");
  EXPECT_NE(CompareColumnFile("ax", "ab"), "");
  EXPECT_NE(CompareColumnFile("a", "ab"), "");
}

}  // namespace
