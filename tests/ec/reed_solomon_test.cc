// The codec against an independent reference: parity bytes worked out by
// hand over GF(2^8) (polynomial 0x11d, Cauchy rows 1/(i xor j)), a direct
// ISA-L encode with its own tables, and the rebuild of every erasure
// pattern up to m for the two layouts the daemon runs.
#include "ec/reed_solomon.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <new>
#include <random>
#include <vector>

#include "support/log_capture.h"
#include "support/test_seed.h"

namespace {

using Block = std::vector<uint8_t>;

struct Stripe {
  Stripe(uint32_t k, uint32_t m, size_t len) : k(k), m(m), blocks(k + m, Block(len, 0)) {}
  uint32_t k, m;
  std::vector<Block> blocks;
  std::vector<uint8_t*> Ptrs() {
    std::vector<uint8_t*> p;
    for (auto& b : blocks) p.push_back(b.data());
    return p;
  }
  void Fill(std::mt19937& rng) {
    for (uint32_t c = 0; c < k; ++c)
      for (auto& x : blocks[c]) x = static_cast<uint8_t>(rng());
  }
  void Encode(ReedSolomon& rs, int len, int offset = 0) {
    auto p = Ptrs();
    rs.Encode(p.data(), p.data() + k, len, offset);
  }
};

// Parity straight from ISA-L, with tables made here.
std::vector<Block> DirectEncode(uint32_t k, uint32_t m, const std::vector<Block>& data) {
  std::vector<uint8_t> matrix((k + m) * k), tables(32 * k * m);
  gf_gen_cauchy1_matrix(matrix.data(), static_cast<int>(k + m), static_cast<int>(k));
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), matrix.data() + k * k, tables.data());
  std::vector<Block> parity(m, Block(data[0].size()));
  std::vector<uint8_t*> d, p;
  for (uint32_t i = 0; i < k; ++i) d.push_back(const_cast<uint8_t*>(data[i].data()));
  for (auto& b : parity) p.push_back(b.data());
  ec_encode_data(static_cast<int>(data[0].size()), static_cast<int>(k), static_cast<int>(m), tables.data(),
                 d.data(), p.data());
  return parity;
}

// Every subset of {0..n-1} with 1..max members.
std::vector<std::vector<uint8_t>> Patterns(uint32_t n, uint32_t max) {
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t mask = 1; mask < (1u << n); ++mask) {
    if (static_cast<uint32_t>(__builtin_popcount(mask)) > max) continue;
    std::vector<uint8_t> cols;
    for (uint32_t c = 0; c < n; ++c)
      if (mask & (1u << c)) cols.push_back(static_cast<uint8_t>(c));
    out.push_back(cols);
  }
  return out;
}

}  // namespace

