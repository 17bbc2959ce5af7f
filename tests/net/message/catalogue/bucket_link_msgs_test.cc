#include "net/message/catalogue/bucket_link_msgs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/message/net_message_factory.h"
#include "support/hex_bytes.h"

namespace {

using s3link::BucketLink;
using s3link::BucketLinkFileOpRespMsg;
using s3link::BucketLinkOpRespMsg;
using s3link::LinkHistory;

template <class R>
std::string EncodeRecord(const R& r) {
  Encoder measure;
  measure % r;
  std::string buf(measure.length(), '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  enc % r;
  EXPECT_FALSE(enc.Failed());
  return buf;
}

std::string Payload(const NetMessage& m) {
  Encoder measure;
  m.EncodePayload(measure);
  std::string buf(measure.length(), '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  return buf;
}

LinkHistory SampleHistory() {
  LinkHistory h;
  h.hist_kind = 9;
  h.hist_text_1 = "h1";
  h.hist_text_2 = "h2";
  h.hist_u64_1 = 11;
  h.hist_u64_6 = 16;
  h.hist_u32 = 17;
  return h;
}

Bytes& HistoryBytes(Bytes& b, const LinkHistory& h) {
  return b.u8(h.hist_kind)
      .str(h.hist_text_1)
      .str(h.hist_text_2)
      .u64(h.hist_u64_1)
      .u64(h.hist_u64_2)
      .u64(h.hist_u64_3)
      .u64(h.hist_u64_4)
      .u64(h.hist_u64_5)
      .u64(h.hist_u64_6)
      .u32(h.hist_u32);
}

// Every wire field of a link set to a value of its own, at version `v`.
BucketLink SampleLink(uint32_t v) {
  BucketLink l;
  l.link_version = v;
  l.blink_u32_1 = 101;
  l.blink_str_1 = "s1";
  l.blink_u8_1 = 4;
  l.blink_flag_1 = true;
  l.blink_u32_2 = 102;
  l.blink_u32_3 = 103;
  l.blink_u8_3 = 5;
  l.blink_str_2 = "s2";
  l.blink_str_3 = "s3";
  l.blink_u8_4 = 6;
  l.blink_flag_2 = true;
  l.blink_u32_4 = 104;
  l.blink_u8_6 = 7;
  l.blink_str_4 = "s4";
  l.blink_str_5 = "s5";
  l.blink_u8_7 = 8;
  l.blink_str_6 = "s6";
  l.blink_u8_8 = 9;
  l.blink_enum_1 = 10;
  l.blink_enum_2 = 11;
  l.blink_str_7 = "s7";
  l.blink_flag_3 = true;
  l.blink_u8_10 = 12;
  l.blink_u64_1 = 201;
  l.blink_u64_2 = 202;
  l.blink_u64_3 = 203;
  l.blink_str_8 = "s8";
  l.blink_u64_4 = 204;
  l.blink_u64_5 = 205;
  l.blink_u64_6 = 206;
  l.blink_u64_7 = 207;
  l.blink_u64_8 = 208;
  l.history = SampleHistory();
  l.blink_u64_9 = 209;
  l.blink_str_9 = "s9";
  l.blink_flag_4 = true;
  return l;
}

// The link's wire form written out from the field table, field by field.
Bytes LinkBytes(uint32_t v) {
  Bytes b;
  b.u32(v).u32(101).str("s1").u8(4).u8(1).u32(102).u32(103).u8(5).str("s2").str("s3").u8(6);
  if (v >= 6) b.u8(1);
  b.u32(104).u8(7).str("s4").str("s5").u8(8).str("s6");
  if (v >= 6) b.u8(9);
  b.u8(10).u8(11).str("s7").u8(1).u8(12).u64(201).u64(202).u64(203).str("s8");
  if (v >= 3) b.u64(204);
  b.u64(205).u64(206).u64(207).u64(208);
  if (v >= 2) HistoryBytes(b, SampleHistory());
  if (v >= 4) b.u64(209).str("s9");
  if (v >= 6) b.u8(1);
  return b;
}

TEST(BucketLinkRecords, EachVersionCarriesExactlyItsFields) {
  for (uint32_t v = 0; v <= 6; ++v) {
    SCOPED_TRACE("version " + std::to_string(v));
    const Bytes want = LinkBytes(v);
    EXPECT_EQ(EncodeRecord(SampleLink(v)), want.b);

    BucketLink d;
    Decoder dec(want.data(), static_cast<uint32_t>(want.b.size()));
    dec % d;
    ASSERT_TRUE(dec.Ok());
    EXPECT_EQ(dec.position(), want.b.size());
    EXPECT_EQ(d.link_version, v);
    EXPECT_EQ(d.blink_str_8, "s8");
    // Fields the version lacks keep their defaults.
    const BucketLink def;
    EXPECT_EQ(d.blink_flag_2, v >= 6);
    EXPECT_EQ(d.blink_u8_8, v >= 6 ? 9 : def.blink_u8_8);
    EXPECT_EQ(d.blink_u64_4, v >= 3 ? 204u : 0u);
    EXPECT_EQ(d.history.hist_text_2, v >= 2 ? "h2" : "--");
    EXPECT_EQ(d.blink_str_9, v >= 4 ? "s9" : "");
    EXPECT_EQ(d.blink_flag_4, v >= 6);
    EXPECT_EQ(d.blink_local_1, 16u);
    EXPECT_EQ(d.blink_local_2, 16u);
    EXPECT_EQ(EncodeRecord(d), want.b);
  }
}

TEST(BucketLinkRecords, DefaultsEnumWideningAndFlags) {
  BucketLink l;
  EXPECT_EQ(l.link_version, 6u);
  EXPECT_EQ(l.blink_u8_3, 1);
  EXPECT_EQ(l.blink_u8_6, 3);
  EXPECT_EQ(l.blink_u8_10, 2);
  EXPECT_EQ(LinkHistory().hist_text_2, "--");

  l.blink_enum_1 = 300;
  l.blink_enum_2 = 0x1ff;
  std::string wire = EncodeRecord(l);
  BucketLink d;
  Decoder dec(wire.data(), static_cast<uint32_t>(wire.size()));
  dec % d;
  ASSERT_TRUE(dec.Ok());
  EXPECT_EQ(d.blink_enum_1, 44u);  // 300 mod 256
  EXPECT_EQ(d.blink_enum_2, 0xffu);

  // A flag byte of 7 reads as true and goes out again as 1.
  Bytes b = LinkBytes(6);
  b.b[4 + 4 + 7 + 1] = 7;  // blink_flag_1, after the version, u32 and "s1"
  BucketLink f;
  Decoder fdec(b.data(), static_cast<uint32_t>(b.b.size()));
  fdec % f;
  ASSERT_TRUE(fdec.Ok());
  EXPECT_TRUE(f.blink_flag_1);
  EXPECT_EQ(EncodeRecord(f), LinkBytes(6).b);
}

TEST(BucketLinkRecords, ShortLinkFailsTheDecoder) {
  const Bytes full = LinkBytes(6);
  for (size_t cut : {size_t{0}, size_t{3}, full.b.size() / 2, full.b.size() - 1}) {
    SCOPED_TRACE(cut);
    BucketLink d;
    Decoder dec(full.data(), static_cast<uint32_t>(cut));
    dec % d;
    EXPECT_FALSE(dec.Ok());
  }
}

TEST(BucketLinkOpResp, FeatureBitsPlaceHistoriesAndOpValue) {
  struct Case {
    const char* name;
    uint16_t features;
  };
  const Case cases[] = {{"plain", 0}, {"histories", 0x2}, {"op value", 0x10}, {"both", 0x12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BucketLinkOpRespMsg m;
    m.header.featureFlags = c.features;
    m.link = 3;
    m.err = -2;
    m.msg = "ok";
    m.links[9] = SampleLink(2);
    m.links[4] = SampleLink(6);
    m.histories.push_back(SampleHistory());
    m.op_value = 0xabcd;

    Bytes want;
    want.u32(3).u32(static_cast<uint32_t>(-2)).str("ok").u32(2).u32(4);
    want.b += LinkBytes(6).b;
    want.u32(9);
    want.b += LinkBytes(2).b;
    if (c.features & 0x2) {
      Bytes h;
      HistoryBytes(h, SampleHistory());
      want.u32(static_cast<uint32_t>(8 + h.b.size())).u32(1);
      want.b += h.b;
    }
    if (c.features & 0x10) want.u32(0xabcd);
    EXPECT_EQ(Payload(m), want.b);

    BucketLinkOpRespMsg d;
    d.header.featureFlags = c.features;
    ASSERT_TRUE(d.DecodePayload(want.data(), want.b.size()));
    ASSERT_EQ(d.links.size(), 2u);
    EXPECT_EQ(d.links[4].link_version, 6u);
    EXPECT_EQ(d.links[9].history.hist_text_2, "h2");
    EXPECT_EQ(d.histories.size(), (c.features & 0x2) ? 1u : 0u);
    EXPECT_EQ(d.op_value, (c.features & 0x10) ? 0xabcdu : 0u);
    EXPECT_EQ(d.ToStr(), "(link=3 err=-2 msg='ok' links=2)");
    // Trailing bytes are allowed; a cut payload is not.
    std::string longer = want.b + "xyz";
    BucketLinkOpRespMsg t;
    t.header.featureFlags = c.features;
    EXPECT_TRUE(t.DecodePayload(longer.data(), longer.size()));
    BucketLinkOpRespMsg s;
    s.header.featureFlags = c.features;
    EXPECT_FALSE(s.DecodePayload(want.data(), want.b.size() - 1));
  }
}

TEST(BucketLinkOpResp, RepeatedKeyDecodesOverTheEarlierLink) {
  // Key 5 twice: first at version 6, then at version 1, which lacks the
  // history and the late fields and changes blink_u32_1.
  BucketLink later = SampleLink(1);
  later.blink_u32_1 = 999;
  Bytes b;
  b.u32(0).u32(0).str("").u32(2).u32(5);
  b.b += LinkBytes(6).b;
  b.u32(5);
  b.b += EncodeRecord(later);
  BucketLinkOpRespMsg d;
  d.links[1] = BucketLink();  // cleared by the decode
  ASSERT_TRUE(d.DecodePayload(b.data(), b.b.size()));
  ASSERT_EQ(d.links.size(), 1u);
  const BucketLink& l = d.links[5];
  EXPECT_EQ(l.link_version, 1u);
  EXPECT_EQ(l.blink_u32_1, 999u);
  EXPECT_EQ(l.history.hist_text_2, "h2");  // from the first occurrence
  EXPECT_EQ(l.blink_str_9, "s9");
  EXPECT_TRUE(l.blink_flag_4);

  // A count beyond the bytes left fails before any link is built.
  Bytes huge;
  huge.u32(0).u32(0).str("").u32(1000000);
  BucketLinkOpRespMsg h;
  EXPECT_FALSE(h.DecodePayload(huge.data(), huge.b.size()));
}

TEST(BucketLinkFileOpResp, EntryOnlyWithItsBitAndNoMessageOnTheWire) {
  for (uint16_t f : {uint16_t{0}, uint16_t{0x1}}) {
    SCOPED_TRACE(f);
    BucketLinkFileOpRespMsg m;
    m.header.featureFlags = f;
    m.err = 7;
    m.msg = "local only";
    EntryInfo e;
    e.id_a = "abc";
    e.int_a = 1;
    e.int_c = 3;
    m.entry = &e;
    Bytes want;
    want.u32(7);
    if (f) want.b += EncodeRecord(e);
    EXPECT_EQ(Payload(m), want.b);

    BucketLinkFileOpRespMsg d;
    d.header.featureFlags = f;
    ASSERT_TRUE(d.DecodePayload(want.data(), want.b.size()));
    EXPECT_EQ(d.err, 7);
    EXPECT_EQ(d.msg, "");
    EXPECT_EQ(d.entry, &d.own_entry);
    EXPECT_EQ(d.own_entry.id_a, f ? "abc" : "");
    EXPECT_EQ(d.ToStr(), "(err=7 msg=)");
    if (f) {
      BucketLinkFileOpRespMsg s;
      s.header.featureFlags = f;
      EXPECT_FALSE(s.DecodePayload(want.data(), want.b.size() - 1)) << "the reserved bytes are needed";
    }
  }
}

TEST(BucketLinkAnswers, FactoryBuildsThemAfterTheirRegistration) {
  NetMessageFactory f;
  RegisterBucketLinkAnswers(f);
  std::unique_ptr<NetMessage> a(f.CreateResponseMessage(2184));
  std::unique_ptr<NetMessage> b(f.CreateResponseMessage(2190));
  EXPECT_NE(dynamic_cast<BucketLinkOpRespMsg*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<BucketLinkFileOpRespMsg*>(b.get()), nullptr);
  EXPECT_EQ(a->GetFeatureMask(), 0x12);
  EXPECT_EQ(b->GetFeatureMask(), 0x1);

  // A whole answer from the wire, through the factory's header checks.
  BucketLinkOpRespMsg out;
  out.header.featureFlags = 0x10;
  out.links[2] = SampleLink(4);
  out.op_value = 5;
  std::vector<char> buf(4096);
  Encoder enc = out.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  ASSERT_FALSE(enc.Failed());
  std::unique_ptr<NetMessage> in(f.CreateMessage(buf.data(), enc.length()));
  auto* got = dynamic_cast<BucketLinkOpRespMsg*>(in.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->op_value, 5u);
  EXPECT_EQ(got->links[2].blink_str_9, "s9");
}

}  // namespace
