// The zero-copy block map: how blocks are cut into cells, that every placed
// cell holds exactly the bytes of its stripe, column and in-block range,
// the refusals of ranges and sizes the map cannot describe, and the errors
// of its accessors.
#include "ec/ec_block_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_seed.h"

namespace {

// Receive buffers of z bytes holding `data` in order.
struct Received {
  Received(const std::vector<uint8_t>& data, int64_t z) {
    for (size_t at = 0; at < data.size(); at += static_cast<size_t>(z)) {
      const size_t n = std::min(data.size() - at, static_cast<size_t>(z));
      bufs.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    for (auto& b : bufs) iovs.push_back(iovec{b.data(), b.size()});
  }
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<iovec> iovs;
};

std::string Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::string& e) {
    return e;
  }
  return "(nothing thrown)";
}

}  // namespace

TEST(ECBlockMap, CellsFollowTheReceiveBuffersOfTheFirstBlock) {
  struct Case {
    uint16_t k;
    int64_t bs, z, off, len;
    std::vector<int64_t> cells;
    int rows;
    int64_t head, tail;
  } cases[] = {
      {2, 65536, 32768, 0, 200000, {32768, 32768}, 4, 0, 68928},
      {2, 65536, 32768, 10000, 200000, {10000, 32768, 22768}, 6, 121072, 78928},
      {2, 65536, 32768, 40000, 200000, {7232, 32768, 25536}, 6, 91072, 108928},
      {4, 4096, 32768, 0, 65536, {4096}, 4, 0, 0},
      {4, 4096, 32768, 1000, 40000, {1000, 3096}, 6, 15384, 8232},
      {4, 4096, 1024, 1000, 40000, {1000, 1024, 1024, 1024, 24}, 15, 15384, 8232},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << " bs " << c.bs << " z " << c.z << " off " << c.off);
    ECBlockMap map(c.off, c.len, c.z, c.k, 2, c.bs);
    std::vector<int64_t> cells;
    for (int i = 0; i < map.cells_per_block(); ++i) cells.push_back(map.encode_len(i));
    EXPECT_EQ(cells, c.cells);
    EXPECT_EQ(map.row(), c.rows);
    EXPECT_EQ(map.col(), c.k + 2);
    EXPECT_EQ(map.head_len(), c.head);
    EXPECT_EQ(map.tail_len(), c.tail);
    EXPECT_EQ(map.parity_len(), c.rows / map.cells_per_block() * c.bs * 2);
  }
}

TEST(ECBlockMap, ReceivedDataLandsInItsCells) {
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  struct Case {
    uint16_t k;
    int64_t bs, z, off, len, encode_len;
  } cases[] = {
      {2, 65536, 32768, 0, 200000, 131072},
      {2, 65536, 32768, 10000, 200000, 131072},
      {4, 4096, 32768, 1000, 40000, 12288},
      {4, 4096, 1024, 1000, 40000, 12288},
      {4, 4096, 8192, 16384 * 3 + 5, 16384 * 2, 12288},
      {3, 8192, 8192, 0, 24576 * 2, 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << " bs " << c.bs << " z " << c.z << " off " << c.off);
    ASSERT_TRUE(ECBlockMap::CanMap(c.off, c.len, c.z, c.k, c.bs));
    std::vector<uint8_t> data(static_cast<size_t>(c.len));
    for (auto& x : data) x = static_cast<uint8_t>(rng());
    Received rx(data, c.z);
    ECBlockMap map(c.off, c.len, c.z, c.k, 2, c.bs);
    EXPECT_EQ(map.MapZcopyBlocksToECBlocks(rx.iovs), c.encode_len);

    const int64_t first_stripe = c.off / map.stripe_size();
    int64_t placed = 0;
    for (int r = 0; r < map.row(); ++r) {
      const int cell = r % map.cells_per_block();
      int64_t in_block = 0;
      for (int i = 0; i < cell; ++i) in_block += map.encode_len(i);
      for (int col = 0; col < c.k; ++col) {
        const uint8_t* addr = map.GetBlockAddr(r, col);
        if (addr == nullptr) continue;
        const auto& got = map.GetCell(r, col);
        EXPECT_TRUE(got.valid);
        const int64_t chunk =
            (first_stripe + r / map.cells_per_block()) * map.stripe_size() + col * c.bs + in_block;
        const int64_t at = chunk - c.off;
        ASSERT_GE(at, 0) << "row " << r << " col " << col;
        ASSERT_LE(at + got.len, c.len) << "row " << r << " col " << col;
        EXPECT_EQ(0, std::memcmp(addr, data.data() + at, static_cast<size_t>(got.len)))
            << "row " << r << " col " << col;
        placed += got.len;
      }
    }
    EXPECT_EQ(placed, c.len);
  }
}

TEST(ECBlockMap, ParityAndOldDataPlacement) {
  // k 2, bs 65536, off 10000: three cells per block, two stripes.
  ECBlockMap map(10000, 200000, 32768, 2, 2, 65536);
  std::vector<uint8_t> parity(static_cast<size_t>(map.parity_len()));
  EXPECT_EQ(Thrown([&] { map.MapParityBlocksToEcBlocks(parity.data(), map.parity_len() - 1); }),
            "Map parity blocks to ec blocks exception");
  map.MapParityBlocksToEcBlocks(parity.data(), map.parity_len());
  // Stripe after stripe, one whole block per parity column.
  int64_t used = 0;
  for (int s = 0; s < 2; ++s) {
    for (int col = 2; col < 4; ++col) {
      for (int r = s * 3; r < s * 3 + 3; ++r) {
        EXPECT_EQ(map.GetBlockAddr(r, col), parity.data() + used) << r << "," << col;
        EXPECT_TRUE(map.GetCell(r, col).valid);
        used += map.GetCell(r, col).len;
      }
    }
  }
  EXPECT_EQ(used, map.parity_len());

  // The head's old bytes (column 0 before the write): a cell that is not
  // sent, and never longer than the buffer it points into.
  std::vector<uint8_t> old(10000, 0x11);
  map.MapBlocksToECBlocks(0, old.data(), 10000, 10000, false);
  EXPECT_EQ(map.GetBlockAddr(0, 0), old.data());
  EXPECT_EQ(map.GetCell(0, 0).len, 10000);
  EXPECT_FALSE(map.GetCell(0, 0).valid);
  EXPECT_EQ(map.GetBlockAddr(1, 0), nullptr);
  EXPECT_EQ(Thrown([&] { map.MapBlocksToECBlocks(0, old.data(), 10000, 0, false); }),
            "Map blocks to ec blocks exception");
}

