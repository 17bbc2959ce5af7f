#include "cluster/groups/pattern_resp_msgs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/groups/stripe_pattern_kinds.h"
#include "net/message/catalogue/wire_cases.h"
#include "net/message/net_message_factory.h"

using wire::As;
using wire::H;
using wire::Z;

namespace {

NetMessageFactory& Factory() {
  static NetMessageFactory* f = [] {
    auto* n = new NetMessageFactory();
    RegisterPatternAnswers(*n);
    return n;
  }();
  return *f;
}

// An EC pattern over osds 1, 2, 3: 14 bytes of head (length 48, type 4,
// chunk size 64 KiB, head value 3), the default osd count, the osd list
// (8 + 6 bytes) and the four EC parameters (0, 0, 65536, 0).
const std::string kEcPattern =
    H("30000000 04000000 00000100 0300 03000000 0e000000 03000000 0100 0200 0300 "
      "00000000 00000000 00000100 00000000");
const std::string kPathInfo = H("07000000 01000000 70000000");  // owner 7, "p"
const std::string kEntry =
    H("01000000 02000000 00000000 00000000 00000000 00000000 00000000 00000000 03000000 0000");
const std::string kStat104 = Z(8) + H("0100000000000000") + Z(64) + H("0100000000000000") + Z(16);
// The file part of a lookup answer: fileResult 0, fileText "f", the
// pattern, the PathInfo.
const std::string kFilePart = H("00000000 01000000 66000000") + kEcPattern + kPathInfo;
// FileS3Info full form: bucket 5 (no second, up, clean), ons3 1, link 0,
// strip 1 MiB, key "ec/7/9", etag "abc", s3size 4096.
const std::string kS3Full =
    H("05000000 00000000 03 00 01000000 00000000 00001000 06000000 65632f372f39 0000 "
      "03000000 61626300 0010000000000000");

void CheckPattern(const StripePattern* p) {
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type(), StripePatternType_EC);
  EXPECT_EQ(p->chunk_size(), 65536u);
  EXPECT_EQ(p->head_value(), 3);
  EXPECT_EQ(p->default_nr_osds(), 3u);
  EXPECT_EQ(p->ImmutableStripeOsds(), (std::vector<uint16_t>{1, 2, 3}));
}

}  // namespace

TEST(PatternAnswers, EcPatternRecordIs48Bytes) {
  ECPattern p(65536, 3, 3, {1, 2, 3});
  Encoder measure;
  measure % static_cast<const StripePattern&>(p);
  std::string out(measure.length(), '\0');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  enc % static_cast<const StripePattern&>(p);
  EXPECT_EQ(ToHex(out), ToHex(kEcPattern));
}

