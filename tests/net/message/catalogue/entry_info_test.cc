#include "net/message/catalogue/entry_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<char> EncodeEntry(const EntryInfo& e) {
  Encoder measure;
  measure % e;
  std::vector<char> buf(measure.length());
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  enc % e;
  EXPECT_FALSE(enc.Failed());
  return buf;
}

TEST(EntryInfo, WireLengths) {
  struct Case {
    const char* name;
    std::string id_a, id_b, text_c;
    size_t length;
  };
  const Case cases[] = {
      // 4 + 4, three 8-byte empty string fields, 4, two reserved bytes.
      {"AllEmpty", "", "", "", 38},
      // Length 3, three bytes, NUL: exactly 8, no padding.
      {"ThreeLettersFillTheField", "abc", "", "", 38},
      {"FourLettersPadToTwelve", "abcd", "", "", 42},
      {"TwentySixCharacterIds", std::string(26, 'x'), std::string(26, 'y'), "", 38 + 24 + 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryInfo e;
    e.id_a = c.id_a;
    e.id_b = c.id_b;
    e.text_c = c.text_c;
    EXPECT_EQ(EncodeEntry(e).size(), c.length);
  }
}

TEST(EntryInfo, FieldOrderAndRoundTrip) {
  EntryInfo e;
  e.int_c = -7;
  e.id_a = "abc";
  e.id_b = "0-5F2A-1";
  e.text_c = "t";
  e.int_a = 0x01020304;
  e.int_b = -2;
  std::vector<char> buf = EncodeEntry(e);
  ASSERT_EQ(buf.size(), 4u + 4 + 8 + 16 + 8 + 4 + 2);
  EXPECT_EQ(std::string(buf.data(), 4), std::string("\x04\x03\x02\x01", 4));  // int_a first
  EXPECT_EQ(std::string(buf.data() + 8, 8), std::string("\x03\0\0\0abc\0", 8));
  EXPECT_EQ(std::string(buf.data() + buf.size() - 2, 2), std::string("\0\0", 2));

  EntryInfo d;
  Decoder dec(buf.data(), static_cast<uint32_t>(buf.size()));
  dec % d;
  ASSERT_TRUE(dec.Ok());
  EXPECT_EQ(d.int_c, -7);
  EXPECT_EQ(d.id_a, "abc");
  EXPECT_EQ(d.id_b, "0-5F2A-1");
  EXPECT_EQ(d.text_c, "t");
  EXPECT_EQ(d.int_a, 0x01020304);
  EXPECT_EQ(d.int_b, -2);
}

// The record has no length of its own, so every cut short of the reserved
// bytes must fail the decoder rather than give a partial entry.
TEST(EntryInfo, EveryTruncationFails) {
  EntryInfo e;
  e.id_a = "abc";
  e.id_b = "defgh";
  std::vector<char> buf = EncodeEntry(e);
  for (size_t cut = 1; cut < buf.size(); cut++) {
    EntryInfo d;
    Decoder dec(buf.data(), static_cast<uint32_t>(cut));
    dec % d;
    EXPECT_TRUE(dec.Failed()) << "cut=" << cut;
  }
}

TEST(EntryInfo, FilledFromAMountsAnswer) {
  IoctlEntryInfo from;
  from.lead = 3;
  from.first_id = "root";
  from.second_id = "1-2-3";
  from.tail[0] = 0xffffffffu;
  from.tail[1] = 9;
  EntryInfo to;
  to.text_c = "stale";
  FillEntryInfo(from, to);
  EXPECT_EQ(to.int_c, 3);
  EXPECT_EQ(to.id_a, "root");
  EXPECT_EQ(to.id_b, "1-2-3");
  EXPECT_EQ(to.text_c, "");
  EXPECT_EQ(to.int_a, -1);
  EXPECT_EQ(to.int_b, 9);
}

}  // namespace
