// The buffer list arithmetic of the one-sided chunk roads: what is refused
// before anything is posted, how batches take whole entries, and the
// scatter list of a batch.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "handlers/chunk/gds_list.h"

namespace {

// Entries of the given sizes laid out one after another from `base`.
GdsInfo List(uint64_t base, std::initializer_list<uint64_t> sizes) {
  GdsInfo g;
  uint64_t at = 0;
  for (uint64_t n : sizes) {
    g.gds_first[g.dma_count] = base;
    g.gds_third[g.dma_count] = at;
    g.gds_second[g.dma_count] = at + n;
    at += n;
    ++g.dma_count;
  }
  g.key = 0x77;
  return g;
}

}  // namespace

TEST(GdsList, FaultsBatchesAndScatter) {
  const GdsInfo g = List(0x100000, {4096, 4096, 8192});
  EXPECT_EQ(gds::ListFault(g), nullptr);
  struct Fault {
    const char* name;
    void (*tamper)(GdsInfo&);
  };
  for (Fault f : {Fault{"key wider than 32 bits", [](GdsInfo& x) { x.key = uint64_t{1} << 32; }},
                  Fault{"end below start", [](GdsInfo& x) { x.gds_second[1] = x.gds_third[1] - 1; }},
                  Fault{"too many entries", [](GdsInfo& x) { x.dma_count = GdsInfo::kMaxBuffers + 1; }},
                  Fault{"sizes past 63 bits", [](GdsInfo& x) {
                          x.gds_second[0] = UINT64_MAX;
                          x.gds_third[0] = 0;
                        }}}) {
    GdsInfo bad = g;
    f.tamper(bad);
    EXPECT_NE(gds::ListFault(bad), nullptr) << f.name;
  }

  struct Case {
    int64_t limit;
    uint64_t end;
    int64_t bytes;
  };
  for (Case c : {Case{16384, 3, 16384}, Case{16383, 2, 8192}, Case{8192, 2, 8192}, Case{4095, 0, 0}}) {
    gds::Batch bt = gds::FileBatch(g, 0, c.limit);
    EXPECT_EQ(bt.end, c.end) << c.limit;
    EXPECT_EQ(bt.bytes, c.bytes) << c.limit;
  }
  // From memory the last entry may be filled in part, never past the data.
  gds::Batch m = gds::MemoryBatch(g, 0, 16384, 5000);
  EXPECT_EQ(m.end, 2u);
  EXPECT_EQ(m.bytes, 5000);
  EXPECT_EQ(gds::MemoryBatch(g, 2, 4096, 8192).bytes, 0);
  EXPECT_EQ(gds::Largest(g), 8192u);

  gds::Scatter sg;
  char local[1];
  gds::BuildScatter(g, 0, 3, 10000, local, sg);
  ASSERT_EQ(sg.count, 3u);
  EXPECT_EQ((std::vector<uint64_t>(sg.lens, sg.lens + 3)), (std::vector<uint64_t>{4096, 4096, 10000 - 8192}));
  EXPECT_EQ(sg.local[1], reinterpret_cast<uint64_t>(local) + 4096);
  EXPECT_EQ(sg.remote[2], 0x100000u + 8192);
  // Empty entries are left out of the list.
  const GdsInfo holes = List(0x1000, {0, 10, 0, 5});
  gds::BuildScatter(holes, 0, 4, 15, local, sg);
  EXPECT_EQ(sg.count, 2u);

  // A stream that fills the list across calls splits entries where a call
  // ends.
  gds::Cursor at;
  ASSERT_TRUE(gds::SpanScatter(g, at, 6000, local, sg));
  EXPECT_EQ((std::vector<uint64_t>(sg.lens, sg.lens + sg.count)), (std::vector<uint64_t>{4096, 1904}));
  EXPECT_EQ(at.entry, 1u);
  EXPECT_EQ(at.within, 1904u);
  ASSERT_TRUE(gds::SpanScatter(g, at, 2192 + 8192, local, sg));
  EXPECT_EQ(sg.remote[0], 0x100000u + 4096 + 1904);
  EXPECT_EQ(sg.count, 2u);
  EXPECT_FALSE(gds::SpanScatter(g, at, 1, local, sg));
}
