// The stripe pattern record: byte fixtures, round trips of every kind, the
// faults that fail the enclosing decoder, the older type numbering and the
// equality rules.
#include "cluster/groups/stripe_pattern.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/groups/stripe_pattern_kinds.h"
#include "support/hex_bytes.h"
#include "support/log_capture.h"

namespace {

// A record as another node writes it: `list_size` overrides 8 + 2n.
Bytes Record(uint32_t type, uint32_t chunk_size, uint16_t head, uint32_t def_osds, std::vector<uint16_t> osds,
             int64_t list_size = -1, uint32_t len = 0) {
  Bytes b;
  b.u32(len).u32(type).u32(chunk_size).u16(head).u32(def_osds);
  b.u32(list_size < 0 ? static_cast<uint32_t>(8 + 2 * osds.size()) : static_cast<uint32_t>(list_size));
  b.u32(static_cast<uint32_t>(osds.size()));
  for (uint16_t o : osds) b.u16(o);
  return b;
}

std::unique_ptr<StripePattern> DecodeAll(const std::string& bytes, bool* ok, StripePatternFormat* fmt = nullptr) {
  Decoder dec(bytes.data(), static_cast<uint32_t>(bytes.size()));
  auto p = fmt ? StripePattern::DecodeFmt(*fmt, dec) : StripePattern::Decode(dec);
  *ok = dec.Ok();
  return p;
}

std::string EncodeToString(const StripePattern& p) {
  Encoder measure;
  measure % p;
  std::string out(measure.length(), '\0');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  enc % p;
  EXPECT_FALSE(enc.Failed());
  return out;
}

TEST(StripePatternRecord, EcRecordMeasuresAndPatchesItsLength) {
  ECPattern ec(65536, 7, 3, {4, 5, 6});
  ec.ec_param1 = 11;
  ec.ec_param2 = 12;
  ec.ec_param3 = 13;
  ec.ec_param4 = 14;
  Encoder measure;
  measure % ec;
  EXPECT_EQ(measure.length(), 48u);
  Bytes want = Record(4, 65536, 7, 3, {4, 5, 6}, -1, 48);
  want.u32(11).u32(12).u32(13).u32(14);
  EXPECT_EQ(EncodeToString(ec), want.b);
}

TEST(StripePatternRecord, PatchStaysInsideABufferTooSmall) {
  // Two bytes of room: the encoder fails and nothing lands past the buffer.
  MirrorPattern m(4096, 0, 2, {1, 2});
  char buf[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  Encoder enc(buf, 2);
  enc % m;
  EXPECT_TRUE(enc.Failed());
  EXPECT_EQ(std::string(buf + 2, 4), "xxxx");
}

TEST(StripePatternRecord, EveryKindRoundTrips) {
  std::vector<std::unique_ptr<StripePattern>> kinds;
  kinds.push_back(std::make_unique<Raid0Pattern>(512, 1, 4, std::vector<uint16_t>{9, 8, 7, 6}));
  kinds.push_back(std::make_unique<MirrorPattern>(1024, 2, 2, std::vector<uint16_t>{3, 1}));
  kinds.push_back(std::make_unique<StandbyPattern>(2048, 3, 2, std::vector<uint16_t>{}));
  auto ec = std::make_unique<ECPattern>(4096, 0xfffe, 6, std::vector<uint16_t>{1, 2, 3, 4, 5, 6});
  ec->ec_param1 = 4;
  ec->ec_param2 = 2;
  ec->ec_param3 = 1;
  ec->ec_param4 = 0xffffffff;
  kinds.push_back(std::move(ec));
  for (const auto& p : kinds) {
    SCOPED_TRACE(p->TypeToStr());
    std::string bytes = EncodeToString(*p);
    bytes += "tail";
    Decoder dec(bytes.data(), static_cast<uint32_t>(bytes.size()));
    auto back = StripePattern::Decode(dec);
    ASSERT_TRUE(back);
    EXPECT_EQ(dec.Remaining(), 4u);  // stands right behind the record
    EXPECT_EQ(back->type(), p->type());
    EXPECT_EQ(back->chunk_size(), p->chunk_size());
    EXPECT_EQ(back->head_value(), p->head_value());
    EXPECT_EQ(back->record_len(), 0u);
    EXPECT_EQ(back->default_nr_osds(), p->default_nr_osds());
    EXPECT_EQ(back->ImmutableStripeOsds(), p->ImmutableStripeOsds());
    EXPECT_TRUE(back->IsStripeEntryEquals(std::shared_ptr<StripePattern>(p->clone())));
    if (auto* e = dynamic_cast<ECPattern*>(back.get())) {
      EXPECT_EQ(e->ec_param1, 4u);
      EXPECT_EQ(e->ec_param2, 2u);
      EXPECT_EQ(e->ec_param3, 1u);
      EXPECT_EQ(e->ec_param4, 0xffffffffu);
    }
  }
}

TEST(StripePatternRecord, FaultsFailTheDecoder) {
  struct Case {
    const char* name;
    std::string bytes;
    bool logged;  // "Failed to decode pattern=" with the type
    uint32_t type;
  };
  const Case cases[] = {
      {"chunk size 0", Record(2, 0, 0, 2, {1, 2}).b, false, 0},
      {"type 0", Record(0, 512, 0, 2, {1, 2}).b, false, 0},
      {"type 5", Record(5, 512, 0, 2, {1, 2}).b, false, 0},
      {"type 4294967295", Record(0xffffffff, 512, 0, 2, {1, 2}).b, false, 0},
      {"short head", Record(1, 512, 0, 0, {}).b.substr(0, 13), false, 0},
      {"list size 10 for none", Record(2, 512, 0, 0, {}, 10).b, true, 2},
      {"list size short of its ids", Record(1, 512, 0, 2, {1, 2}, 10).b, true, 1},
      {"ids cut off", Record(3, 512, 0, 2, {1, 2}).b.substr(0, 28), true, 3},
      {"EC parameters cut off", Record(4, 512, 0, 1, {1}).u32(1).u32(2).b, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    bool ok = true;
    EXPECT_EQ(DecodeAll(c.bytes, &ok), nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.Contains("Failed to decode pattern="), c.logged);
    if (c.logged) {
      EXPECT_TRUE(log.Contains("Failed to decode pattern=" + std::to_string(c.type)));
    }
  }
}

TEST(StripePatternRecord, AcceptedShapes) {
  bool ok = false;
  // An empty list states byte size 8.
  auto empty = DecodeAll(Record(2, 512, 0, 0, {}).b, &ok);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(ok);
  EXPECT_NE(dynamic_cast<MirrorPattern*>(empty.get()), nullptr);
  EXPECT_TRUE(empty->ImmutableStripeOsds().empty());
  // The length field is not read.
  auto wrong_len = DecodeAll(Record(1, 512, 0, 1, {5}, -1, 999).b, &ok);
  ASSERT_TRUE(wrong_len);
  EXPECT_TRUE(ok);
  EXPECT_EQ(wrong_len->ImmutableStripeOsds(), std::vector<uint16_t>{5});
}

TEST(StripePatternRecord, OlderNumbering) {
  struct Case {
    StripePatternFormat format;
    uint32_t stored;
    StripePatternType created;
  };
  const Case cases[] = {
      {1, 1, StripePatternType_Standby}, {1, 4, StripePatternType_Standby}, {3, 2, StripePatternType_Standby},
      {0, 3, StripePatternType_Mirror},  {0, 1, StripePatternType_Raid0},   {2, 4, StripePatternType_EC},
      {0, 2, StripePatternType_Mirror},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " stored " << c.stored);
    Bytes b = Record(c.stored, 512, 0, 1, {5});
    if (c.created == StripePatternType_EC) b.u32(0).u32(0).u32(0).u32(0);
    bool ok = false;
    StripePatternFormat fmt = c.format;
    auto p = DecodeAll(b.b, &ok, &fmt);
    ASSERT_TRUE(p);
    EXPECT_TRUE(ok);
    EXPECT_EQ(p->type(), c.created);
  }
  // The rewritten type is what a failure names.
  LogCapture log;
  bool ok = true;
  StripePatternFormat fmt = 0;
  EXPECT_EQ(DecodeAll(Record(3, 512, 0, 1, {5}, 12).b, &ok, &fmt), nullptr);
  EXPECT_TRUE(log.Contains("Failed to decode pattern=2"));
}

TEST(StripePatternNames, TypeToStr) {
  EXPECT_EQ(StripePattern::TypeToStr(static_cast<StripePatternType>(0)), "Unknown:0");
  EXPECT_EQ(StripePattern::TypeToStr(static_cast<StripePatternType>(static_cast<uint32_t>(-7))), "Unknown:-7");
  EXPECT_EQ(StripePattern::TypeToStr(StripePatternType_Raid0), "Raid0");
  EXPECT_EQ(StripePattern::TypeToStr(StripePatternType_Mirror), "Mirror");
  EXPECT_EQ(StripePattern::TypeToStr(StripePatternType_Standby), "Standby");
  EXPECT_EQ(StripePattern::TypeToStr(StripePatternType_EC), "EC");
}

TEST(StripePatternEquality, Rules) {
  auto ec = [](uint16_t head, uint32_t p1) {
    auto e = std::make_shared<ECPattern>(4096, head, 3, std::vector<uint16_t>{1, 2, 3});
    e->ec_param1 = p1;
    return e;
  };
  EXPECT_TRUE(ec(0, 1)->IsStripeEntryEquals(ec(0, 2)));  // parameters are not compared
  EXPECT_FALSE(ec(0, 1)->IsStripeEntryEquals(ec(1, 1)));
  EXPECT_FALSE(ec(0, 1)->IsStripeEntryEquals(nullptr));
  EXPECT_FALSE(ec(0, 1)->IsEntryEquals(nullptr));

  auto mirror = std::make_shared<MirrorPattern>(4096, 0, 3, std::vector<uint16_t>{1, 2, 3});
  auto standby = std::make_shared<StandbyPattern>(4096, 0, 3, std::vector<uint16_t>{1, 2, 3});
  EXPECT_FALSE(mirror->IsEntryEquals(standby));  // another kind
  EXPECT_FALSE(mirror->IsStripeEntryEquals(standby));
  auto other_chunk = std::make_shared<MirrorPattern>(8192, 0, 3, std::vector<uint16_t>{1, 2, 3});
  EXPECT_FALSE(mirror->IsStripeEntryEquals(other_chunk));
  auto other_order = std::make_shared<MirrorPattern>(4096, 0, 3, std::vector<uint16_t>{1, 3, 2});
  EXPECT_FALSE(mirror->IsStripeEntryEquals(other_order));
  auto other_default = std::make_shared<MirrorPattern>(4096, 0, 4, std::vector<uint16_t>{1, 2, 3});
  EXPECT_FALSE(mirror->IsStripeEntryEquals(other_default));
}

TEST(StripePatternOsds, UpdateAndClone) {
  Raid0Pattern three(512, 0, 3, {1, 2, 3});
  MirrorPattern two(512, 0, 2, {8, 9});
  EXPECT_FALSE(three.UpdateStripeOsds(&two));
  EXPECT_EQ(three.ImmutableStripeOsds(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_FALSE(three.UpdateStripeOsds(nullptr));
  StandbyPattern other(512, 0, 0, {7, 6, 5});
  EXPECT_TRUE(three.UpdateStripeOsds(&other));  // any kind
  EXPECT_EQ(three.ImmutableStripeOsds(), (std::vector<uint16_t>{7, 6, 5}));
  EXPECT_EQ(three.default_nr_osds(), 3u);
  Raid0Pattern none(512, 0, 0, {});
  Raid0Pattern none2(512, 0, 0, {});
  EXPECT_TRUE(none.UpdateStripeOsds(&none2));

  ECPattern ec(4096, 5, 2, {1, 2});
  ec.ec_param4 = 44;
  auto copy = ec.clone();
  ec.MutableStripeOsds()[0] = 99;  // a deep copy
  ec.set_default_nr_osds(7);
  auto* c = dynamic_cast<ECPattern*>(copy.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ImmutableStripeOsds(), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(c->default_nr_osds(), 2u);
  EXPECT_EQ(c->ec_param4, 44u);
  EXPECT_EQ(c->head_value(), 5);
  EXPECT_EQ(c->AssignedNrOsds(), 2u);

  const std::vector<std::pair<std::unique_ptr<StripePattern>, uint32_t>> mins = [] {
    std::vector<std::pair<std::unique_ptr<StripePattern>, uint32_t>> v;
    v.emplace_back(std::make_unique<Raid0Pattern>(1, 0), 1);
    v.emplace_back(std::make_unique<MirrorPattern>(1, 0), 2);
    v.emplace_back(std::make_unique<StandbyPattern>(1, 0), 2);
    v.emplace_back(std::make_unique<ECPattern>(1, 0), 1);
    return v;
  }();
  for (const auto& [p, min] : mins) {
    EXPECT_EQ(p->min_num_osds(), min) << p->TypeToStr();
    EXPECT_EQ(p->MinNrOsds(), 1u);
  }
  ECPattern fresh(1, 0);
  EXPECT_EQ(fresh.ec_param1, 0u);
  EXPECT_EQ(fresh.ec_param2, 0u);
  EXPECT_EQ(fresh.ec_param3, 65536u);
}

}  // namespace
