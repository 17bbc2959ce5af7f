// Stripe geometry: the worked values of the layout (k = 4, bs = 4096, a
// stripe of 16384 bytes), the buffer layout and its limits, and the copy
// and gather helpers on small hand-made buffers.
#include "ec/ec_io_helper.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

ECGroup Group(uint16_t k, uint16_t m) {
  ECGroup g;
  g.k = k;
  g.m = m;
  for (uint16_t i = 0; i < k + m; ++i) g.osds.push_back(static_cast<uint16_t>(100 + i));
  g.master = g.osds[0];
  return g;
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

}  // namespace

TEST(ECIOHelper, AddressTranslate) {
  const ECGroup g = Group(4, 2);
  struct Case {
    int64_t addr;
    uint64_t idx;
    int64_t want;
  } cases[] = {
      {20000, 0, 7712}, {20000, 1, 4096}, {20000, 3, 4096},  // stripe 1, column 0, in-block 3616
      {0, 0, 0},        {0, 3, 0},        {16384, 0, 4096},  // stripe starts
      {12288, 2, 4096}, {12288, 3, 0},    {16383, 3, 4095},  // the last column of stripe 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ECIOHelper::AddressTranslate(g, 4096, c.addr, c.idx), c.want) << c.addr << " col " << c.idx;
  }
}

TEST(ECIOHelper, AddressTranslateOfAParityColumnLogsAndGivesTheBase) {
  LogCapture log(LogInfo);
  EXPECT_EQ(ECIOHelper::AddressTranslate(Group(4, 2), 4096, 20000, 4), 4096);
  EXPECT_TRUE(log.Contains("Unexpected condition Illegal use")) << log.Text();
}

