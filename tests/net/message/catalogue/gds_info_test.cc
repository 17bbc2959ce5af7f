#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/message/catalogue/gds_info.h"
#include "net/message/hex.h"
#include "support/log_capture.h"

namespace {

std::string EncodeGds(const GdsInfo& g, bool* failed) {
  Encoder m;
  m % g;
  std::string buf(m.length(), '\0');
  Encoder e(buf.data(), static_cast<uint32_t>(buf.size()));
  e % g;
  *failed = e.Failed();
  return buf;
}

}  // namespace

TEST(GdsInfo, Fixture) {
  auto g = std::make_unique<GdsInfo>();
  g->dma_count = 1;
  g->tag = 0xffffffff;
  g->key = 2;
  g->gds_first[0] = 3;
  g->gds_second[0] = 10;
  g->gds_third[0] = 4;
  const char* hex =
      "01 00 00 00 00 00 00 00 ff ff ff ff 02 00 00 00 00 00 00 00"
      " 03 00 00 00 00 00 00 00 0a 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00";
  bool failed = true;
  EXPECT_EQ(ToHex(EncodeGds(*g, &failed)), hex);
  EXPECT_FALSE(failed);
  std::string wire = FromHex(hex);
  auto back = std::make_unique<GdsInfo>();
  Decoder d(wire.data(), static_cast<uint32_t>(wire.size()));
  d % *back;
  EXPECT_TRUE(d.Ok());
  EXPECT_EQ(back->dma_count, 1u);
  EXPECT_EQ(back->tag, 0xffffffffu);
  EXPECT_EQ(back->total_size(), 6u);
  // One byte short fails.
  auto cut = std::make_unique<GdsInfo>();
  Decoder dc(wire.data(), static_cast<uint32_t>(wire.size() - 1));
  dc % *cut;
  EXPECT_FALSE(dc.Ok());
}

TEST(GdsInfo, CountLimits) {
  auto g = std::make_unique<GdsInfo>();
  bool failed = true;
  EXPECT_EQ(EncodeGds(*g, &failed).size(), 20u);
  EXPECT_FALSE(failed);
  g->dma_count = 257;
  std::string full = EncodeGds(*g, &failed);
  EXPECT_EQ(full.size(), 20u + 24 * 257);
  EXPECT_FALSE(failed);
  auto back = std::make_unique<GdsInfo>();
  Decoder d(full.data(), static_cast<uint32_t>(full.size()));
  d % *back;
  EXPECT_TRUE(d.Ok());
  EXPECT_EQ(back->dma_count, 257u);
}

// A descriptor with more buffers than the daemon can post used to decode as
// success with no entries; it must fail so the request is refused.
TEST(GdsInfo, TooManyBuffersFailsTheDecode) {
  std::string wire = FromHex("02 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");  // 258
  wire += std::string(24 * 258, '\0');
  LogCapture cap;
  auto g = std::make_unique<GdsInfo>();
  Decoder d(wire.data(), static_cast<uint32_t>(wire.size()));
  d % *g;
  EXPECT_FALSE(d.Ok());
  EXPECT_TRUE(cap.Contains("Received a request for=258 buffers, maximum is=257"));
  EXPECT_LE(g->total_size(), 0u);  // bounded: no entry beyond the arrays is read

  auto big = std::make_unique<GdsInfo>();
  big->dma_count = 258;
  bool failed = false;
  EncodeGds(*big, &failed);
  EXPECT_TRUE(failed);
}

TEST(GdsInfo, SecondBelowThirdWraps) {
  auto g = std::make_unique<GdsInfo>();
  g->dma_count = 1;
  g->gds_second[0] = 1;
  g->gds_third[0] = 2;
  EXPECT_EQ(g->total_size(), UINT64_MAX);
}