TEST(PatternAnswers, LookupIntentByteFixtures) {
  const std::vector<wire::Case> cases = {
      {"EntryOnLookupOk",
       OpCodes::kLookupResp,
       0,
       H("00000000 00000000") + kEntry,
       {},
       [](NetMessage& m) {
         auto& r = As<LookupIntentRespMsg>(m);
         ASSERT_EQ(r.entryInfo, &r.entryStorage);
         EXPECT_EQ(r.entryInfo->int_c, 3);
       }},
      // DontExist, and secondResult not carried: still 1, so no entry.
      {"NoEntryOnDontExist",
       OpCodes::kLookupResp,
       0,
       H("00000000 08000000"),
       {},
       [](NetMessage& m) { EXPECT_EQ(As<LookupIntentRespMsg>(m).entryInfo, nullptr); }},
      {"EntryOnRofFile", OpCodes::kLookupResp, 0, H("02000000 37000000 18000000") + kEntry},
      {"EntryOnSecondResultOk", OpCodes::kLookupResp, 0, H("02000000 18000000 00000000") + kEntry},
      {"NoEntryOnTwoRefusals",
       OpCodes::kLookupResp,
       0,
       H("02000000 18000000 18000000"),
       {},
       [](NetMessage& m) { EXPECT_EQ(As<LookupIntentRespMsg>(m).entryInfo, nullptr); }},
      {"StatLongOnce",
       OpCodes::kLookupResp,
       0,
       H("18000000 08000000 05000000") + kStat104,
       {},
       [](NetMessage& m) {
         auto& r = As<LookupIntentRespMsg>(m);
         EXPECT_EQ(r.statResult, 5);
         EXPECT_EQ(r.statData.size, 1);
       }},
      {"StatShort", OpCodes::kLookupResp, 0,
       H("08000000 08000000 05000000") + Z(8) + H("0100000000000000") + Z(32) + H("0100000000000000") + Z(16)},
      {"FileValueOnlyInsideTheFilePart", OpCodes::kLookupResp, 0, H("20000000 08000000")},
      {"FilePartWithPattern",
       OpCodes::kLookupResp,
       0,
       H("04000000 08000000") + kFilePart,
       {},
       [](NetMessage& m) {
         auto& r = As<LookupIntentRespMsg>(m);
         CheckPattern(r.pattern.get());
         EXPECT_EQ(std::string(r.fileText, r.fileTextLen), "f");
         EXPECT_EQ(r.pathInfo.get().ownerId, 7u);
         EXPECT_EQ(r.pathInfo.get().parentEntryId, "p");
       }},
      {"FilePartFullS3Form",
       OpCodes::kLookupResp,
       0,
       H("44060000 08000000") + kFilePart + kS3Full,
       {},
       [](NetMessage& m) {
         ChunkS3Info c;
         c.s3i = As<LookupIntentRespMsg>(m).s3Info;
         c.s3off = 0;
         EXPECT_EQ(c.ToStr(),
                   "s3i=(buckets=(5=up/clean 0) ons3=1 link=0 key=ec/7/9 strip=1048576 etag=abc s3size=4096) "
                   "s3off=0");
       }},
      {"FilePartWithValueAndBucketIds",
       OpCodes::kLookupResp,
       0,
       H("64000000 08000000") + kFilePart +
           H("0900000000000000 09000000 0a000000 01000000 02000000 03000000 "
             "00000000 00000000"),
       {},
       [](NetMessage& m) {
         auto& r = As<LookupIntentRespMsg>(m);
         EXPECT_EQ(r.fileValue, 9);
         EXPECT_EQ(r.s3Info.buckets.default_bucket_id, 9u);
         EXPECT_EQ(r.s3Info.buckets.second_bucket_id, 10u);
         EXPECT_EQ(r.s3Info.buckets.state, S3BucketInfo::kUp);  // not carried: kept
         EXPECT_EQ(r.s3Info.strip, 3u);
         EXPECT_EQ(r.s3Info.s3size, -1);
       }},
      {"FilePartKeyOnlySelectedThrough0x200", OpCodes::kLookupResp, 0,
       H("80020000 08000000") + kFilePart +
           H("05000000 00000000 03 00 01000000 00000000 00000000 00000000 00000000")},
  };
  wire::Run(Factory(), cases);
}

