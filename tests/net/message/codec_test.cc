#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/bit_store.h"
#include "net/message/enc_dec.h"
#include "net/message/hex.h"

namespace {

// Encodes with a real pass into a large buffer and checks that a measuring
// pass agrees on the length.
template <class Fn>
std::string Encode(Fn&& fn) {
  Encoder measure;
  fn(measure);
  std::string buf(4096, '\xee');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  fn(enc);
  EXPECT_FALSE(enc.Failed());
  EXPECT_EQ(measure.length(), enc.length());
  buf.resize(enc.length());
  return buf;
}

Decoder Dec(const std::string& s) { return Decoder(s.data(), static_cast<uint32_t>(s.size())); }

// A padded record in the style of the catalogue: mixed fields, a string of
// alignment 4, a sized set, a counted map, padding to 8.
struct Rec {
  uint16_t a = 0;
  std::string name;
  std::set<uint16_t> osds;
  std::map<uint32_t, std::vector<uint64_t>> sizes;
  bool flag = false;
  int64_t neg = 0;

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    PadFieldTo pad(c, 8);
    c % obj->a % encdec::Str(obj->name, 4) % obj->osds % obj->sizes % obj->flag % obj->neg;
  }
  bool operator==(const Rec&) const = default;
};

Rec SampleRec() {
  Rec r;
  r.a = 0x1234;
  r.name = "ab";
  r.osds = {3, 1};
  r.sizes = {{7, {1, 2}}, {2, {}}};
  r.flag = true;
  r.neg = -2;
  return r;
}

}  // namespace

TEST(Codec, IntegersAreLittleEndianWithoutAlignment) {
  auto bytes = Encode(
      [](auto& e) { e % uint8_t{1} % uint16_t{0x0203} % int32_t{-1} % uint64_t{0x0102030405060708} % true; });
  EXPECT_EQ(ToHex(bytes), "01 03 02 ff ff ff ff 08 07 06 05 04 03 02 01 01");
  Decoder d = Dec(bytes);
  uint8_t a = 0;
  uint16_t b = 0;
  int32_t c = 0;
  uint64_t x = 0;
  bool f = false;
  d % a % b % c % x % f;
  EXPECT_TRUE(d.Ok());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, -1);
  EXPECT_EQ(x, 0x0102030405060708u);
  EXPECT_TRUE(f);
}

TEST(Codec, StringFieldFixtures) {
  struct Case {
    std::string text;
    uint32_t align;
    const char* hex;
  } cases[] = {
      {"", 4, "00 00 00 00 00 00 00 00"},    {"", 1, "00 00 00 00 00"},
      {"abc", 4, "03 00 00 00 61 62 63 00"}, {"ab", 4, "02 00 00 00 61 62 00 00"},
      {"ab", 1, "02 00 00 00 61 62 00"},     {std::string("a\0b", 3), 1, "03 00 00 00 61 00 62 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(ToHex(Encode([&](auto& e) { e % encdec::Str(c.text, c.align); })), c.hex);
    std::string wire = FromHex(c.hex);
    std::string owned = "junk";
    Decoder d = Dec(wire);
    d % encdec::Str(owned, c.align);
    EXPECT_TRUE(d.Ok());
    EXPECT_EQ(owned, c.text);
    EXPECT_EQ(d.position(), wire.size());
    const char* view = nullptr;
    uint32_t len = 0;
    Decoder v = Dec(wire);
    v % encdec::RawStringDec(&view, &len, c.align);
    EXPECT_TRUE(v.Ok());
    EXPECT_EQ(std::string(view, len), c.text);
    EXPECT_EQ(view[len], '\0');
  }
}

TEST(Codec, MalformedStringFieldsFailAndLeaveEmpty) {
  const char* bad[] = {
      "03 00 00 00 61 62 63 01",  // terminator not 0
      "03 00 00 00 61 62 63",  // terminator missing
      "ff ff ff ff 61",  // length far beyond the payload
      "02 00 00 00 61 62 00",  // padding to 4 missing
      "02 00 00",  // length cut short
  };
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    std::string wire = FromHex(hex);
    std::string owned = "junk";
    Decoder d = Dec(wire);
    d % encdec::Str(owned, 4);
    EXPECT_FALSE(d.Ok());
    EXPECT_EQ(owned, "");
  }
}

