#include "net/message/catalogue/record_answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "net/message/catalogue/client_access_msgs.h"
#include "net/message/catalogue/dynamic_file_attribs.h"
#include "net/message/catalogue/mds_resp_msgs.h"
#include "net/message/catalogue/mds_resync_stats_msgs.h"
#include "net/message/catalogue/qos_msgs.h"
#include "net/message/catalogue/recycle_msgs.h"
#include "net/message/catalogue/set_project_id_resp_msg.h"
#include "net/message/catalogue/stat_resp_msgs.h"
#include "net/message/catalogue/wire_cases.h"
#include "net/message/net_message_factory.h"
#include "support/log_capture.h"
#include "support/test_seed.h"

using wire::As;
using wire::H;
using wire::Z;

namespace {

NetMessageFactory& Factory() {
  static NetMessageFactory* f = [] {
    auto* n = new NetMessageFactory();
    RegisterRecordAnswers(*n);
    return n;
  }();
  return *f;
}

// EntryInfo with int_a 1, int_b 2, three empty strings, int_c 3: 38 bytes.
const std::string kEntry =
    H("01000000 02000000 00000000 00000000 00000000 00000000 00000000 00000000 03000000 0000");
// StatData in format 0x11: flags 0, wordB 2, block count 2 (size 513), the
// times A D C B, size, wordA, wordE, wordC, wordD. 72 bytes.
const std::string kStat72 =
    H("00000000 02000000 0200000000000000 0a00000000000000 0d00000000000000 0c00000000000000 "
      "0b00000000000000 0102000000000000 a1000000 e1000000 c1000000 d1000000");
// The same record in format 0x1011: each time followed by its nanoseconds.
const std::string kStat104 =
    H("00000000 02000000 0200000000000000 0a00000000000000 1a00000000000000 0d00000000000000 "
      "1d00000000000000 0c00000000000000 1c00000000000000 0b00000000000000 1b00000000000000 "
      "0102000000000000 a1000000 e1000000 c1000000 d1000000");

void CheckEntry(const EntryInfo& e) {
  EXPECT_EQ(e.int_a, 1);
  EXPECT_EQ(e.int_b, 2);
  EXPECT_EQ(e.int_c, 3);
}

void CheckStat(const StatData& s, bool nsecs) {
  EXPECT_EQ(s.wordB, 2);
  EXPECT_EQ(s.size, 513);
  EXPECT_EQ(s.timeA, 0x0a);
  EXPECT_EQ(s.timeB, 0x0b);
  EXPECT_EQ(s.timeC, 0x0c);
  EXPECT_EQ(s.timeD, 0x0d);
  EXPECT_EQ(s.timeANsecs, nsecs ? 0x1a : 0);
  EXPECT_EQ(s.timeBNsecs, nsecs ? 0x1b : 0);
  EXPECT_EQ(s.wordA, 0xa1);
  EXPECT_EQ(s.wordC, 0xc1);
  EXPECT_EQ(s.wordD, 0xd1);
  EXPECT_EQ(s.wordE, 0xe1);
}

template <class Rec, class Fmt>
std::string EncodeFmt(const Rec& r, Fmt fmt) {
  Encoder measure;
  Rec::EncodeFmt(&r, measure, fmt);
  std::string out(measure.length(), '\0');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  Rec::EncodeFmt(&r, enc, fmt);
  EXPECT_FALSE(enc.Failed());
  return out;
}

template <class Rec, class Fmt>
bool DecodeFmt(const std::string& bytes, Rec& r, Fmt fmt) {
  std::unique_ptr<char[]> copy(new char[bytes.size()]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  Decoder dec(copy.get(), static_cast<uint32_t>(bytes.size()));
  Rec::EncodeFmt(&r, dec, fmt);
  return dec.Ok();
}

}  // namespace

TEST(StatDataRecord, LayoutsOfEveryFormatBit) {
  StatData s;
  s.wordB = 2;
  s.size = 513;
  s.timeA = 0x0a, s.timeANsecs = 0x1a, s.timeB = 0x0b, s.timeBNsecs = 0x1b;
  s.timeC = 0x0c, s.timeCNsecs = 0x1c, s.timeD = 0x0d, s.timeDNsecs = 0x1d;
  s.wordA = 0xa1, s.wordC = 0xc1, s.wordD = 0xd1, s.wordE = 0xe1;
  EXPECT_EQ(ToHex(EncodeFmt(s, StatData::kFmtShort)), ToHex(kStat72));
  EXPECT_EQ(ToHex(EncodeFmt(s, StatData::kFmtLong)), ToHex(kStat104));
  struct Case {
    const char* name;
    StatDataFormat fmt;
    int32_t flags;
    std::string bytes;
  };
  const std::string times = H("0a00000000000000 0d00000000000000 0c00000000000000 0b00000000000000");
  const std::string sized = H("0102000000000000 a1000000 e1000000");
  const std::string tail = H("c1000000 d1000000");
  const Case cases[] = {
      {"NoHeadWordBLast", 0x0, 0, times + sized + tail + H("02000000")},
      {"NoSizeLeavesOutSizeWordAWordE", 0x100, 0, times + tail + H("02000000")},
      {"HeadWithoutBlockCountOrCounts", 0x10, 0, H("00000000 02000000") + times + sized + tail},
      {"HeadWithBlockCountsUnder0x10", 0x10, 1,
       H("01000000 02000000 10000000 01000000 0700000000000000") + times + sized + tail},
      // 0x1 alone: the head, the block count, and wordB at the end again.
      {"BlockCountWithoutHeadBit", 0x1, 0,
       H("00000000 02000000 0200000000000000") + times + sized + tail + H("02000000")},
      // With 0x1 the counts never travel: their sum does.
      {"BlockCountIsTheSumUnderFlag", 0x11, 1, H("01000000 02000000 0700000000000000") + times + sized + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatData in = s;
    in.flags = c.flags;
    in.blockCounts = {7};
    EXPECT_EQ(ToHex(EncodeFmt(in, c.fmt)), ToHex(c.bytes));
    StatData out;
    ASSERT_TRUE(DecodeFmt(c.bytes, out, c.fmt));
    EXPECT_EQ(out.flags, c.flags);
    EXPECT_EQ(out.blockCounts,
              (c.fmt == 0x10 && c.flags == 1) ? std::vector<uint64_t>{7} : std::vector<uint64_t>{});
    for (size_t len = 0; len < c.bytes.size(); ++len)
      EXPECT_FALSE(DecodeFmt(c.bytes.substr(0, len), out, c.fmt)) << len;
  }
}

TEST(StatDataRecord, BlockCountDerivedOrSummed) {
  struct Case {
    int64_t size;
    int32_t flags;
    std::vector<uint64_t> counts;
    uint64_t want;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {{0, 0, {}, 0},
                        {1, 0, {}, 1},
                        {512, 0, {}, 1},
                        {513, 0, {}, 2},
                        {513, 1, {3, 5}, 8},
                        {1 << 20, 1, {}, 0},
                        {-1, 0, {}, 0},
                        // Sizes at the top of the range round up without
                        // overflowing (a decoded record may carry any size).
                        {kMax - 511, 0, {}, (uint64_t{1} << 54) - 1},
                        {kMax, 0, {}, uint64_t{1} << 54}};
  for (const Case& c : cases) {
    StatData s;
    s.size = c.size;
    s.flags = c.flags;
    s.blockCounts = c.counts;
    std::string bytes = EncodeFmt(s, StatData::kFmtShort);
    ASSERT_EQ(bytes.size(), 72u);
    uint64_t got = 0;
    std::memcpy(&got, bytes.data() + 8, 8);
    EXPECT_EQ(got, c.want) << c.size;
    // The decoded count is discarded: the counts a record held stay.
    StatData d;
    d.blockCounts = {42};
    ASSERT_TRUE(DecodeFmt(bytes, d, StatData::kFmtShort));
    EXPECT_EQ(d.blockCounts, std::vector<uint64_t>{42});
  }
}

TEST(DynamicFileAttribsRecord, FormatSizesAndOrder) {
  DynamicFileAttribs a;
  a.storage_version = 1, a.size = 2, a.blocks = 3, a.mtime_sec = 4, a.mtime_nsec = 5, a.atime_sec = 6,
  a.atime_nsec = 7, a.tiered = 8;
  auto words = [](std::initializer_list<int> v) {
    std::string out;
    for (int x : v) out += std::string(1, static_cast<char>(x)) + Z(7);
    return out;
  };
  const struct {
    int fmt;
    std::string bytes;
  } cases[] = {{0, words({1, 2, 3, 4, 6})},
               {2, words({1, 2, 3, 4, 6, 8})},
               {1, words({1, 2, 3, 4, 5, 6, 7})},
               {3, words({1, 2, 3, 4, 5, 6, 7, 8})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    EXPECT_EQ(ToHex(EncodeFmt(a, c.fmt)), ToHex(c.bytes));
    DynamicFileAttribs d;
    d.mtime_nsec = -1;
    d.tiered = -1;
    ASSERT_TRUE(DecodeFmt(c.bytes, d, c.fmt));
    EXPECT_EQ(d.mtime_nsec, (c.fmt & 1) ? 5 : -1);  // untouched when absent
    EXPECT_EQ(d.tiered, (c.fmt & 2) ? 8 : -1);
    EXPECT_FALSE(DecodeFmt(c.bytes.substr(0, c.bytes.size() - 1), d, c.fmt));
  }
}

TEST(MdsAnswers, ByteFixtures) {
  std::vector<wire::Case> cases = {
      {"ResultAnswer",
       OpCodes::kSetDentryResp,
       0,
       H("feffffff"),
       {},
       [](NetMessage& m) { EXPECT_EQ(As<SetDentryRespMsg>(m).result, -2); }},
      {"ResultAnswerWithPrefix",
       OpCodes::kMovingDentryInsertResp,
       0,
       H("07000000 05000000"),
       {},
       [](NetMessage& m) {
         EXPECT_EQ(m.prefixValue, 7u);
         EXPECT_EQ(As<MovingDentryInsertRespMsg>(m).result, 5);
       },
       true,
       NetMessageHeader::kFlagPrefix},
      {"LocateOwnerWithDepth",
       OpCodes::kLocateOwnerMDSResp,
       0,
       H("00000000") + kEntry + H("09000000"),
       {},
       [](NetMessage& m) {
         auto& r = As<LocateOwnerMDSRespMsg>(m);
         CheckEntry(r.entryInfo.get());
         EXPECT_EQ(r.entryInfo.get().depth, 9);
       }},
      {"CloseWithoutDetails",
       OpCodes::kCloseFileResp,
       0,
       H("04000000"),
       {},
       [](NetMessage& m) { EXPECT_EQ(As<CloseFileRespMsg>(m).result, 4); }},
      // 4 + 1 + 4 + three 8-byte strings: the strings pad from their own start.
      {"CloseDetailsEmptyTexts",
       OpCodes::kCleanupResp,
       0x1,
       H("00000000 01 2a000000 0000000000000000 0000000000000000 0000000000000000"),
       {},
       [](NetMessage& m) {
         auto& r = As<CleanupRespMsg>(m);
         EXPECT_TRUE(r.flag);
         EXPECT_EQ(r.number, 42);
       }},
      {"CloseFlagTwoWritesOne", OpCodes::kCloseFileResp, 0x1,
       H("00000000 02 2a000000 0200000061620000 0000000000000000 0100000063000000"),
       H("00000000 01 2a000000 0200000061620000 0000000000000000 0100000063000000"),
       [](NetMessage& m) {
         auto& r = As<CloseFileRespMsg>(m);
         EXPECT_EQ(r.firstText, "ab");
         EXPECT_EQ(r.thirdText, "c");
       }},
      {"XAttrView",
       OpCodes::kGetMdsXattrResp,
       0,
       H("00000000 03000000 78797a"),
       {},
       [](NetMessage& m) {
         auto& r = As<GetMdsXAttrRespMsg>(m);
         EXPECT_EQ(std::string(r.value.data, r.value.len), "xyz");
       }},
      {"XAttrEmptyView",
       OpCodes::kGetMdsXattrResp,
       0,
       H("00000000 00000000"),
       {},
       [](NetMessage& m) { EXPECT_EQ(As<GetMdsXAttrRespMsg>(m).value.len, 0u); }},
      {"MovedFileBlobAndNestedMap",
       OpCodes::kMovingFileInsertResp,
       0x2,
       H("00000000 02000000 abcd 01000000 07000000 02000000 01000000 0a000000 02000000 14000000"),
       {},
       [](NetMessage& m) {
         auto& r = As<MovingFileInsertRespMsg>(m);
         EXPECT_EQ(std::string(r.blob.data, r.blob.len), H("abcd"));
         EXPECT_EQ(r.numberMap, (std::map<uint32_t, std::map<uint32_t, uint32_t>>{{7, {{1, 10}, {2, 20}}}}));
       }},
      {"MovedFileFlag1ChangesNothing", OpCodes::kMovingFileInsertResp, 0x1, H("00000000 01000000 ee")},
      {"ListingOneEntry",
       OpCodes::kListDirFromOffsetResp,
       0,
       H("0500000000000000 10000000 01000000 0900000000000000 00000000 09000000 01000000 04 "
         "0b000000 01000000 653100 0b000000 01000000 6e3100"),
       {},
       [](NetMessage& m) {
         auto& r = As<ListDirFromOffsetRespMsg>(m);
         EXPECT_EQ(r.listOffset, 5);
         EXPECT_EQ(r.offsets.get(), std::vector<int64_t>{9});
         EXPECT_EQ(r.types.get(), std::vector<uint8_t>{4});
         EXPECT_EQ(r.eids.get(), std::vector<std::string>{"e1"});
         EXPECT_EQ(r.names.get(), std::vector<std::string>{"n1"});
       }},
      {"ListingEmptyWithNumbersAndValues", OpCodes::kListDirFromOffsetResp, 0x3,
       H("0000000000000000 08000000 00000000 00000000 08000000 00000000 08000000 00000000 08000000 00000000 "
         "08000000 00000000 08000000 00000000 10000000 01000000 0100000000000000 08000000 00000000")},
      {"ResyncStats", OpCodes::kGetMdsResyncStatsResp, 0,
       H("01000000") + Z(16) + H("02 11") + Z(7 + 31 * 8) + H("22") + Z(7) + H("01") + Z(16) + H("00 33") +
           Z(7 + 16) + H("44") + Z(7),
       H("01000000") + Z(16) + H("01 11") + Z(7 + 31 * 8) + H("22") + Z(7) + H("01") + Z(16) + H("00 33") +
           Z(7 + 16) + H("44") + Z(7),
       [](NetMessage& m) {
         const MdsResyncJobStats& s = As<GetMdsResyncStatsRespMsg>(m).jobStats.get();
         EXPECT_EQ(s.leadWord, 1);
         EXPECT_TRUE(s.firstSwitch);
         EXPECT_EQ(s.counters[0], 0x11);
         EXPECT_EQ(s.counters[32], 0x22);
         EXPECT_TRUE(s.secondSwitch);
         EXPECT_FALSE(s.thirdSwitch);
         EXPECT_EQ(s.tailValues[0], 0x33);
         EXPECT_EQ(s.tailValues[3], 0x44);
       }},
      {"SetProjectIdWithoutEntry",
       OpCodes::kSetProjectIDResp,
       0,
       H("01000000 02000000"),
       {},
       [](NetMessage& m) { EXPECT_EQ(As<SetProjectIDRespMsg>(m).entry, nullptr); }},
      {"SetProjectIdWithEntry",
       OpCodes::kSetProjectIDResp,
       0x2,
       H("01000000 02000000") + kEntry,
       {},
       [](NetMessage& m) {
         auto& r = As<SetProjectIDRespMsg>(m);
         ASSERT_EQ(r.entry, &r.entry_storage);
         CheckEntry(*r.entry);
       }},
      {"StatShort",
       OpCodes::kStatResp,
       0,
       H("00000000") + kStat72,
       {},
       [](NetMessage& m) { CheckStat(As<StatRespMsg>(m).statData, false); }},
      {"StatLong",
       OpCodes::kStatResp,
       0x2,
       H("00000000") + kStat104,
       {},
       [](NetMessage& m) { CheckStat(As<StatRespMsg>(m).statData, true); }},
      {"StatLongWithExtra",
       OpCodes::kStatResp,
       0x3,
       H("00000000") + kStat104 + H("00000000 00000000 05000000"),
       {},
       [](NetMessage& m) { EXPECT_EQ(As<StatRespMsg>(m).extraValue, 5); }},
      {"BatchStatEmpty", OpCodes::kBatchStatResp, 0, H("08000000 00000000 00000000")},
      {"BatchStatOne",
       OpCodes::kBatchStatResp,
       0,
       H("0c000000 01000000 feffffff 01000000") + kStat104,
       {},
       [](NetMessage& m) {
         auto& r = As<BatchStatRespMsg>(m);
         EXPECT_EQ(r.results.get(), std::vector<int32_t>{-2});
         ASSERT_EQ(r.statDatas.get().size(), 1u);
         CheckStat(r.statDatas.get().front(), true);
       }},
  };
  for (uint16_t op :
       {OpCodes::kMkDirResp, OpCodes::kMkFileResp, OpCodes::kMkLocalDirResp, OpCodes::kMkFileWithPatternResp}) {
    cases.push_back({"EntryAnswer" + std::to_string(op), op, 0, H("00000000") + kEntry, {}, [op](NetMessage& m) {
                       if (op == OpCodes::kMkDirResp) CheckEntry(As<MkDirRespMsg>(m).entryInfo.get());
                       if (op == OpCodes::kMkFileWithPatternResp)
                         CheckEntry(As<MkFileWithPatternRespMsg>(m).entryInfo.get());
                     }});
  }
  ASSERT_EQ(cases[5].payload.size(), 33u);
  ASSERT_EQ(cases[12].payload.size(), 335u);
  ASSERT_EQ(cases.back().payload.size(), 42u);
  wire::Run(Factory(), cases);
}

TEST(MdsAnswers, OddValuesAndHostileInput) {
  const long peak = wire::PeakKiB();
  const std::string huge = H("ffffffff");
  std::vector<wire::Case> cases = {
      // One byte past the record is ignored.
      {"ResyncStatsOneByteMore", OpCodes::kGetMdsResyncStatsResp, 0, Z(336), Z(335), nullptr, true, 0, false},
      {"LocateCutAfterEntry",
       OpCodes::kLocateOwnerMDSResp,
       0,
       H("00000000") + kEntry,
       {},
       [](NetMessage& m) { EXPECT_EQ(As<LocateOwnerMDSRespMsg>(m).entryInfo.get().depth, 0); },
       false},
      {"XAttrLengthBeyondPayload",
       OpCodes::kGetMdsXattrResp,
       0,
       H("00000000") + huge + H("6162"),
       {},
       [](NetMessage& m) { EXPECT_EQ(As<GetMdsXAttrRespMsg>(m).value.len, 0u); },
       false},
      {"NestedMapHugeCount",
       OpCodes::kMovingFileInsertResp,
       0x2,
       H("00000000 00000000") + huge + H("0100"),
       {},
       nullptr,
       false},
      {"NestedMapInnerHugeCount",
       OpCodes::kMovingFileInsertResp,
       0x2,
       H("00000000 00000000 01000000 07000000") + huge,
       {},
       nullptr,
       false},
      {"NestedMapKeyTwiceKeepsTheLater", OpCodes::kMovingFileInsertResp, 0x2,
       H("00000000 00000000 02000000 07000000 01000000 01000000 0a000000 07000000 01000000 02000000 14000000"),
       H("00000000 00000000 01000000 07000000 01000000 02000000 14000000"),
       [](NetMessage& m) {
         EXPECT_EQ(As<MovingFileInsertRespMsg>(m).numberMap,
                   (std::map<uint32_t, std::map<uint32_t, uint32_t>>{{7, {{2, 20}}}}));
       }},
      {"ListingCollectionSizeDisagrees",
       OpCodes::kListDirFromOffsetResp,
       0,
       H("0000000000000000 20000000 01000000 0900000000000000 00000000"),
       {},
       nullptr,
       false},
      {"ListingHugeCount",
       OpCodes::kListDirFromOffsetResp,
       0,
       H("0000000000000000 10000000") + huge,
       {},
       nullptr,
       false},
      {"StringWithoutNul",
       OpCodes::kCloseFileResp,
       0x1,
       H("00000000 00 00000000 01000000 61620000") + Z(16),
       {},
       nullptr,
       false},
      // A count beyond the records keeps the complete ones.
      {"BatchCountBeyondRecords",
       OpCodes::kBatchStatResp,
       0,
       H("08000000 00000000 02000000") + kStat104,
       {},
       [](NetMessage& m) { EXPECT_EQ(As<BatchStatRespMsg>(m).statDatas.get().size(), 1u); },
       false},
      {"BatchHugeCount",
       OpCodes::kBatchStatResp,
       0,
       H("08000000 00000000") + huge + kStat104,
       {},
       [](NetMessage& m) { EXPECT_EQ(As<BatchStatRespMsg>(m).statDatas.get().size(), 1u); },
       false},
      {"BatchResultsHugeCount", OpCodes::kBatchStatResp, 0, H("10000000") + huge + Z(8), {}, nullptr, false},
  };
  wire::Run(Factory(), cases);
  EXPECT_LT(wire::PeakKiB() - peak, 8 * 1024);
}

TEST(MdsAnswers, ListingSanityCheck) {
  LogCapture log(LogDbg);
  // Feature 0x1 with two firstNumbers over one entry.
  const std::string bad =
      H("0000000000000000 10000000 01000000 0900000000000000 00000000 09000000 01000000 04 "
        "0b000000 01000000 653100 0b000000 01000000 6e3100 10000000 02000000 01000000 02000000 "
        "0c000000 01000000 01000000");
  bool ok = true;
  wire::Decode(Factory(), OpCodes::kListDirFromOffsetResp, 0x1, 0, bad, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log.Contains("types=1 names=1 eids=1 offsets=1"));
  EXPECT_TRUE(log.Contains("Sanity check failed"));
  // Any sender can make this answer: its refusal has no backtrace, and many
  // of them write a burst of lines per window of the call site's limiter.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; i++) {
    wire::Decode(Factory(), OpCodes::kListDirFromOffsetResp, 0x1, 0, bad, &ok);
    EXPECT_FALSE(ok);
  }
  const auto windows =
      (std::chrono::steady_clock::now() - start) / std::chrono::milliseconds(LogRateLimit::kPeerIntervalMs);
  size_t lines = 0;
  for (const std::string& l : log.Lines()) lines += l.find("Sanity check failed") != std::string::npos;
  EXPECT_LE(lines, LogRateLimit::kPeerBurst * (static_cast<size_t>(windows) + 2));
  EXPECT_FALSE(log.Contains("Backtrace:"));
  EXPECT_FALSE(log.Contains("Note: No symbols for backtrace available"));
  // The values lists are not checked.
  const std::string values =
      H("0000000000000000 08000000 00000000 00000000 08000000 00000000 08000000 00000000 08000000 00000000 "
        "10000000 01000000 0100000000000000 08000000 00000000");
  wire::Decode(Factory(), OpCodes::kListDirFromOffsetResp, 0x2, 0, values, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(log.Contains("types=0 names=0 eids=0 offsets=0"));
}

TEST(QosAnswers, ByteFixtures) {
  const std::string words = H("01000000 02000000 03000000");
  const std::string values = H("0400000000000000") + Z(48);
  std::vector<wire::Case> cases = {
      // The single record never carries a second text.
      {"SingleRecordOneText",
       OpCodes::kListQosInfoResp,
       0x1,
       H("00000000") + words + values + H("01000000 71000000"),
       {},
       [](NetMessage& m) {
         auto& r = As<ListQosInfoRespMsg>(m);
         EXPECT_EQ(r.words[2], 3u);
         EXPECT_EQ(r.values[0], 4u);
         EXPECT_EQ(r.text, "q");
       }},
      {"ItemsWithText2",
       OpCodes::kListQosInfoResp,
       0x1,
       H("01000000 5c000000 01000000") + words + values + H("01000000 61000000 01000000 62000000"),
       {},
       [](NetMessage& m) {
         auto& r = As<ListQosInfoRespMsg>(m);
         ASSERT_EQ(r.items.size(), 1u);
         EXPECT_EQ(r.items[0].text2, "b");
       }},
      {"ItemsWithoutText2", OpCodes::kListQosInfoResp, 0,
       H("01000000 54000000 01000000") + words + values + H("01000000 61000000")},
      {"QosEmptyItems", OpCodes::kListQosInfoResp, 0, H("02000000 08000000 00000000")},
      // SLA texts are length + 5 bytes: no fill.
      {"SlaOneItem",
       OpCodes::kGetSlaDataResp,
       0,
       H("09000000 4c000000 01000000 02000000 616200 00000000 00") + values,
       {},
       [](NetMessage& m) {
         auto& r = As<GetSlaDataRespMsg>(m);
         EXPECT_EQ(r.word1, 9u);
         ASSERT_EQ(r.items.size(), 1u);
         EXPECT_EQ(r.items[0].text, "ab");
         EXPECT_EQ(r.items[0].values[0], 4u);
       }},
      {"SlaEmptyItems", OpCodes::kGetSlaDataResp, 0, H("00000000 08000000 00000000")},
      {"AnalysisOneValue",
       OpCodes::kGetAnalysisInfoResp,
       0,
       H("2c000000 01000000") + words + H("10000000 01000000 0500000000000000 00000000 00000000"),
       {},
       [](NetMessage& m) {
         auto& r = As<GetAnalysisInfoRespMsg>(m);
         ASSERT_EQ(r.items.size(), 1u);
         EXPECT_EQ(r.items[0].values, std::vector<uint64_t>{5});
       }},
      // No values decodes to none, not to the twelve zeros of a new record.
      {"AnalysisNoValues",
       OpCodes::kGetAnalysisInfoResp,
       0,
       H("24000000 01000000") + words + H("08000000 00000000 00000000 00000000"),
       {},
       [](NetMessage& m) { EXPECT_TRUE(As<GetAnalysisInfoRespMsg>(m).items.at(0).values.empty()); }},
      {"AnalysisEmptyItems", OpCodes::kGetAnalysisInfoResp, 0, H("08000000 00000000")},
      {"AnalysisNestedSizeDisagrees",
       OpCodes::kGetAnalysisInfoResp,
       0,
       H("2c000000 01000000") + words + H("18000000 01000000 0500000000000000 00000000 00000000"),
       {},
       nullptr,
       false},
      {"QosHugeCount", OpCodes::kListQosInfoResp, 0, H("01000000 54000000 ffffffff") + words, {}, nullptr, false},
  };
  EXPECT_EQ(AnalysisData{}.values, std::vector<uint64_t>(12, 0));
  wire::Run(Factory(), cases);
}

TEST(RecycleAnswers, ByteFixtures) {
  // Recycle: codever 1, aux 2, path "p", active, expire -1, inode 3, space 4, threads 5.
  const std::string rec =
      H("01000000 02000000 01000000 7000 01 ffffffffffffffff 0300000000000000 0400000000000000 05000000");
  // RecycleKv: word1 1, three empty texts around word2 2 and value1 3, flag,
  // then value2 4 before word3 5, word4 6, word5 7, tail byte 8.
  const std::string kv =
      H("01000000 0000000000 0000000000 02000000 0300000000000000 0000000000 01 0400000000000000 05000000 "
        "06000000 07000000 08");
  const std::string task =
      H("01000000 0200000000000000 03000000 04000000 0000000000 0000000000 0100000061 00 05000000") +
      H("0600000000000000") + Z(32) + H("07 08");
  std::vector<wire::Case> cases = {
      {"RecycleMapForOp0",
       OpCodes::kRecycleResp,
       0,
       H("00000000 00000000 01000000 04000000") + rec,
       {},
       [](NetMessage& m) {
         auto& r = As<recycle::RecycleRespMsg>(m);
         ASSERT_EQ(r.recycles.count(4), 1u);
         const recycle::Recycle& v = r.recycles.at(4);
         EXPECT_EQ(v.aux, 2u);
         EXPECT_EQ(v.path, "p");
         EXPECT_EQ(v.expire_time, -1);
         EXPECT_EQ(v.threads, 5u);
       }},
      {"RecycleNoMapForOp2",
       OpCodes::kRecycleResp,
       0,
       H("02000000 00000000"),
       {},
       [](NetMessage& m) { EXPECT_TRUE(As<recycle::RecycleRespMsg>(m).recycles.empty()); }},
      {"MdsOpKvsErrFirst",
       OpCodes::kRecycleMdsOpResp,
       0,
       H("00000000 65000000 01000000 01000000 6100") + kv,
       {},
       [](NetMessage& m) {
         auto& r = As<recycle::RecycleMdsOpRespMsg>(m);
         EXPECT_EQ(r.op, 101u);
         const recycle::RecycleKv& v = r.kvs.at("a");
         EXPECT_EQ(v.value2, 4u);
         EXPECT_EQ(v.word3, 5u);
         EXPECT_EQ(v.tail_byte, 8);
         EXPECT_EQ(v.local_byte, 3);
       }},
      {"MdsOpRecycles",
       OpCodes::kRecycleMdsOpResp,
       0,
       H("00000000 66000000 01000000 09000000") + rec,
       {},
       [](NetMessage& m) { EXPECT_EQ(As<recycle::RecycleMdsOpRespMsg>(m).recycles.count(9), 1u); }},
      {"MdsOpOtherNoMap", OpCodes::kRecycleMdsOpResp, 0, H("18000000 07000000")},
      {"TaskMap",
       OpCodes::kRecycleTaskOpResp,
       0,
       H("01000000 00000000 01000000 0b000000") + task,
       {},
       [](NetMessage& m) {
         const recycle::RecycleTask& t = As<recycle::RecycleTaskOpRespMsg>(m).tasks.at(11);
         EXPECT_EQ(t.text3, "a");
         EXPECT_EQ(t.values[0], 6u);
         EXPECT_EQ(t.byte1, 7);
         EXPECT_EQ(t.byte2, 8);
       }},
      {"DeleteFileResult", OpCodes::kRecycleDeleteFileResp, 0, H("05000000")},
      {"ReMkFileResult", OpCodes::kReMkFileFromRecyclingResp, 0, H("06000000")},
      {"GcProgress",
       OpCodes::kQueryGcDeletedProgressResp,
       0,
       H("01000000 10000000 01000000 0200000000000000 10000000 01000000 ffffffffffffffff 08000000 00000000 "
         "08000000 00000000 03000000 01"),
       {},
       [](NetMessage& m) {
         auto& r = As<QueryGcDeletedProgressRespMsg>(m);
         EXPECT_EQ(r.word1, 1u);
         EXPECT_EQ(r.numbers1, std::vector<uint64_t>{2});
         ASSERT_EQ(r.times.size(), 1u);
         EXPECT_EQ(r.times[0].time_since_epoch().count(), -1);
         EXPECT_EQ(r.word2, 3u);
         EXPECT_TRUE(r.flag);
       }},
  };
  wire::Run(Factory(), cases);
  const long peak = wire::PeakKiB();
  std::vector<wire::Case> hostile = {
      {"KeyTwiceKeepsTheLater", OpCodes::kRecycleResp, 0,
       H("01000000 00000000 02000000 04000000") + rec + H("04000000") + rec.substr(0, rec.size() - 4) +
           H("09000000"),
       H("01000000 00000000 01000000 04000000") + rec.substr(0, rec.size() - 4) + H("09000000"),
       [](NetMessage& m) { EXPECT_EQ(As<recycle::RecycleRespMsg>(m).recycles.at(4).threads, 9u); }},
      {"RecycleHugeCount",
       OpCodes::kRecycleResp,
       0,
       H("00000000 00000000 ffffffff 04000000"),
       {},
       nullptr,
       false},
      {"KvHugeCount",
       OpCodes::kRecycleMdsOpResp,
       0,
       H("00000000 65000000 ffffffff 01000000"),
       {},
       nullptr,
       false},
      {"TaskHugeCount", OpCodes::kRecycleTaskOpResp, 0, H("00000000 00000000 ffffffff"), {}, nullptr, false},
      {"GcCollectionSizeDisagrees",
       OpCodes::kQueryGcDeletedProgressResp,
       0,
       H("01000000 18000000 01000000 0200000000000000"),
       {},
       nullptr,
       false},
      {"KvMapKeepsEntriesBeforeTheFault",
       OpCodes::kRecycleMdsOpResp,
       0,
       H("00000000 65000000 02000000 01000000 6100") + kv + H("01000000 62"),
       {},
       [](NetMessage& m) { EXPECT_EQ(As<recycle::RecycleMdsOpRespMsg>(m).kvs.size(), 1u); },
       false},
  };
  wire::Run(Factory(), hostile);
  EXPECT_LT(wire::PeakKiB() - peak, 8 * 1024);
}

TEST(RecycleAnswers, TextsAndOrder) {
  recycle::RecycleMdsOpRespMsg mds;
  mds.op = 101;
  for (const char* k : {"a", "b", "c"}) mds.kvs[k];
  EXPECT_EQ(mds.ToStr(), "(op=101, err=OK, map=3)");
  recycle::RecycleRespMsg resp;
  resp.op = 1;
  resp.err = ZarnErr_InvalidArgument;
  resp.recycles[1];
  EXPECT_EQ(resp.ToStr(), "(op=1 err=" + ZarnErrToStr(ZarnErr_InvalidArgument) + " mapsize=1)");
  recycle::RecycleTaskOpRespMsg task;
  task.op = 3;
  task.err = ZarnErr_DontExist;
  EXPECT_EQ(task.ToStr(), "(op=3, err=" + ZarnErrToStr(ZarnErr_DontExist) + ")");

  recycle::RecycleKvMap kvs;
  for (const char* k : {"a/b", "a/bc", "a/b/c", "a0"}) kvs[k];
  std::vector<std::string> order;
  for (const auto& [k, v] : kvs) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "a/b", "a/bc", "a/b/c"}));
  recycle::RecycleCompare less;
  EXPECT_TRUE(less("\xC3", "a"));
  EXPECT_FALSE(less("a", "\xC3"));
  EXPECT_TRUE(less("a", "/"));
  EXPECT_FALSE(less("ab", "ab"));
}

namespace {

ClientAccess Rule(int32_t type, uint32_t w1 = 0, int32_t w2 = 0, int32_t w3 = 0, int32_t w4 = -1,
                  std::string text = "", uint8_t last_addr = 0) {
  ClientAccess r;
  r.type = type;
  r.word1 = w1;
  r.word2 = w2;
  r.word3 = w3;
  r.word4 = w4;
  r.text = std::move(text);
  r.addr6[15] = last_addr;
  return r;
}

}  // namespace

TEST(ClientAccessAnswers, ByteFixtures) {
  // A type-3 rule with an empty text: 24 bytes, then length 0 and a NUL.
  const std::string rule3 = H("03000000 01000000 00000000 00000000 ffffffff ffffffff 00000000 00");
  const std::string rule5 = H("05000000 00000000 00000000 00000000 18000000 ffffffff") + Z(15) + H("01");
  ASSERT_EQ(rule3.size(), 29u);
  std::vector<wire::Case> cases = {
      {"EmptyMap",
       OpCodes::kListClientAccessMapResp,
       0,
       H("00000000"),
       {},
       [](NetMessage& m) { EXPECT_TRUE(As<ListClientAccessMapRespMsg>(m).own_map.empty()); }},
      {"KeyWithoutIds", OpCodes::kListCliAccessMapResp, 0, H("01000000 01000000 6b00 00000000")},
      {"TwoRules",
       OpCodes::kListClientAccessMapResp,
       0,
       H("01000000 01000000 6b00 01000000 03000000 4d000000 02000000") + rule3 + rule5,
       {},
       [](NetMessage& m) {
         auto& r = As<ListClientAccessMapRespMsg>(m);
         EXPECT_EQ(r.access_map, &r.own_map);
         const auto& rules = r.own_map.at("k").at(3);
         ASSERT_EQ(rules.size(), 2u);
         EXPECT_EQ(rules.rbegin()->addr6[15], 1);
         EXPECT_EQ(rules.rbegin()->word4, 24);
       }},
      // A type outside 0-5 travels without text or address.
      {"OddTypeCarriedBare", OpCodes::kListCliAccessMapResp, 0,
       H("01000000 01000000 6b00 01000000 03000000 20000000 01000000 09000000 00000000 00000000 00000000 "
         "00000000 00000000")},
      {"AuditTexts",
       OpCodes::kListLogAuditInfoResp,
       0,
       H("01000000 6100 02000000 626300"),
       {},
       [](NetMessage& m) {
         EXPECT_EQ(As<ListLogAuditInfoRespMsg>(m).text, "a");
         EXPECT_EQ(As<ListLogAuditInfoRespMsg>(m).text2, "bc");
       }},
  };
  wire::Run(Factory(), cases);
  const std::string rule0 = H("00000000 07000000 00000000 00000000 ffffffff ffffffff");
  const long peak = wire::PeakKiB();
  std::vector<wire::Case> hostile = {
      {"SameRuleTwiceHeldOnce", OpCodes::kListCliAccessMapResp, 0,
       H("01000000 01000000 6b00 01000000 03000000 38000000 02000000") + rule0 + rule0,
       H("01000000 01000000 6b00 01000000 03000000 20000000 01000000") + rule0,
       [](NetMessage& m) { EXPECT_EQ(As<ListCliAccessMapRespMsg>(m).access_map.at("k").at(3).size(), 1u); }},
      // A repeated text key or id is emptied and read anew.
      {"RepeatedKeysReadAnew", OpCodes::kListCliAccessMapResp, 0,
       H("02000000 01000000 6b00 01000000 03000000 20000000 01000000") + rule0 +
           H("01000000 6b00 02000000 04000000 08000000 00000000 04000000 20000000 01000000") + rule0,
       H("01000000 01000000 6b00 01000000 04000000 20000000 01000000") + rule0,
       [](NetMessage& m) {
         const auto& inner = As<ListCliAccessMapRespMsg>(m).access_map.at("k");
         EXPECT_EQ(inner.count(3), 0u);
         EXPECT_EQ(inner.at(4).size(), 1u);
       }},
      {"HugeKeyCount", OpCodes::kListClientAccessMapResp, 0, H("ffffffff 01000000 6b00"), {}, nullptr, false},
      {"HugeIdCount",
       OpCodes::kListClientAccessMapResp,
       0,
       H("01000000 01000000 6b00 ffffffff"),
       {},
       nullptr,
       false},
      {"HugeRuleCount",
       OpCodes::kListClientAccessMapResp,
       0,
       H("01000000 01000000 6b00 01000000 03000000 20000000 ffffffff") + rule0,
       {},
       nullptr,
       false},
      {"RuleSetSizeDisagrees",
       OpCodes::kListClientAccessMapResp,
       0,
       H("01000000 01000000 6b00 01000000 03000000 21000000 01000000") + rule0 + H("00"),
       {},
       nullptr,
       false},
      {"AddressCutShort",
       OpCodes::kListClientAccessMapResp,
       0,
       H("01000000 01000000 6b00 01000000 03000000 28000000 01000000 04000000") + Z(20) + Z(8),
       {},
       nullptr,
       false},
  };
  wire::Run(Factory(), hostile);
  EXPECT_LT(wire::PeakKiB() - peak, 8 * 1024);
}

TEST(ClientAccessOrder, SameTypeRulesAsGiven) {
  struct Case {
    const char* name;
    ClientAccess a, b;
  };  // a < b, and not b < a
  const Case cases[] = {
      {"Type0Word1Unsigned", Rule(0, 1), Rule(0, 0xFFFFFFFF)},
      {"Type1Word2Signed", Rule(1, 5, -1), Rule(1, 5, 1)},
      {"Type1Word1Unsigned", Rule(1, 1, 9), Rule(1, 0xFFFFFFFF, 0)},
      {"Type1Word3", Rule(1, 5, 1, 2), Rule(1, 5, 1, 3)},
      {"Type2Word4", Rule(2, 5, 0, 0, -3), Rule(2, 5, 0, 0, 4)},
      {"Type3TextBytesUnsigned", Rule(3, 0, 0, 0, -1, "a"), Rule(3, 0, 0, 0, -1, "\xC3")},
      {"Type3PrefixFirst", Rule(3, 0, 0, 0, -1, "ab"), Rule(3, 0, 0, 0, -1, "abc")},
      {"Type4Address", Rule(4, 9, 0, 0, -1, "", 1), Rule(4, 0, 0, 0, -1, "", 2)},
      {"Type5SameAddressWord4", Rule(5, 0, 0, 0, 16), Rule(5, 0, 0, 0, 24)},
      {"Type5AddressBeforeWord4", Rule(5, 0, 0, 0, 24, "", 1), Rule(5, 0, 0, 0, 16, "", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.a < c.b);
    EXPECT_FALSE(c.b < c.a);
  }
  EXPECT_FALSE(Rule(7, 1) < Rule(7, 2));
  EXPECT_FALSE(Rule(1, 1, 1, 1) < Rule(1, 1, 1, 1));
}

TEST(ClientAccessOrder, MixedTypesOrderByTypeAndLog) {
  LogCapture log(LogInfo);
  // The rule pair that made both a<b and b<a hold when one side's type
  // decided the keys.
  ClientAccess a = Rule(2, 0, 0, 0, 5);
  ClientAccess b = Rule(5, 1, 0, 0, 3);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(log.Contains("Unexpected condition "));
  // A type-0 rule against a type-3 rule: the type decides, whatever word1 says.
  EXPECT_TRUE(Rule(0, 9) < Rule(3, 1));
  EXPECT_FALSE(Rule(3, 1) < Rule(0, 9));
}

TEST(ClientAccessOrder, StrictWeakOrderOverRandomRules) {
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  std::vector<ClientAccess> rules;
  for (int i = 0; i < 300; ++i) {
    ClientAccess r =
        Rule(pick(8), static_cast<uint32_t>(pick(3)) * 0x7FFFFFFFu, pick(3) - 1, pick(3) - 1, pick(3) - 1,
             std::string(pick(3), static_cast<char>('a' + pick(2))), static_cast<uint8_t>(pick(2)));
    rules.push_back(r);
  }
  for (const auto& a : rules)
    for (const auto& b : rules) ASSERT_FALSE(a < b && b < a);
  for (int i = 0; i < 20000; ++i) {
    const ClientAccess& a = rules[pick(300)];
    const ClientAccess& b = rules[pick(300)];
    const ClientAccess& c = rules[pick(300)];
    if (a < b && b < c) {
      ASSERT_TRUE(a < c);
    }
    // Equivalence is transitive too.
    auto eq = [](const ClientAccess& x, const ClientAccess& y) { return !(x < y) && !(y < x); };
    if (eq(a, b) && eq(b, c)) {
      ASSERT_TRUE(eq(a, c));
    }
  }
  std::set<ClientAccess> set(rules.begin(), rules.end());
  for (const auto& r : rules) EXPECT_EQ(set.count(r), 1u);
  std::vector<ClientAccess> sorted(set.begin(), set.end());
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_TRUE(sorted[i - 1] < sorted[i]);
}
