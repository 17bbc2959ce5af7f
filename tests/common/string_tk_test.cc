#include <gtest/gtest.h>

#include <list>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/string_tk.h"

TEST(StringTkTest, NumberReaders) {
  EXPECT_EQ(StringTk::StrToInt("  -42x"), -42);
  EXPECT_EQ(StringTk::StrToInt("abc"), 0);
  EXPECT_EQ(StringTk::StrToUInt("4294967295"), 4294967295u);
  EXPECT_EQ(StringTk::StrToUInt("x1"), 0u);
  EXPECT_EQ(StringTk::StrHexToUInt("3E8"), 1000u);
  EXPECT_EQ(StringTk::StrHexToUInt("0xff"), 255u);
  EXPECT_EQ(StringTk::StrHexToUInt("zz"), 0u);
  EXPECT_EQ(StringTk::StrOctalToUInt("755"), 0755u);
  EXPECT_EQ(StringTk::StrToInt64("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(StringTk::StrToInt64("-99999999999999999999"), INT64_MIN);
  EXPECT_EQ(StringTk::StrToUInt64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(StringTk::StrToUInt64(""), 0u);
  std::vector<uint16_t> v{9};
  StringTk::StrToUInt16Vec(",1,,65537,x", &v);
  EXPECT_EQ(v, (std::vector<uint16_t>{9, 1, 1, 0}));
}

TEST(StringTkTest, StrToBoolWords) {
  struct Row {
    const char* text;
    bool want;
  } rows[] = {{"1", true},  {"YES", true}, {"True", true}, {"y", true},  {"On", true},
              {"2", false}, {"10", false}, {"", false},    {"0", false}, {"yes ", false}};
  for (const auto& r : rows) EXPECT_EQ(StringTk::StrToBool(r.text), r.want) << r.text;
}

TEST(StringTkTest, NumberWriters) {
  EXPECT_EQ(StringTk::UIntToHexStr(255), "FF");
  EXPECT_EQ(StringTk::UInt16ToHexStr(0xABC), "ABC");
  EXPECT_EQ(StringTk::UInt64ToSortStr(42), "00000000000000000042");
  EXPECT_EQ(StringTk::UInt64ToStr(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(StringTk::Int64ToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(StringTk::UInt64ToHexStr(UINT64_MAX), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(StringTk::DoubleToStr(1.5), "1.500");
  EXPECT_EQ(StringTk::DoubleToStr(2.0, 1), "2.0");
  // A double text longer than 31 characters is cut at the buffer.
  EXPECT_EQ(StringTk::DoubleToStr(1e40).size(), 31u);
  EXPECT_EQ(StringTk::BoolToStr(false), "false");
  std::vector<uint16_t> v16{1, 2, 65535};
  std::list<uint16_t> l16{7};
  std::vector<uint8_t> v8{65, 0};
  std::vector<std::string> vs{"a", "", "b"};
  std::vector<uint16_t> empty;
  EXPECT_EQ(StringTk::UInt16VecToStr(&v16), "1,2,65535");
  EXPECT_EQ(StringTk::UInt16VecToStr(&empty), "");
  EXPECT_EQ(StringTk::UInt16ListToStr(&l16), "7");
  EXPECT_EQ(StringTk::UInt8VecToStr(&v8), "65,0");
  EXPECT_EQ(StringTk::StrVecToStr(&vs), "a,,b");
}

TEST(StringTkTest, HumanStrDecimal) {
  struct Row {
    uint64_t v;
    const char* want;
  } rows[] = {{0, "0B"},        {512, "512B"},        {1023, "1023B"},     {1024, "1.0KiB"},     {1536, "1.5KiB"},
              {10240, "10KiB"}, {1048575, "1024KiB"}, {1048576, "1.0MiB"}, {UINT64_MAX, "16EiB"}};
  for (const auto& r : rows) EXPECT_EQ(StringTk::UInt64ToHumanStrDecimal(r.v), r.want) << r.v;
}

TEST(StringTkTest, TextShaping) {
  struct StripRow {
    std::string in, want;
  } strips[] = {{"\"", "\""}, {"\"\"", ""}, {"\"\"a\"\"", "\"a\""}, {"\"a", "\"a"}, {"ab", "ab"}};
  for (auto r : strips) {
    StringTk::Strip(r.in);
    EXPECT_EQ(r.in, r.want);
  }
  EXPECT_EQ(StringTk::trim(" \t\r\nx y\n "), "x y");
  EXPECT_EQ(StringTk::trim(" \t "), "");
  EXPECT_EQ(StringTk::trim("\vx"), "\vx");
  std::string s = "abcabc";
  StringTk::FindAndErase(s, "bc");
  EXPECT_EQ(s, "aabc");
  StringTk::FindAndErase(s, "zz");
  EXPECT_EQ(s, "aabc");
  EXPECT_EQ(StringTk::RemoveLeadingZeros("000"), "0");
  EXPECT_EQ(StringTk::RemoveLeadingZeros(""), "0");
  EXPECT_EQ(StringTk::RemoveLeadingZeros("0120"), "120");
  EXPECT_EQ(StringTk::RemoveExtraZero(""), "");
  EXPECT_EQ(StringTk::RemoveExtraZero("00"), "0");
  EXPECT_EQ(StringTk::EscapeComma("a,b\\,"), "a\\,b\\\\,");
  std::string a, b;
  StringTk::SplitStringByDot("x.y.z", a, b);
  EXPECT_EQ(a, "x");
  EXPECT_EQ(b, "y.z");
  StringTk::SplitStringByDot("xyz", a, b);
  EXPECT_EQ(a, "xyz");
  EXPECT_EQ(b, "");
  EXPECT_EQ(StringTk::UrlToIp("http://10.0.0.1:9000/b"), "10.0.0.1:9000/b");
  EXPECT_EQ(StringTk::UrlToIp("10.0.0.1"), "");
  EXPECT_EQ(StringTk::StrCaseCmp("AbC", "aBc"), 0);
}

TEST(StringTkTest, ExplodeAndImplode) {
  std::vector<std::string> v{"keep"};
  StringTk::explodeEx(",a, b,, c ,  ", ',', true, &v);
  EXPECT_EQ(v, (std::vector<std::string>{"keep", "a", "b", "c"}));
  std::list<std::string> l;
  StringTk::explodeEx(",a, b,, c ,  ", ',', false, &l);
  EXPECT_EQ(l, (std::list<std::string>{"a", " b", " c ", "  "}));
  std::vector<std::string> untouched{"x"};
  StringTk::explode("", ',', &untouched);
  EXPECT_EQ(untouched, (std::vector<std::string>{"x"}));
  std::vector<std::string> one;
  StringTk::explode("abc", ',', &one);
  EXPECT_EQ(one, (std::vector<std::string>{"abc"}));

  std::list<std::string> parts{"a", "", "b"};
  EXPECT_EQ(StringTk::implode(',', parts, false), "a,,b");
  EXPECT_EQ(StringTk::implode(',', parts, true), "a,b");
  EXPECT_EQ(StringTk::implode(',', {" ", ""}, true), "");
  EXPECT_EQ(StringTk::implode(',', {}, false), "");
  EXPECT_EQ(StringTk::implode(',', {""}, false), "");
}

TEST(StringTkTest, TimeTexts) {
  EXPECT_EQ(StringTk::TimespanToStr(90061), "1 days, 1 hours, 1 minutes, 1 seconds");
  EXPECT_EQ(StringTk::TimespanToStr(65), "0 days, 0 hours, 1 minutes, 5 seconds");
  EXPECT_EQ(StringTk::TimespanToStr(-5), "0 days, 0 hours, 0 minutes, -5 seconds");
  std::string t = StringTk::TimeToStr(0, 7);
  EXPECT_EQ(t.substr(t.size() - 4), ".007");
  // "%b%d %X" then ".mmm": e.g. "Jan01 00:00:00.007"
  EXPECT_EQ(t.size(), 18u) << t;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::string m = StringTk::MonoTimeToStr(now.tv_sec, now.tv_nsec);
  EXPECT_EQ(m.size(), 18u) << m;
  EXPECT_EQ(m[8], ':');
}

TEST(StringTkTest, HexDump) {
  const unsigned char bytes[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(StringTk::HexDumpBuffer(bytes, 3), "0201 ");
  EXPECT_EQ(StringTk::HexDumpBuffer(nullptr, 3), "");
  EXPECT_EQ(StringTk::HexDumpBuffer(bytes, 1), "");
  std::vector<unsigned char> big(100, 0xAB);
  std::string d = StringTk::HexDumpBuffer(big.data(), 100);
  EXPECT_EQ(d.size(), 160u);
  EXPECT_EQ(d.substr(0, 5), "abab ");
}

TEST(StringTkTest, Md5) {
  std::string out = "old";
  StringTk::GetMD5(out, "", 0);
  EXPECT_EQ(out, "d41d8cd98f00b204e9800998ecf8427e");
  StringTk::GetMD5(out, "abc", 3);
  EXPECT_EQ(out, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(StringTkTest, Base64) {
  struct Row {
    std::string plain, padded, bare;
  } rows[] = {{"", "", ""},
              {"a", "YQ==", "YQ"},
              {"ab", "YWI=", "YWI"},
              {"abc", "YWJj", "YWJj"},
              {std::string("\xff\x00\xfe", 3), "/wD+", "/wD+"}};
  for (const auto& r : rows) {
    EXPECT_EQ(StringTk::Base64Encode(r.plain), r.padded);
    EXPECT_EQ(StringTk::Base64EncodeWithoutPadding(r.plain), r.bare);
    EXPECT_EQ(StringTk::Base64Decode(r.padded), r.plain);
    EXPECT_EQ(StringTk::Base64Decode(r.bare), r.plain);
  }
  // A character outside the alphabet, a byte above 0x7F, an inner '=' and a
  // dangling single character are refused; the checked form never throws.
  for (std::string bad : {"YW*j", "YW\x80j", "Y=Jj", "YWJjY", "A"}) {
    EXPECT_THROW(StringTk::Base64Decode(bad), std::invalid_argument) << bad;
    std::string out = "keep";
    EXPECT_FALSE(StringTk::TryBase64Decode(bad, out));
    EXPECT_EQ(out, "keep");
  }
  std::string out;
  EXPECT_TRUE(StringTk::TryBase64Decode("YWI=", out));
  EXPECT_EQ(out, "ab");
}

TEST(StringTkTest, UriCodecs) {
  EXPECT_EQ(StringTk::URIEncode("a b+c"), "a%20b%2Bc");
  EXPECT_EQ(StringTk::URIEncode("!'()*,-._~Az9"), "!'()*,-._~Az9");
  EXPECT_EQ(StringTk::URIEncode(std::string("\n/\xff", 3)), "%0A%2F%FF");
  EXPECT_EQ(StringTk::URIDecode("%2f"), "%2f");
  EXPECT_EQ(StringTk::URIDecode("%252B"), "%2B");
  EXPECT_EQ(StringTk::URIDecode("a+b"), "a b");
  EXPECT_EQ(StringTk::URIDecode("+%"), " %");
  EXPECT_EQ(StringTk::URIDecode("%4"), "%4");
  EXPECT_EQ(StringTk::URIDecode("x%41%"), "xA%");
  std::string all;
  for (int c = 0; c < 256; c++) all += static_cast<char>(c);
  EXPECT_EQ(StringTk::URIDecode(StringTk::URIEncode(all)), all);
}

TEST(StringTkTest, RandomTextsUseTheAlphabetAndDiffer) {
  std::string s = "pre";
  StringTk::GenRandomAlphaDigitalStr(s, 0);
  StringTk::GenRandomAlphaDigitalStr(s, -3);
  EXPECT_EQ(s, "pre");
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string r;
    StringTk::GenRandomAlphaDigitalStr(r, 16);
    ASSERT_EQ(r.size(), 16u);
    for (char c : r) ASSERT_TRUE(isalnum(static_cast<unsigned char>(c))) << r;
    seen.insert(r);
  }
  // Calls within the same microsecond must not repeat (a time seed would).
  EXPECT_EQ(seen.size(), 200u);
}

TEST(StringTkTest, AddressTexts) {
  in6_addr a{};
  a.s6_addr[15] = 1;
  EXPECT_EQ(StringTk::IPV6ToStr(a), "::1");
  EXPECT_EQ(StringTk::IpStrToInt64("1.2.3.4"), 0x04030201);
  // ::0.0.1.2 -> part 3 = 0, part 4 = 258 -> 259
  EXPECT_EQ(StringTk::IpStrToInt64("::1:2"), 0 * 255 + 0x00010002 + 1);
  EXPECT_EQ(StringTk::IpStrToInt64("::1:0:0:2"), (0x00010000u * 255u + 2u + 1u) & 0xFFFFFFFFu);
  EXPECT_EQ(StringTk::IpStrToInt64("host"), -1);
}

TEST(StringTkValidatorTest, UnsignedBoundaries) {
  struct Row {
    bool (*fn)(const std::string&);
    const char* text;
    bool want;
  } rows[] = {
      {StringTk::IsValidUint8, "255", true},
      {StringTk::IsValidUint8, "0255", true},
      {StringTk::IsValidUint8, "000", true},
      {StringTk::IsValidUint8, "256", false},
      {StringTk::IsValidUint8, "+1", false},
      {StringTk::IsValidUint8, " 1", false},
      {StringTk::IsValidUint8, "", false},
      {StringTk::IsValidUint16, "65535", true},
      {StringTk::IsValidUint16, "65536", false},
      {StringTk::IsValidUint32, "4294967295", true},
      {StringTk::IsValidUint32, "04294967295", true},
      {StringTk::IsValidUint32, "4294967296", false},
      {StringTk::IsValidUint64, "18446744073709551615", true},
      {StringTk::IsValidUint64, "18446744073709551616", false},
      {StringTk::IsValidUint64, "-1", false},
      {StringTk::IsValidUint64, "1.0", false},
      {StringTk::IsDigital, "", false},
      {StringTk::IsDigital, "0099", true},
      {StringTk::IsDigital, "9a", false},
      {StringTk::IsValidNonnegativeNum<int64_t>, "9223372036854775807", true},
      {StringTk::IsValidNonnegativeNum<int64_t>, "0009223372036854775807", true},
      {StringTk::IsValidNonnegativeNum<int64_t>, "9223372036854775808", false},
  };
  for (const auto& r : rows) EXPECT_EQ(r.fn(r.text), r.want) << r.text;
}

TEST(StringTkValidatorTest, SignedBoundaries) {
  struct Row {
    bool (*fn)(const std::string&);
    const char* text;
    bool want;
  } rows[] = {
      {StringTk::IsValidInt16, "-32768", true},
      {StringTk::IsValidInt16, "+32767", true},
      {StringTk::IsValidInt16, "-0", true},
      {StringTk::IsValidInt16, "-00032768", true},
      {StringTk::IsValidInt16, "32768", false},
      {StringTk::IsValidInt16, "-32769", false},
      {StringTk::IsValidInt16, "-", false},
      {StringTk::IsValidInt16, "+", false},
      {StringTk::IsValidInt16, "", false},
      {StringTk::IsValidInt64, "9223372036854775807", true},
      {StringTk::IsValidInt64, "-9223372036854775808", true},
      {StringTk::IsValidInt64, "1999999999999999999", true},
      {StringTk::IsValidInt64, "9223372036854775808", false},
      {StringTk::IsValidInt64, "-9223372036854775809", false},
      {StringTk::IsValidInt64, "+1", false},
      {StringTk::IsValidInt64, "00000000000000000001", false},
      {StringTk::IsValidInt64, "-", false},
      {StringTk::IsValidInt64, "", false},
      {StringTk::IsValidInt32, "2147483647", true},
      {StringTk::IsValidInt32, "-2147483648", true},
      {StringTk::IsValidInt32, "2147483648", false},
      {StringTk::IsValidInt32, "-2147483649", false},
      {StringTk::IsValidDouble, "5.", true},
      {StringTk::IsValidDouble, "+0.5", true},
      {StringTk::IsValidDouble, "-12.000000000000001", true},
      {StringTk::IsValidDouble, "9007199254740991.9", true},
      {StringTk::IsValidDouble, "009007199254740991", true},
      {StringTk::IsValidDouble, ".5", false},
      {StringTk::IsValidDouble, "1e5", false},
      {StringTk::IsValidDouble, "1.2.3", false},
      {StringTk::IsValidDouble, "1.0000000000000001", false},
      {StringTk::IsValidDouble, "9007199254740992", false},
      {StringTk::IsValidDouble, "inf", false},
      {StringTk::IsValidDouble, "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(r.fn(r.text), r.want) << r.text;
}

TEST(StringTkValidatorTest, WordsPermissionsUtf8AndAddresses) {
  for (const char* w : {"1", "y", "on", "yes", "true", "0", "n", "off", "no", "false"}) {
    EXPECT_TRUE(StringTk::IsValidBool(w)) << w;
  }
  for (const char* w : {"Off", "TRUE", "", "2", "yes "}) EXPECT_FALSE(StringTk::IsValidBool(w)) << w;
  for (const char* p : {"755", "0644", "000", "7777"}) EXPECT_TRUE(StringTk::IsValidPermission(p));
  for (const char* p : {"75", "800", "07555", "75a", ""}) {
    EXPECT_FALSE(StringTk::IsValidPermission(p)) << p;
  }
  EXPECT_TRUE(StringTk::IsValidUTF8(""));
  EXPECT_TRUE(StringTk::IsValidUTF8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(StringTk::IsValidUTF8("a\xe2\x82"));
  EXPECT_FALSE(StringTk::IsValidUTF8("\x80"));
  EXPECT_FALSE(StringTk::IsValidUTF8("\xc3\x41"));
  EXPECT_FALSE(StringTk::IsValidUTF8("\xf8\x80\x80\x80\x80"));
  EXPECT_TRUE(StringTk::IsValidIpv4("10.0.0.1"));
  EXPECT_FALSE(StringTk::IsValidIpv4("10.0.0.256"));
  EXPECT_FALSE(StringTk::IsValidIpv4(nullptr));
  EXPECT_TRUE(StringTk::IsValidIpv6("fe80::1"));
  EXPECT_FALSE(StringTk::IsValidIpv6("10.0.0.1"));
  EXPECT_FALSE(StringTk::IsValidIpv6(nullptr));
}

TEST(StringTkValidatorTest, ToUint32) {
  auto r = StringTk::ToUint32("70000", 1, 65535);
  EXPECT_EQ(r.value, 0u);
  EXPECT_EQ(r.msg, "Out of range [1,65535]");
  EXPECT_FALSE(r.ok);
  r = StringTk::ToUint32("-1", 0, 10);
  EXPECT_EQ(r.msg, "Not a valid uint32");
  EXPECT_FALSE(r.ok);
  r = StringTk::ToUint32("65535", 1, 65535);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 65535u);
  EXPECT_EQ(r.msg, "");
  r = StringTk::ToUint32("4294967295", 0, 4294967295u);
  EXPECT_TRUE(r.ok);
}