TEST(ReedSolomon, ParityMatchesHandComputedVectors) {
  const std::vector<Block> data = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
                                   {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80},
                                   {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88},
                                   {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  struct Case {
    uint32_t k, m;
    std::vector<Block> parity;
  } cases[] = {
      {4,
       2,
       {{0x41, 0x2f, 0x2e, 0xf3, 0x9f, 0xf1, 0xf0, 0x56}, {0x54, 0xf0, 0xb7, 0xa5, 0x8f, 0x2b, 0x6c, 0x0f}}},
      {2, 1, {{0x75, 0xea, 0x9f, 0xc9, 0xbc, 0x23, 0x56, 0x8f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << "+" << c.m);
    ReedSolomon rs(c.k, c.m);
    Stripe s(c.k, c.m, 8);
    for (uint32_t i = 0; i < c.k; ++i) s.blocks[i] = data[i];
    s.Encode(rs, 8);
    for (uint32_t j = 0; j < c.m; ++j) EXPECT_EQ(s.blocks[c.k + j], c.parity[j]) << "parity " << j;
  }
}

TEST(ReedSolomon, EncodeMatchesDirectIsalEncode) {
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  struct Case {
    uint32_t k, m;
    size_t len;
  } cases[] = {{4, 2, 4096}, {2, 1, 4096}, {4, 2, 1000}, {8, 3, 65536}, {1, 1, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << "+" << c.m << " len " << c.len);
    ReedSolomon rs(c.k, c.m);
    Stripe s(c.k, c.m, c.len);
    s.Fill(rng);
    s.Encode(rs, static_cast<int>(c.len));
    auto want = DirectEncode(c.k, c.m, s.blocks);
    for (uint32_t j = 0; j < c.m; ++j) EXPECT_TRUE(s.blocks[c.k + j] == want[j]) << "parity " << j;
  }
}

TEST(ReedSolomon, EncodeRangeAndEmptyLengths) {
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  ReedSolomon rs(4, 2);
  Stripe s(4, 2, 4096);
  s.Fill(rng);
  for (uint32_t j = 4; j < 6; ++j) std::fill(s.blocks[j].begin(), s.blocks[j].end(), 0xAB);

  // Zero or negative lengths write nothing.
  s.Encode(rs, 0);
  s.Encode(rs, -5);
  for (uint32_t j = 4; j < 6; ++j) EXPECT_EQ(std::count(s.blocks[j].begin(), s.blocks[j].end(), 0xAB), 4096);

  // With an offset, bytes before it stay as they were and the rest is the
  // parity of the same range.
  s.Encode(rs, 4096 - 100, 100);
  auto want = DirectEncode(4, 2, s.blocks);
  for (uint32_t j = 0; j < 2; ++j) {
    const Block& got = s.blocks[4 + j];
    EXPECT_EQ(std::count(got.begin(), got.begin() + 100, 0xAB), 100);
    EXPECT_TRUE(std::equal(got.begin() + 100, got.end(), want[j].begin() + 100));
  }
}

TEST(ReedSolomon, RecodeEqualsFullEncodeOfTheNewStripe) {
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  for (int column = 0; column < 4; ++column) {
    SCOPED_TRACE(testing::Message() << "column " << column);
    ReedSolomon rs(4, 2);
    Stripe s(4, 2, 2048);
    s.Fill(rng);
    s.Encode(rs, 2048);
    Block old = s.blocks[static_cast<size_t>(column)], fresh(2048);
    for (auto& x : fresh) x = static_cast<uint8_t>(rng());
    const Block old_copy = old;

    auto p = s.Ptrs();
    rs.Recode(old.data(), fresh.data(), p.data() + 4, column, 2048);
    s.blocks[static_cast<size_t>(column)] = fresh;
    auto want = DirectEncode(4, 2, s.blocks);
    EXPECT_TRUE(s.blocks[4] == want[0]);
    EXPECT_TRUE(s.blocks[5] == want[1]);
    for (size_t i = 0; i < old.size(); ++i) ASSERT_EQ(old[i], old_copy[i] ^ fresh[i]) << i;
  }
}

TEST(ReedSolomon, RecodeOutsideTheDataColumnsChangesNothing) {
  ReedSolomon rs(4, 2);
  Stripe s(4, 2, 64);
  for (auto& b : s.blocks) std::fill(b.begin(), b.end(), 0x5A);
  Block old(64, 1), fresh(64, 2);
  auto p = s.Ptrs();
  for (int column : {-1, 4, 5, 300}) rs.Recode(old.data(), fresh.data(), p.data() + 4, column, 64);
  rs.Recode(old.data(), fresh.data(), p.data() + 4, 0, 0);
  EXPECT_EQ(old, Block(64, 1));
  EXPECT_EQ(s.blocks[4], Block(64, 0x5A));
  EXPECT_EQ(s.blocks[5], Block(64, 0x5A));
}

TEST(ReedSolomon, DecodeEveryErasurePatternUpToM) {
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  struct Geometry {
    uint32_t k, m;
  } layouts[] = {{4, 2}, {2, 1}};
  for (const auto& g : layouts) {
    ReedSolomon rs(g.k, g.m);
    Stripe s(g.k, g.m, 1024);
    s.Fill(rng);
    s.Encode(rs, 1024);
    const auto good = s.blocks;
    for (const auto& pattern : Patterns(g.k + g.m, g.m)) {
      std::string name;
      for (auto c : pattern) name += std::to_string(c) + " ";
      SCOPED_TRACE(testing::Message() << g.k << "+" << g.m << " erased " << name);
      s.blocks = good;
      for (auto c : pattern) std::fill(s.blocks[c].begin(), s.blocks[c].end(), 0xEE);
      std::vector<uint8_t> erased = pattern, wanted = pattern;
      // Reversed, so that the sort in place is exercised too.
      std::reverse(erased.begin(), erased.end());
      std::reverse(wanted.begin(), wanted.end());
      auto p = s.Ptrs();
      ASSERT_TRUE(rs.DecodePartial(p.data(), erased, wanted, 1024));
      EXPECT_EQ(erased, pattern);
      EXPECT_EQ(wanted, pattern);
      for (uint32_t c = 0; c < g.k + g.m; ++c) EXPECT_TRUE(s.blocks[c] == good[c]) << "column " << c;
    }
  }
}

TEST(ReedSolomon, DecodeRebuildsOnlyWhatIsWanted) {
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  ReedSolomon rs(4, 2);
  Stripe s(4, 2, 512);
  s.Fill(rng);
  s.Encode(rs, 512);
  const auto good = s.blocks;
  // Columns 1 and 4 lost, only 4 wanted: column 1 stays as it was (garbage).
  std::fill(s.blocks[1].begin(), s.blocks[1].end(), 0xEE);
  std::fill(s.blocks[4].begin(), s.blocks[4].end(), 0xEE);
  std::vector<uint8_t> erased = {1, 4}, wanted = {4};
  auto p = s.Ptrs();
  ASSERT_TRUE(rs.DecodePartial(p.data(), erased, wanted, 512));
  EXPECT_TRUE(s.blocks[4] == good[4]);
  EXPECT_EQ(s.blocks[1], Block(512, 0xEE));

  // A data column wanted but not erased is recomputed and equals itself.
  s.blocks = good;
  erased = {5};
  wanted = {2};
  p = s.Ptrs();
  ASSERT_TRUE(rs.DecodePartial(p.data(), erased, wanted, 512));
  EXPECT_TRUE(s.blocks[2] == good[2]);
}

TEST(ReedSolomon, DecodeRefusalsLeaveDestinationsUntouched) {
  struct Case {
    const char* name;
    std::vector<uint8_t> erased, wanted;
    const char* log;  // the INFO line, or null when none is due
  } cases[] = {
      {"three erased, m = 2", {5, 0, 2}, {0, 2, 5}, "Failed to decode frag_errs=0,2,5 parity_count=2"},
      // More rows than the decode matrix holds.
      {"three wanted", {0}, {0, 1, 2}, "Failed to decode frag_errs=0 parity_count=2"},
      {"column beyond the stripe", {0}, {6}, "Failed to decode"},
      {"column 255", {0}, {255}, "Failed to decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogInfo);
    ReedSolomon rs(4, 2);
    Stripe s(4, 2, 64);
    for (auto& b : s.blocks) std::fill(b.begin(), b.end(), 0x33);
    std::vector<uint8_t> erased = c.erased, wanted = c.wanted;
    auto p = s.Ptrs();
    EXPECT_FALSE(rs.DecodePartial(p.data(), erased, wanted, 64));
    for (auto& b : s.blocks) EXPECT_EQ(b, Block(64, 0x33));
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
}

TEST(ReedSolomon, ConstructionRefusesEmptyOrOversizedStripes) {
  struct Case {
    uint32_t k, m;
  } bad[] = {{0, 2}, {4, 0}, {0, 0}, {200, 57}};
  for (const auto& c : bad) EXPECT_THROW(ReedSolomon(c.k, c.m), std::bad_array_new_length) << c.k << "+" << c.m;
  ReedSolomon widest(200, 56);
  EXPECT_EQ(widest.k(), 200u);
  EXPECT_EQ(widest.m(), 56u);
}
