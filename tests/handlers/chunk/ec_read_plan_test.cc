// The planning of a client's EC stripe read: the row range every osd is
// asked for, the batches, where logical bytes lie, and which osds supply
// which blocks and what must be rebuilt.
#include "handlers/chunk/ec_read_plan.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct GeoCase {
  const char* name;
  uint32_t k;
  int64_t bs, off, len, area;
  bool ok, single;
  int64_t ec_offset, per_osd, batch;
  // (n, rows) of every batch in turn
  std::vector<std::pair<int64_t, int64_t>> batches;
};

TEST(ECReadPlan, GeometryAndBatches) {
  const GeoCase cases[] = {
      {"inside one block", 4, 4096, 5000, 100, 65536, true, true, 904, 100, 100, {{100, 100}}},
      {"whole stripes in one batch",
       4,
       4096,
       16384,
       32768,
       65536,
       true,
       false,
       4096,
       8192,
       16384,
       {{32768, 8192}}},
      {"starts inside a stripe",
       4,
       4096,
       10000,
       20000,
       65536,
       true,
       false,
       0,
       8192,
       16384,
       {{6384, 4096}, {13616, 4096}}},
      // Two whole stripes of area for five: three batches of rows.
      {"area smaller than the range",
       2,
       1024,
       0,
       10240,
       4096 + 100,
       true,
       false,
       0,
       5120,
       2048,
       {{4096, 2048}, {4096, 2048}, {2048, 1024}}},
      {"last byte of a block", 2, 1024, 1023, 1, 4096, true, true, 1023, 1, 1, {{1, 1}}},
      {"block size 0", 4, 0, 0, 10, 65536, false, false, 0, 0, 0, {}},
      {"k 0", 0, 4096, 0, 10, 65536, false, false, 0, 0, 0, {}},
      {"negative block size", 4, -4096, 0, 10, 65536, false, false, 0, 0, 0, {}},
      {"area below one stripe", 4, 4096, 0, 10, 16383, false, false, 0, 0, 0, {}},
      {"stripe beyond 31 bits", 4, 1LL << 30, 0, 10, 1LL << 34, false, false, 0, 0, 0, {}},
  };
  for (const GeoCase& c : cases) {
    SCOPED_TRACE(c.name);
    ECReadGeometry g;
    ASSERT_EQ(PlanECReadGeometry(c.k, c.bs, c.off, c.len, c.area, &g), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(g.single, c.single);
    EXPECT_EQ(g.ec_offset, c.ec_offset);
    EXPECT_EQ(g.per_osd, c.per_osd);
    EXPECT_EQ(g.batch, c.batch);
    int64_t pos = c.off, left = c.len, at = g.ec_offset, rows = 0;
    std::vector<std::pair<int64_t, int64_t>> got;
    while (left > 0 && got.size() < 10) {
      ECReadBatch b = NextECReadBatch(g, c.bs, pos, left, at);
      got.emplace_back(b.n, b.rows);
      EXPECT_LE(b.rows, g.batch);
      EXPECT_LE(b.n, g.area);
      pos += b.n;
      left -= b.n;
      at += b.rows;
      rows += b.rows;
    }
    EXPECT_EQ(got, c.batches);
    // The batches consume exactly the rows every osd was asked for.
    EXPECT_EQ(rows, g.per_osd);
  }
}

TEST(ECReadPlan, LogicalBytesLieInTheirColumnAndRow) {
  // k = 3, bs = 4: the first row holds bytes 0..11, column c the bytes
  // 4c..4c+3; the second row starts at block offset 4.
  const struct {
    int64_t f;
    uint32_t column;
    int64_t row_off;
  } cases[] = {{0, 0, 0}, {3, 0, 3}, {4, 1, 0}, {11, 2, 3}, {12, 0, 4}, {17, 1, 5}, {35, 2, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    EXPECT_EQ(ECDataColumnOf(c.f, 4, 3), c.column);
    EXPECT_EQ(ECRowOffsetOf(c.f, 4, 3), c.row_off);
  }
}

ECGroup Group42() {
  ECGroup g;
  g.k = 4;
  g.m = 2;
  g.master = 11;
  g.osds = {11, 12, 13, 14, 15, 16};
  return g;
}

struct PeerCase {
  const char* name;
  ECGroup group;
  uint32_t start;
  std::set<uint16_t> down;  // not usable
  std::set<uint8_t> refuse;  // block indices whose connect fails
  bool ok;
  std::vector<uint16_t> rotated;
  std::vector<uint8_t> read, erasures, wanted;
};

TEST(ECReadPlan, WhichOsdsSupplyWhichBlocks) {
  ECGroup parity_master = Group42();
  ECGroup bad = Group42();
  bad.osds.pop_back();
  const PeerCase cases[] = {
      {"all up, master holds block 0",
       Group42(),
       0,
       {},
       {},
       true,
       {11, 12, 13, 14, 15, 16},
       {0, 1, 2, 3},
       {4, 5},
       {}},
      {"start 7 rotates by one", Group42(), 7, {}, {}, true, {12, 13, 14, 15, 16, 11}, {5, 0, 1, 2}, {3, 4}, {3}},
      {"master holds parity block 4",
       parity_master,
       2,
       {},
       {},
       true,
       {13, 14, 15, 16, 11, 12},
       {4, 0, 1, 2},
       {3, 5},
       {3}},
      {"one data osd down", Group42(), 0, {13}, {}, true, {11, 12, 13, 14, 15, 16}, {0, 1, 3, 4}, {2, 5}, {2}},
      {"two down, read goes on",
       Group42(),
       0,
       {12, 14},
       {},
       true,
       {11, 12, 13, 14, 15, 16},
       {0, 2, 4, 5},
       {1, 3},
       {1, 3}},
      {"a failed connect takes the next peer",
       Group42(),
       0,
       {},
       {1},
       true,
       {11, 12, 13, 14, 15, 16},
       {0, 2, 3, 4},
       {1, 5},
       {1}},
      {"down plus failed connects beyond m", Group42(), 0, {12}, {2, 3}, false, {}, {}, {}, {}},
      {"three down: fewer than k", Group42(), 0, {12, 13, 14}, {}, false, {}, {}, {}, {}},
      {"master down", Group42(), 0, {11}, {}, false, {}, {}, {}, {}},
      {"list shorter than k + m", bad, 0, {}, {}, false, {}, {}, {}, {}},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ECPeerChoice ch = ChooseECReadPeers(c.group, c.start, [&](uint16_t o) { return !c.down.count(o); });
    SettleECReadPeers(c.group, ch, [&](uint8_t j) { return !c.refuse.count(j); });
    ASSERT_EQ(ch.ok, c.ok) << ch.why;
    if (!c.ok) {
      EXPECT_FALSE(ch.why.empty());
      continue;
    }
    EXPECT_EQ(ch.rotated, c.rotated);
    EXPECT_EQ(ch.read, c.read);
    EXPECT_EQ(ch.erasures, c.erasures);
    EXPECT_EQ(ch.wanted, c.wanted);
    EXPECT_EQ(ch.decode(), !c.wanted.empty());
  }
}

}  // namespace