TEST(Codec, SizedCollectionFixtures) {
  EXPECT_EQ(ToHex(Encode([](auto& e) { e % std::vector<uint16_t>{}; })), "08 00 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(Encode([](auto& e) { e % std::list<uint32_t>{5}; })), "0c 00 00 00 01 00 00 00 05 00 00 00");

  struct Case {
    const char* hex;
    bool ok;
    size_t elems;
  } cases[] = {
      {"08 00 00 00 00 00 00 00", true, 0},
      {"08 00 00 00 01 00 00 00", false, 0},  // count says 1, no element
      {"0a 00 00 00 01 00 00 00 05 00", true, 1},
      {"0c 00 00 00 01 00 00 00 05 00 00 00", false, 1},  // size 2 bytes larger than the element
      {"0a 00 00 00 02 00 00 00 05 00", false, 1},  // second element cut short
      {"0a 00 00 00 ff ff ff ff 05 00", false, 0},  // hostile count
      {"0a 00 00 00", false, 0},  // count missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string wire = FromHex(c.hex);
    std::vector<uint16_t> v{9, 9, 9};
    Decoder d = Dec(wire);
    d % v;
    EXPECT_EQ(d.Ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v.size(), c.elems);
    }
  }
}

TEST(Codec, SetKeepsOneCopyOfADuplicate) {
  std::string wire = FromHex("0e 00 00 00 03 00 00 00 02 00 01 00 02 00");
  std::set<uint16_t> s;
  Decoder d = Dec(wire);
  d % s;
  EXPECT_TRUE(d.Ok());
  EXPECT_EQ(s, (std::set<uint16_t>{1, 2}));
}

TEST(Codec, StringCollectionFixtures) {
  std::vector<std::string> two{"a", "bc"};
  EXPECT_EQ(ToHex(Encode([&](auto& e) { e % two; })), "0d 00 00 00 02 00 00 00 61 00 62 63 00");
  struct Case {
    const char* hex;
    bool ok;
  } cases[] = {
      {"0d 00 00 00 02 00 00 00 61 00 62 63 00", true},
      {"0d 00 00 00 01 00 00 00 61 00 62 63 00", false},  // area left over
      {"0d 00 00 00 03 00 00 00 61 00 62 63 00", false},  // runs out of strings
      {"0d 00 00 00 02 00 00 00 61 00 62 63 01", false},  // area not ending in 0
      {"0d 00 00 00 02 00 00 00 61 00 62", false},  // area past the payload
      {"08 00 00 00 00 00 00 00", true},
      {"08 00 00 00 01 00 00 00", false},
      {"04 00 00 00 00 00 00 00 00", false},  // size below 8
      {"09 00 00 00 00 00 00 00 00", false},  // count 0, area not empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string wire = FromHex(c.hex);
    std::list<std::string> out;
    Decoder d = Dec(wire);
    d % out;
    EXPECT_EQ(d.Ok(), c.ok);
    if (c.ok && out.size() == 2) {
      EXPECT_EQ(out, (std::list<std::string>{"a", "bc"}));
    }
  }
}

TEST(Codec, MapRepeatedKeyKeepsLastValue) {
  // count 2: {1: 10}, {1: 20}
  std::string wire = FromHex("02 00 00 00 01 00 00 00 0a 00 00 00 01 00 00 00 14 00 00 00");
  std::map<uint32_t, uint32_t> m;
  Decoder d = Dec(wire);
  d % m;
  EXPECT_TRUE(d.Ok());
  EXPECT_EQ(m, (std::map<uint32_t, uint32_t>{{1, 20}}));

  // Nested: {1: {set 5}}, {1: {set 6}}: the inner set is replaced, not merged.
  std::string nested = FromHex(
      "02 00 00 00 01 00 00 00 0a 00 00 00 01 00 00 00 05 00"
      " 01 00 00 00 0a 00 00 00 01 00 00 00 06 00");
  std::map<uint32_t, std::set<uint16_t>> ms;
  Decoder dn = Dec(nested);
  dn % ms;
  EXPECT_TRUE(dn.Ok());
  EXPECT_EQ(ms[1], (std::set<uint16_t>{6}));
}

