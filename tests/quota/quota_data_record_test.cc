#include "quota/quota_data_record.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex_bytes.h"
#include "support/log_capture.h"

namespace {

QuotaData Rec(uint32_t id, uint64_t size, uint64_t inodes, int32_t type = QuotaDataType_USER) {
  QuotaData d;
  d.id = id;
  d.type = type;
  d.size = size;
  d.inodes = inodes;
  d.valid = true;
  return d;
}

Bytes& Put(Bytes& b, const QuotaData& d) { return b.u64(d.size).u64(d.inodes).u32(d.id).u32(d.type).u8(d.valid); }

TEST(QuotaDataRecord, BytesOfTheRecord) {
  std::string out;
  ASSERT_TRUE(EncodeQuotaDataMapForOsd({}, out));
  EXPECT_EQ(out, Bytes().u32(8).u32(0).b);

  QuotaDataMapForOsd map;
  map[7][1001] = Rec(1001, 0, 1, QuotaDataType_GROUP);
  map[7][1000] = Rec(1000, 4096, 3);
  ASSERT_TRUE(EncodeQuotaDataMapForOsd(map, out));
  Bytes want;
  want.u32(64).u32(1).u16(7).u32(2);
  Put(want, map[7][1000]);
  Put(want, map[7][1001]);
  EXPECT_EQ(out.size(), 64u);
  EXPECT_EQ(out, want.b);

  QuotaDataMapForOsd back{{3, {{1, Rec(1, 1, 1)}}}};
  ASSERT_TRUE(DecodeQuotaDataMapForOsd(out.data(), out.size(), back));
  EXPECT_EQ(back, map);
  ASSERT_TRUE(DecodeQuotaDataMapForOsd(Bytes().u32(8).u32(0).b.data(), 8, back));
  EXPECT_TRUE(back.empty());
}

TEST(QuotaDataRecord, DecodeFaultsAndRepeats) {
  const QuotaData a = Rec(1000, 4096, 3), b = Rec(1001, 10, 2);
  Bytes one;
  one.u32(64).u32(1).u16(7).u32(2);
  Put(one, a);
  Put(one, b);
  struct Case {
    const char* name;
    std::string value;
    bool ok;
    QuotaDataMapForOsd want;
  };
  Bytes size_plus_one = one;
  size_plus_one.b[0] = 65;
  Bytes trailing = one;
  trailing.u8(0);
  Bytes repeated_id;
  repeated_id.u32(64).u32(1).u16(7).u32(2);
  Put(repeated_id, a);
  Put(repeated_id, Rec(1000, 1, 1));
  Bytes repeated_osd;
  repeated_osd.u32(8 + 6 + 25 + 6 + 25).u32(2).u16(7).u32(1);
  Put(repeated_osd, a);
  repeated_osd.u16(7).u32(1);
  Put(repeated_osd, b);
  Bytes huge_count;
  huge_count.u32(64).u32(1).u16(7).u32(0xFFFFFFFF);
  Put(huge_count, a);
  const Case cases[] = {
      {"byte size one too large", size_plus_one.b, false, {{7, {{1000, a}, {1001, b}}}}},
      // The byte size names where the last entry ends; bytes after it are not read.
      {"trailing byte", trailing.b, true, {{7, {{1000, a}, {1001, b}}}}},
      {"empty value", "", false, {}},
      {"shorter than the head", std::string(7, '\0'), false, {}},
      {"cut inside the second record", one.b.substr(0, 50), false, {{7, {{1000, a}}}}},
      {"cut inside the osd entry", one.b.substr(0, 11), false, {}},
      {"a repeated id keeps the first", repeated_id.b, true, {{7, {{1000, a}}}}},
      {"a repeated osd starts over", repeated_osd.b, true, {{7, {{1001, b}}}}},
      {"record count beyond the value", huge_count.b, false, {{7, {{1000, a}}}}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    QuotaDataMapForOsd got{{9, {}}};
    EXPECT_EQ(DecodeQuotaDataMapForOsd(c.value.data(), c.value.size(), got), c.ok) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(log.Contains("Failed to decode quota data from etcd"), !c.ok) << c.name;
  }
}

}  // namespace
