#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/quota_block_device_fs_type.h"
#include "common/unit_tools.h"

TEST(UnitToolsTest, HumanStrToInt64) {
  struct Row {
    const char* text;
    int64_t want;
  } rows[] = {
      {"4k", 4096},
      {"4K", 4096},
      {"2E", int64_t{1} << 61},
      {"0", 0},
      {"", 0},
      {"k", 0},
      {" 7", 7},
      {"-1m", -1048576},
      {"10KB", 10},
      {"1.5G", int64_t{1} << 30},
      {"123", 123},
      // Beyond the range the lenient reader saturates rather than wrapping
      // into a negative size.
      {"8E", INT64_MAX},
      {"-9E", INT64_MIN},
      {"99999999999999999999k", INT64_MAX},
  };
  for (const auto& r : rows) EXPECT_EQ(UnitTools::HumanStrToInt64(r.text), r.want) << r.text;
}

TEST(UnitToolsTest, IsValidHumanStr) {
  for (const char* t : {"0", "007", "64M", "1e", "5t"}) EXPECT_TRUE(UnitTools::IsValidHumanStr(t)) << t;
  for (const char* t : {"k", "64MB", "64 M", "+64M", "1.5G", "", "1B", "-1"}) {
    EXPECT_FALSE(UnitTools::IsValidHumanStr(t)) << t;
  }
}

TEST(UnitToolsTest, HumanStrToUInt64Limit) {
  struct Row {
    const char* text;
    uint64_t limit;
    bool binary, refuse_b;
    bool ok;
    uint64_t want;
  } rows[] = {
      {"1k", UINT64_MAX, true, false, true, 1024},
      {"1B", UINT64_MAX, true, false, true, 1},
      {"1b", UINT64_MAX, true, true, true, 1},
      {"18446744073709551615", UINT64_MAX, true, false, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, true, false, false, UINT64_MAX},
      {"15e", UINT64_MAX, true, false, true, 15ull << 60},
      {"16e", UINT64_MAX, true, false, false, 16},
      {"01k", UINT64_MAX, true, false, false, 1},
      {"+1k", UINT64_MAX, true, false, false, 1},
      {"1.5k", UINT64_MAX, true, false, false, 1},
      {"1kb", UINT64_MAX, true, false, false, 1},
      {"-1", UINT64_MAX, true, false, false, UINT64_MAX},
      {"", UINT64_MAX, true, false, false, 0},
      {"k", UINT64_MAX, true, false, false, 0},
      {"0k", UINT64_MAX, true, false, true, 0},
      {"1k", 1000, true, false, false, 1},
      {"1000", 1000, true, false, true, 1000},
      {"1001", 1000, true, false, false, 1001},
      {"1k", UINT64_MAX, false, false, true, 1000},
      {"100b", UINT64_MAX, false, false, true, 100},
      {"100b", UINT64_MAX, false, true, false, 100},
  };
  for (const auto& r : rows) {
    uint64_t out = 77;
    EXPECT_EQ(UnitTools::HumanStrToUInt64Limit(r.text, out, r.limit, r.binary, r.refuse_b), r.ok) << r.text;
    EXPECT_EQ(out, r.want) << r.text;
  }
}

TEST(UnitToolsTest, UnitNamesAndFixedConversions) {
  EXPECT_EQ(UnitTools::XbyteToByte(1.5, "KiB"), 1536);
  EXPECT_EQ(UnitTools::XbyteToByte(2, "EiB"), int64_t{1} << 61);
  EXPECT_EQ(UnitTools::XbyteToByte(2.7, "Byte"), 2);
  EXPECT_EQ(UnitTools::XbyteToByte(3, "KB"), 3);
  EXPECT_EQ(UnitTools::ByteUnitToDouble("GB"), 1073741824.0);
  EXPECT_EQ(UnitTools::ByteUnitToDouble("B"), 1.0);
  EXPECT_EQ(UnitTools::ByteUnitToDouble("gb"), -1.0);
  struct Norm {
    const char *in, *out;
  } norms[] = {{"tb", "TB"}, {"Gb", "GB"}, {"mB", "MB"}, {"KB", "KB"}, {"b", "B"},
               {"B", "B"},   {"KiB", ""},  {"xb", ""},   {"", ""}};
  for (const auto& n : norms) EXPECT_EQ(UnitTools::NormalizeByteUnits(n.in), n.out) << n.in;
  EXPECT_EQ(UnitTools::KBToByte(1.5), 1536);
  EXPECT_EQ(UnitTools::MBToByte(-0.9999999), -1048575);
  EXPECT_EQ(UnitTools::GBToByte(1), 1073741824);
  EXPECT_EQ(UnitTools::TBToByte(1), int64_t{1} << 40);
  EXPECT_EQ(UnitTools::PBToByte(1), int64_t{1} << 50);
  EXPECT_EQ(UnitTools::ByteToMB(1572864), 1.5);
}