TEST(Codec, PaddedRecordFixtureRoundTrips) {
  const char* hex =
      "34 12"  // a
      " 02 00 00 00 61 62 00 00"  // name, alignment 4
      " 0c 00 00 00 02 00 00 00 01 00 03 00"  // sized set
      " 02 00 00 00"  // map count
      " 02 00 00 00 08 00 00 00 00 00 00 00"  // 2 -> []
      " 07 00 00 00 18 00 00 00 02 00 00 00"  // 7 -> [1, 2]
      " 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"
      " 01"  // flag
      " fe ff ff ff ff ff ff ff"  // neg
      " 00 00 00 00 00";  // padding to 8
  Rec r = SampleRec();
  EXPECT_EQ(ToHex(Encode([&](auto& e) { e % r; })), hex);
  std::string wire = FromHex(hex);
  ASSERT_EQ(wire.size(), 80u);
  Rec back;
  Decoder d = Dec(wire);
  d % back;
  EXPECT_TRUE(d.Ok());
  EXPECT_EQ(back, r);
}

TEST(Codec, EveryTruncationOfARecordFailsCleanly) {
  Rec r = SampleRec();
  std::string wire = Encode([&](auto& e) { e % r; });
  for (size_t n = 0; n < wire.size(); ++n) {
    // A separate allocation of exactly n bytes, so ASan sees any over-read.
    std::unique_ptr<char[]> cut(new char[n ? n : 1]);
    std::memcpy(cut.get(), wire.data(), n);
    Rec back;
    Decoder d(cut.get(), static_cast<uint32_t>(n));
    d % back;
    EXPECT_FALSE(d.Ok()) << "length " << n;
  }
  // Trailing bytes after the last field are accepted.
  std::string longer = wire + "xyz";
  Rec back;
  Decoder d = Dec(longer);
  d % back;
  EXPECT_TRUE(d.Ok());
}

TEST(Codec, EncoderOneByteShortFailsAndNeverWritesPastTheBuffer) {
  Rec r = SampleRec();
  std::string full = Encode([&](auto& e) { e % r; });
  std::string buf(full.size() + 8, '\x5a');
  Encoder enc(buf.data(), static_cast<uint32_t>(full.size() - 1));
  enc % r;
  EXPECT_TRUE(enc.Failed());
  EXPECT_EQ(enc.length(), full.size());  // keeps counting
  for (size_t i = full.size() - 1; i < buf.size(); ++i) EXPECT_EQ(buf[i], '\x5a') << i;
  // Sticky: a further small write does not succeed.
  enc % uint8_t{1};
  EXPECT_TRUE(enc.Failed());

  std::string zero;
  Encoder none(zero.data(), 0);
  EXPECT_TRUE(none.Failed());
}

TEST(Codec, DecoderFailureIsSticky) {
  std::string wire = FromHex("01");
  Decoder d = Dec(wire);
  uint32_t x = 7;
  d % x;
  EXPECT_FALSE(d.Ok());
  EXPECT_EQ(x, 7u);  // untouched on a failed read
  uint8_t y = 3;
  d % y;
  EXPECT_FALSE(d.Ok());
  EXPECT_EQ(y, 3);
  Decoder empty(nullptr, 0);
  EXPECT_FALSE(empty.Ok());
}

TEST(Codec, SkipWritesZeros) {
  EXPECT_EQ(ToHex(Encode([](auto& e) { e.Skip(11); })), "00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Encode([](auto& e) { e.Skip(0); }), "");
}

// The bit set travels inside registration and heartbeat records; its codec is
// a template, so run it through the real coders against hand-written bytes.
TEST(Codec, BitStoreFixtures) {
  struct Case {
    uint32_t bits;
    std::vector<uint32_t> set;
    const char* hex;
  } cases[] = {
      {32, {0, 2}, "20 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00"},
      {64, {1, 33}, "40 00 00 00 00 00 00 00 02 00 00 00 02 00 00 00"},
      {96, {64}, "60 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    BitStore b;
    b.SetSize(c.bits);
    for (uint32_t bit : c.set) b.SetBit(bit, true);
    EXPECT_EQ(ToHex(Encode([&](auto& e) { b.Encode(e); })), c.hex);
    std::string wire = FromHex(c.hex);
    BitStore back;
    Decoder d = Dec(wire);
    back.Decode(d);
    EXPECT_TRUE(d.Ok());
    EXPECT_TRUE(back == b);
    // One byte short fails.
    Decoder cut(wire.data(), static_cast<uint32_t>(wire.size() - 1));
    BitStore back2;
    back2.Decode(cut);
    EXPECT_FALSE(cut.Ok());
  }
  // A hostile bit count fails before any allocation.
  std::string hostile = FromHex("ff ff ff ff 00 00 00 00 00 00 00 00 00 00 00 00");
  Decoder d = Dec(hostile);
  BitStore b;
  b.Decode(d);
  EXPECT_FALSE(d.Ok());
}