TEST(ECIOHelper, CalcECBlockPositions) {
  const ECGroup g = Group(4, 2);
  struct Case {
    int64_t off, len;
    std::vector<int64_t> starts, lens;
  } cases[] = {
      {20000, 10000, {7712, 4096, 4096, 4096, 4096, 4096}, {480, 4096, 4096, 1328, 4096, 4096}},
      {0, 65536, {0, 0, 0, 0, 0, 0}, {16384, 16384, 16384, 16384, 16384, 16384}},
      {20000, 0, {7712, 4096, 4096, 4096, kMax, kMax}, {0, 0, 0, 0, 0, 0}},
      // Inside one block: one data column and the parity rows of that range.
      {100, 50, {100, 0, 0, 0, 100, 100}, {50, 0, 0, 0, 50, 50}},
      // Across a stripe boundary: parity covers both touched rows.
      {16000, 1000, {4096, 4096, 4096, 3712, 3712, 3712}, {616, 0, 0, 384, 1000, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.off << ", +" << c.len << ")");
    std::vector<int64_t> starts, lens;
    ECIOHelper::CalcECBlockPositions(g, 4096, c.off, c.len, starts, lens);
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(lens, c.lens);
  }
}

TEST(ECIOHelper, GetECOsdSizeByEOF) {
  struct Case {
    int64_t eof;
    std::vector<int64_t> sizes;  // columns 0..5
  } cases[] = {
      {20000, {7712, 4096, 4096, 4096, 7712, 7712}},
      {3 * 16384, {12288, 12288, 12288, 12288, 12288, 12288}},
      {16384 + 5000, {8192, 4096 + 904, 4096, 4096, 8192, 8192}},
      {100, {100, 0, 0, 0, 100, 100}},
      {0, {0, 0, 0, 0, 0, 0}},
      {-1, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    for (uint32_t idx = 0; idx < 6; ++idx) {
      EXPECT_EQ(ECIOHelper::GetECOsdSizeByEOF(c.eof, 4096, 4, idx), c.sizes[idx]) << c.eof << " col " << idx;
    }
  }
}

TEST(ECIOHelper, ImpossibleGeometriesAreRefusedWithoutDividing) {
  struct Case {
    const char* name;
    uint16_t k, m;
    int64_t bs, len;
    bool ok;
    bool no_stripe;  // no stripe width at all: every helper must answer without dividing
  } cases[] = {
      {"block size 0", 4, 2, 0, 4096, false, true},
      {"negative block size", 4, 2, -4096, 4096, false, true},
      {"k 0", 0, 2, 4096, 4096, false, true},
      {"m 0", 4, 0, 4096, 4096, false, false},
      {"negative length", 4, 2, 4096, -1, false, false},
      {"stripe width past 31 bits", 4, 2, int64_t{1} << 29, 4096, false, true},
      {"u32 block size", 4, 2, 0xffffffffLL, 1, false, true},
      // Eight block rows of 256 MiB: one block buffer of 2 GiB.
      {"block buffer past 31 bits", 4, 2, int64_t{1} << 28, (int64_t{5} << 30) + 1, false, false},
      // Three rows of 256 MiB per column = 768 MiB each, six columns past 4 GiB.
      {"buffers past 32 bits", 4, 2, int64_t{1} << 28, 16, false, false},
      {"common", 4, 2, 4096, 1 << 20, true, false},
      {"widest block of one row", 1, 1, INT32_MAX / 3, 1, true, false},
  };
  const uint8_t dummy = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ECGroup g = Group(c.k, c.m);
    EXPECT_EQ(ECIOHelper::CheckGeometry(g, c.bs, c.len), c.ok ? ZarnErr_OK : ZarnErr_InvalidArgument);
    if (c.ok) continue;
    EXPECT_EQ(ECIOHelper::BufferBytes(g, c.bs, c.len), -1);
    std::unique_ptr<uint8_t[]> owned;
    std::unique_ptr<uint8_t*[]> blocks;
    EXPECT_EQ(ECIOHelper::CreateBuffer(nullptr, 0, owned, blocks, g, c.len, c.bs), ZarnErr_InvalidArgument);
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(blocks, nullptr);
    if (!c.no_stripe) continue;
    // The other helpers answer without dividing by the block size.
    EXPECT_EQ(ECIOHelper::AddressTranslate(g, c.bs, 20000, 0), 0);
    EXPECT_EQ(ECIOHelper::GetECOsdSizeByEOF(20000, c.bs, c.k, 0), 0);
    std::vector<int64_t> starts, lens;
    ECIOHelper::CalcECBlockPositions(g, c.bs, 0, 100, starts, lens);
    EXPECT_EQ(starts, std::vector<int64_t>(size_t{c.k} + c.m, -1));
    ECIOHelper::SplitToECBlocks(g, c.bs, nullptr, 0, &dummy, 1, 0);
    if (c.bs <= 0) {
      EXPECT_EQ(ECIOHelper::CalcDataOsdBuf(const_cast<uint8_t*>(&dummy), 1, 0, 0, c.bs, 1, 1, 1, 0), 0);
    }
  }
}

TEST(ECIOHelper, CreateBufferUsesTheCallersBufferWhenItFits) {
  const ECGroup g = Group(4, 2);
  // 20000 bytes: 2 rows, so each block buffer is 4096 * 4 and all six 98304.
  const int64_t need = 6 * 4096 * 4;
  ASSERT_EQ(ECIOHelper::BufferBytes(g, 4096, 20000), need);
  std::vector<uint8_t> buf(need);

  LogCapture log(LogDbg);
  std::unique_ptr<uint8_t[]> owned;
  std::unique_ptr<uint8_t*[]> blocks;
  ASSERT_EQ(ECIOHelper::CreateBuffer(buf.data(), need, owned, blocks, g, 20000, 4096), ZarnErr_OK);
  EXPECT_EQ(owned, nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(blocks[i], buf.data() + i * 4096 * 4) << i;
  EXPECT_FALSE(log.Contains("data buffer is too small"));

  ASSERT_EQ(ECIOHelper::CreateBuffer(buf.data(), need - 1, owned, blocks, g, 20000, 4096), ZarnErr_OK);
  ASSERT_NE(owned, nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(blocks[i], owned.get() + i * 4096 * 4) << i;
  EXPECT_TRUE(log.Contains("data buffer is too small need=98304 real=98303")) << log.Text();
  // Writable end to end.
  std::fill(owned.get(), owned.get() + need, 0x7f);
}

TEST(ECIOHelper, SplitToECBlocks) {
  const ECGroup g = Group(3, 1);
  // bs 4: a stripe row is 12 bytes; the source holds "abcdefghij".
  const std::string src = "abcdefghij";
  struct Case {
    int64_t start;
    std::vector<std::string> blocks;  // the three data buffers (8 bytes, '.' untouched), parity untouched
  } cases[] = {
      {0, {"abcd....", "efgh....", "ij......"}},
      // The stripe began 6 bytes before the buffer: column 0 ends before it,
      // column 1 gets "ab" at in-block offset 2, column 2 the next four.
      {-6, {"........", "..ab....", "cdef...."}},
      {-4, {"........", "abcd....", "efgh...."}},
      {-12, {"........", "........", "........"}},
      {8, {"ij......", "........", "........"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start);
    std::vector<std::string> bufs(4, std::string(8, '.'));
    uint8_t* blocks[4];
    for (int i = 0; i < 4; ++i) blocks[i] = reinterpret_cast<uint8_t*>(bufs[i].data());
    ECIOHelper::SplitToECBlocks(g, 4, blocks, 0, src.data(), static_cast<int64_t>(src.size()), c.start);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bufs[i], c.blocks[i]) << "column " << i;
    EXPECT_EQ(bufs[3], "........");
  }
  // `pos` places the row further into every block buffer.
  std::vector<std::string> bufs(4, std::string(8, '.'));
  uint8_t* blocks[4];
  for (int i = 0; i < 4; ++i) blocks[i] = reinterpret_cast<uint8_t*>(bufs[i].data());
  ECIOHelper::SplitToECBlocks(g, 4, blocks, 4, src.data(), 10, 0);
  EXPECT_EQ(bufs[0], "....abcd");
  EXPECT_EQ(bufs[2], "....ij..");
}

TEST(ECIOHelper, CalcDataOsdBuf) {
  // k = 2, bs = 4: rows of 8 bytes, column 0 lower case, column 1 upper.
  const std::string rows = "abcdABCDefghEFGHijklIJKL";
  struct Case {
    const char* name;
    std::string buf;
    int64_t len, first_off;
    uint32_t idx;
    int64_t want, next_row, logical_off;
    std::string got;
  } cases[] = {
      {"column 0, first row from its second byte", rows, 24, 1, 0, 100, 8, 0, "bcdefghijkl"},
      {"column 1, first row from its second byte", rows, 24, 1, 1, 100, 8, 0, "BCDEFGHIJKL"},
      {"want stops the gather", rows, 24, 1, 1, 6, 8, 0, "BCDEFG"},
      {"short buffer", rows, 20, 1, 1, 100, 8, 0, "BCDEFGH"},
      // The buffer begins inside column 1's block at in-block offset 2 (chunk
      // offset 6): its two last bytes, then whole rows from offset 2.
      {"starts inside the block", "CDefghEFGHijklIJKL", 18, 0, 1, 100, 2, 6, "CDEFGHIJKL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf = c.buf;
    const int64_t n = ECIOHelper::CalcDataOsdBuf(reinterpret_cast<uint8_t*>(buf.data()), c.len, c.first_off,
                                                 c.idx, 4, 8, c.want, c.next_row, c.logical_off);
    ASSERT_EQ(n, static_cast<int64_t>(c.got.size()));
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), c.got);
  }
  uint8_t one = 0;
  EXPECT_EQ(ECIOHelper::CalcDataOsdBuf(nullptr, 24, 0, 0, 4, 8, 100, 8, 0), 0);
  EXPECT_EQ(ECIOHelper::CalcDataOsdBuf(&one, 0, 0, 0, 4, 8, 100, 8, 0), 0);
  EXPECT_EQ(ECIOHelper::CalcDataOsdBuf(&one, -3, 0, 0, 4, 8, 100, 8, 0), 0);
  // A row that does not move forward ends the gather instead of looping.
  std::string buf = rows;
  EXPECT_EQ(ECIOHelper::CalcDataOsdBuf(reinterpret_cast<uint8_t*>(buf.data()), 24, 1, 0, 4, 0, 100, 8, 0), 7);
}