TEST(UnitToolsTest, Int64ToHumanStrRoundTrips) {
  struct Row {
    int64_t v;
    const char* want;
  } rows[] = {{0, "0"},
              {1024, "1K"},
              {1048576, "1M"},
              {1025, "1025"},
              {1536, "1536"},
              {3145728, "3M"},
              {-1024, "-1K"},
              {-2147483648LL, "-2G"},
              {1073741824, "1G"},
              {INT64_MIN, "-8E"},
              {INT64_MAX, "9223372036854775807"}};
  for (const auto& r : rows) {
    EXPECT_EQ(UnitTools::Int64ToHumanStr(r.v), r.want) << r.v;
    EXPECT_EQ(UnitTools::HumanStrToInt64(r.want), r.v) << r.want;
  }
}

TEST(UnitToolsTest, RoundedFormatters) {
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(5, true), "5.0B");
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(999, false), "999B");
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(-5000, false), "-5000.0B");
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(1500, false), "1.5KB ");
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(1536, true), "1.5KiB");
  EXPECT_EQ(UnitTools::Int64ToHumanStrDecimal(20000000, false), "20MB ");
  EXPECT_EQ(UnitTools::UInt64ToHumanStr(0, true), "0B");
  EXPECT_EQ(UnitTools::UInt64ToHumanStr(999, false), "999B");
  EXPECT_EQ(UnitTools::UInt64ToHumanStr(1023, true), "1023B");
  EXPECT_EQ(UnitTools::UInt64ToHumanStr(1024, true), "1KiB");
  EXPECT_EQ(UnitTools::UInt64ToHumanStr(1536, true), "1.5KiB");
  EXPECT_EQ(UnitTools::UInt64ToHumanStr(1000, false), "1KB");
  EXPECT_EQ(UnitTools::UInt64ToHumanStr(1048535, true), "1MiB");
  EXPECT_EQ(UnitTools::UInt64ToHumanStr(UINT64_MAX, true), "16EiB");
  std::string unit;
  EXPECT_EQ(UnitTools::ByteToXbyte(1024, unit), 1024.0);
  EXPECT_EQ(unit, "Byte");
  EXPECT_EQ(UnitTools::ByteToXbyte(1025, unit), 1025.0 / 1024);
  EXPECT_EQ(unit, "KiB");
  EXPECT_EQ(UnitTools::ByteToXbyte(1536, unit, true), 1.5);
  EXPECT_EQ(unit, "KiB");
  EXPECT_EQ(UnitTools::ByteToXbyte(INT64_MAX, unit), 8.0);
  EXPECT_EQ(unit, "EiB");
  EXPECT_EQ(UnitTools::MBToXbyte(1024, unit), 1024.0);
  EXPECT_EQ(unit, "MiB");
  EXPECT_EQ(UnitTools::MBToXbyte(3 * 1024 * 1024 + 1, unit, true), 3.0);
  EXPECT_EQ(unit, "TiB");
}

TEST(UnitToolsTest, TimeTexts) {
  struct Row {
    const char* text;
    bool valid;
    int64_t secs;
  } rows[] = {
      {"30", true, 30},
      {"30s", true, 30},
      {"2h", true, 7200},
      {"7D", true, 7 * 86400},
      {"0m", true, 0},
      {"1d", true, 86400},
      {"90", true, 90},
      {"9223372036854775807", true, INT64_MAX},
      {"106751991167300d", true, 106751991167300LL * 86400},
      {"106751991167301d", false, INT64_MAX},
      {"1w", false, 1},
      {"-1h", false, -3600},
      {"h", false, 0},
      {"", false, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(UnitTools::IsValidTimeHumanStr(r.text), r.valid) << r.text;
    EXPECT_EQ(UnitTools::TimeHumanStrToInt64(r.text), r.secs) << r.text;
  }
}

TEST(UnitToolsTest, QuotaBlocks) {
  EXPECT_EQ(UnitTools::QuotaBlockCountToByte(8, QuotaBlockDeviceFsType_XFS), 4096u);
  EXPECT_EQ(UnitTools::QuotaBlockCountToByte(8, QuotaBlockDeviceFsType_EXTX), 8u);
  EXPECT_EQ(UnitTools::QuotaBlockCountToByte(8, QuotaBlockDeviceFsType_UNKNOWN), 8u);
  EXPECT_EQ(UnitTools::QuotaBlockCountToHumanStr(3 * 1024 * 1024, QuotaBlockDeviceFsType_XFS), "1.500 GiB");
  EXPECT_EQ(UnitTools::QuotaBlockCountToHumanStr(100, QuotaBlockDeviceFsType_EXTX), "100.000 Byte");
  std::ostringstream os;
  os << QuotaBlockDeviceFsType_UNKNOWN << "|" << QuotaBlockDeviceFsType_EXTX << "|" << QuotaBlockDeviceFsType_XFS
     << "|" << static_cast<QuotaBlockDeviceFsType>(7);
  EXPECT_EQ(os.str(), "Unknown|Ext2/3/4|XFS|Invalid");
}