TEST(PatternAnswers, OpenAndEntryInfoByteFixtures) {
  const std::string open_tail = H("01000000 6f000000") + kPathInfo + kEcPattern;
  const std::string entry_head = H("00000000") + kEcPattern + kPathInfo;
  const std::vector<wire::Case> cases = {
      {"OpenNoS3",
       OpCodes::kOpenFileResp,
       0,
       H("00000000") + open_tail + H("0200000000000000"),
       {},
       [](NetMessage& m) {
         auto& r = As<OpenFileRespMsg>(m);
         EXPECT_EQ(r.fileText, "o");
         EXPECT_EQ(r.value, 2);
         CheckPattern(r.pattern.get());
       }},
      // 0x20 wins over 0x10.
      {"OpenFullS3Wins",
       OpCodes::kOpenFileResp,
       0x31,
       H("00000000") + kS3Full + open_tail + H("0100000000000000 0200000000000000"),
       {},
       [](NetMessage& m) {
         auto& r = As<OpenFileRespMsg>(m);
         EXPECT_EQ(r.s3Info.s3size, 4096);
         EXPECT_EQ(r.extraValue, 1);
       }},
      {"OpenS3WithoutSize",
       OpCodes::kOpenFileResp,
       0x1e,
       H("00000000") + kS3Full.substr(0, kS3Full.size() - 8) + open_tail + H("0200000000000000"),
       {},
       [](NetMessage& m) { EXPECT_EQ(As<OpenFileRespMsg>(m).s3Info.s3size, -1); }},
      {"EntryInfoBare",
       OpCodes::kGetEntryInfoResp,
       0,
       entry_head + H("0200 00 03000000 01"),
       {},
       [](NetMessage& m) {
         auto& r = As<GetEntryInfoRespMsg>(m);
         CheckPattern(r.pattern.get());
         EXPECT_EQ(r.shortValue, 2);
         EXPECT_FALSE(r.hasOptionalValue);
         EXPECT_EQ(r.number, 3);
         EXPECT_TRUE(r.firstFlag);
         EXPECT_EQ(r.secondValue, -1);
         EXPECT_EQ(r.fifthValue, -1);
       }},
      // secondValue stands twice; the decoder keeps the later one.
      {"EntryInfoSecondValueTwice", OpCodes::kGetEntryInfoResp, 0x18,
       entry_head + H("0200 01 04000000 03000000 00 0100000000000000 05000000 01000000 7400 0200000000000000"),
       entry_head + H("0200 01 04000000 03000000 00 0200000000000000 05000000 01000000 7400 0200000000000000"),
       [](NetMessage& m) {
         auto& r = As<GetEntryInfoRespMsg>(m);
         EXPECT_EQ(r.optionalValue, 4);
         EXPECT_EQ(r.secondValue, 2);
         EXPECT_EQ(r.firstText, "t");
       }},
      {"EntryInfoEveryGroup",
       OpCodes::kGetEntryInfoResp,
       0xEE,
       entry_head +
           H("0200 00 03000000 00 0600000000000000 01 0100000000000000 05000000 00000000 00 01000000 7500 "
             "0700000000000000 0800000000000000 0900000000000000"),
       {},
       [](NetMessage& m) {
         auto& r = As<GetEntryInfoRespMsg>(m);
         EXPECT_EQ(r.firstValue, 6);
         EXPECT_TRUE(r.secondFlag);
         EXPECT_EQ(r.secondText, "u");
         EXPECT_EQ(r.thirdValue, 7);
         EXPECT_EQ(r.fourthValue, 8);
         EXPECT_EQ(r.fifthValue, 9);
       }},
      // Hostile patterns: an unknown kind, an osd count beyond the bytes.
      {"UnknownPatternKind",
       OpCodes::kOpenFileResp,
       0,
       H("00000000 01000000 6f000000") + kPathInfo + H("30000000 09000000 00000100 0300") + Z(34),
       {},
       [](NetMessage& m) { EXPECT_EQ(As<OpenFileRespMsg>(m).pattern.get(), nullptr); },
       false},
      {"PatternHugeOsdCount",
       OpCodes::kGetEntryInfoResp,
       0,
       H("00000000 30000000 04000000 00000100 0300 03000000 0e000000 ffffffff 0100"),
       {},
       nullptr,
       false},
  };
  wire::Run(Factory(), cases);
}

TEST(PatternAnswers, ADecodedPatternReplacesTheOneHeld) {
  OpenFileRespMsg m;
  const std::string first = H("00000000 01000000 6f000000") + kPathInfo + kEcPattern + Z(8);
  ASSERT_TRUE(m.DecodePayload(first.data(), first.size()));
  const StripePattern* held = m.pattern.get();
  CheckPattern(held);
  std::string second = first;
  second[4 + 8 + 12 + 12] = 5;  // head value 5
  ASSERT_TRUE(m.DecodePayload(second.data(), second.size()));
  ASSERT_NE(m.pattern.get(), nullptr);
  EXPECT_EQ(m.pattern.get()->head_value(), 5);
  EXPECT_EQ(m.pattern.own.get(), m.pattern.get());
}