TEST(ECBlockMap, RefusedRangesAndSizes) {
  struct Case {
    const char* name;
    int64_t off, len, z;
    uint16_t k;
    int64_t bs;
    std::string thrown;
  } cases[] = {
      {"inside one stripe", 100, 1000, 4096, 4, 4096, "In one stripe is unsupported"},
      {"aligned start inside one stripe", 16384, 100, 4096, 4, 4096, "In one stripe is unsupported"},
      {"buffer size neither divides nor is a multiple", 0, 65536, 6000, 4, 4096, "Unexpected encode_len=1904"},
      {"block size 0", 0, 65536, 4096, 4, 0, "Invalid ec block map"},
      {"buffer size 0", 0, 65536, 0, 4, 4096, "Invalid ec block map"},
      {"empty loop", 0, 0, 4096, 4, 4096, "Invalid ec block map"},
      {"negative offset", -1, 65536, 4096, 4, 4096, "Invalid ec block map"},
      {"range past the end of numbers", INT64_MAX - 10, 65536, 4096, 4, 4096, "Invalid ec block map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogErr);
    EXPECT_EQ(Thrown([&] { ECBlockMap(c.off, c.len, c.z, c.k, 2, c.bs); }), c.thrown);
    if (c.thrown == "In one stripe is unsupported") {
      EXPECT_TRUE(log.Contains("In one stripe is unsupported")) << log.Text();
    }
    EXPECT_FALSE(ECBlockMap::CanMap(c.off, c.len, c.z, c.k, c.bs));
  }

  // A buffer size that does not divide the block: later blocks' cells would
  // straddle receive buffers, so the chooser refuses it and the map throws
  // rather than point a cell across a buffer's end.
  EXPECT_FALSE(ECBlockMap::CanMap(0, 65536, 1000, 4, 4096));
  std::vector<uint8_t> data(65536);
  Received rx(data, 1000);
  ECBlockMap map(0, 65536, 1000, 4, 2, 4096);
  EXPECT_EQ(Thrown([&] { map.MapZcopyBlocksToECBlocks(rx.iovs); }),
            "Map zero copy blocks to ec blocks exception");

  // Fewer received buffers than the loop claims.
  ECBlockMap short_map(0, 65536, 4096, 4, 2, 4096);
  rx.iovs.resize(3);
  EXPECT_EQ(Thrown([&] { short_map.MapZcopyBlocksToECBlocks(rx.iovs); }),
            "Map zero copy blocks to ec blocks exception");
}

TEST(ECBlockMap, AccessorErrors) {
  ECBlockMap map(0, 65536, 4096, 2, 2, 4096);  // 8 stripes of one cell, 4 columns
  ASSERT_EQ(map.row(), 8);
  EXPECT_EQ(Thrown([&] { map.GetBlockAddr(5, 7); }), "Invalid row 5 column 7");
  EXPECT_EQ(Thrown([&] { map.GetBlockAddr(8, 0); }), "Invalid row 8 column 0");
  EXPECT_EQ(Thrown([&] { map.SetParityLen(8, 10); }), "Invalid pos_row 8");
  EXPECT_EQ(Thrown([&] { map.SetParityLen(-1, 10); }), "Invalid pos_row -1");

  std::vector<uint8_t> parity(static_cast<size_t>(map.parity_len()));
  map.MapParityBlocksToEcBlocks(parity.data(), map.parity_len());
  EXPECT_EQ(Thrown([&] { map.SetParityLen(0, 4097); }), "Invalid parity len 4097");
  map.SetParityLen(1, 100);
  EXPECT_EQ(map.GetCell(1, 2).len, 100);
  EXPECT_EQ(map.GetCell(1, 3).len, 100);
  map.SetParityLen(1, 0);
  EXPECT_EQ(map.GetCell(1, 2).len, 0);
  EXPECT_FALSE(map.GetCell(1, 3).valid);
}

TEST(ECBlockMap, ZcopyCapacity) {
  struct Case {
    uint64_t count;
    int64_t z, bs;
    bool master;
    int64_t want;
  } cases[] = {
      {40, 32768, 4096, true, 38 * 32768}, {40, 32768, 4096, false, 38 * 4096},
      {40, 4096, 65536, false, 38 * 4096}, {3, 32768, 4096, true, 32768},
      {2, 32768, 4096, true, 0},           {1, 32768, 4096, true, 0},  // no wrap below two buffers
      {0, 32768, 4096, false, 0},          {40, 0, 4096, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ECBlockMap::ZcopyCapacity(c.count, c.z, c.bs, c.master), c.want) << c.count << " x " << c.z;
  }
  // With 40 buffers of 32768 the master maps 1245184 bytes; one more does
  // not fit and the write is received the copying way.
  EXPECT_EQ(ECBlockMap::ZcopyCapacity(40, 32768, 65536, true), 1245184);
}
