#include "common/config/config_convert.h"

#include <gtest/gtest.h>

#include "common/exceptions.h"

namespace {

template <typename T>
T Read(const std::string& text, CfgInType type = Plain) {
  T v{};
  cfg::Convert(text, v, type);
  return v;
}

TEST(CfgConvert, Unsigned32) {
  struct Case {
    const char* text;
    unsigned want;
  };
  for (const Case& c : std::initializer_list<Case>{{"12abc", 12},
                                                   {"", 0},
                                                   {"-1", 4294967295u},
                                                   {"4294967296", 4294967295u},
                                                   {" 7", 7},
                                                   {"0x10", 0},
                                                   {"+5", 5}}) {
    EXPECT_EQ(Read<unsigned>(c.text), c.want) << c.text;
  }
}

TEST(CfgConvert, SignedAndShortAndLong) {
  EXPECT_EQ(Read<int>("2147483648"), 2147483647);
  EXPECT_EQ(Read<int>("-2147483649"), -2147483647 - 1);
  EXPECT_EQ(Read<int>("+5"), 5);
  EXPECT_EQ(Read<unsigned short>("70000"), 65535);
  EXPECT_EQ(Read<long>("-30"), -30);
  EXPECT_EQ(Read<unsigned long>("18446744073709551616"), 18446744073709551615ul);
}

TEST(CfgConvert, BoolAndDouble) {
  for (const char* t : {"YES", "On", "1", "y", "True"}) EXPECT_TRUE(Read<bool>(t)) << t;
  for (const char* t : {"2", "no", "", "false", "0"}) EXPECT_FALSE(Read<bool>(t)) << t;
  EXPECT_DOUBLE_EQ(Read<double>("0.95"), 0.95);
  EXPECT_DOUBLE_EQ(Read<double>("1e-2"), 0.01);
  EXPECT_EQ(Read<double>("abc"), 0.0);
}

TEST(CfgConvert, HumanSizes) {
  EXPECT_EQ(Read<unsigned>("4m", Human), 4194304u);
  EXPECT_EQ(Read<long>("1000M", Human), 1048576000);
  EXPECT_EQ(Read<unsigned>("4g", Human), 4294967295u);  // saturates at the type
  EXPECT_EQ(Read<long>("1.5m", Human), 1048576);
  EXPECT_EQ(Read<long>("4mb", Human), 4);
}

TEST(CfgConvert, RemovePrefixZero) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::initializer_list<Case>{{"0042", "42"},
                                                   {"0000", "0"},
                                                   {"0", "0"},
                                                   {"0.5", "0.5"},
                                                   {"00.5", "0.5"},
                                                   {"00k", "0k"},
                                                   {"0x1f", "0x1f"},
                                                   {"", ""},
                                                   {"10", "10"}}) {
    std::string t = c.in;
    cfg::RemovePrefixZero(t);
    EXPECT_EQ(t, c.out) << c.in;
  }
}

TEST(ConfigConvert, S3SizesAndLimits) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{{"1m", true},
                                                   {"1g", true},
                                                   {"1023k", false},
                                                   {"1025m", false},
                                                   {"2g", false},
                                                   {"01m", false},
                                                   {"8 M", false}}) {
    std::string t = c.text;
    unsigned long v = 0;
    EXPECT_EQ(ConfigConvert::S3AwsSfileBufferSize(t, v), c.ok) << c.text;
  }
  std::string t = "50M";
  unsigned long v = 0;
  EXPECT_TRUE(ConfigConvert::HumanStrToUInt64Limit(t, v));
  EXPECT_EQ(v, 52428800u);
  t = "16e";
  EXPECT_FALSE(ConfigConvert::HumanStrToUInt64Limit(t, v));
}

TEST(ConfigConvert, ClampingConverters) {
  struct Case {
    bool (*fn)(std::string&, unsigned&);
    const char* text;
    unsigned want;
  };
  for (const Case& c : std::initializer_list<Case>{{ConfigConvert::NrWorkers, "1000", 512},
                                                   {ConfigConvert::NrWorkers, "0", 0},
                                                   {ConfigConvert::NrWorkers, "-1", 512},
                                                   {ConfigConvert::DirThreshold, "0", 0},
                                                   {ConfigConvert::DirThreshold, "1", 1000000},
                                                   {ConfigConvert::DirThreshold, "2000000", 2000000}}) {
    std::string t = c.text;
    unsigned v = 0;
    EXPECT_TRUE(c.fn(t, v)) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }
  std::string t = "100000";
  unsigned v = 0;
  EXPECT_TRUE(ConfigConvert::NrThreadsTreesync(t, v));
  EXPECT_LT(v, 100000u);
}

TEST(ConfigConvert, NumaZoneBind) {
  struct Case {
    const char* text;
    int want;
  };
  for (const Case& c : std::initializer_list<Case>{{"", -1}, {"abc", 0}, {"1", 1}}) {
    std::string t = c.text;
    int v = 7;
    EXPECT_TRUE(ConfigConvert::NumaZoneBind(t, v));
    EXPECT_EQ(v, c.want) << c.text;
  }
}

TEST(ConfigConvert, LocalchunkBlockSize) {
  for (const char* ok : {"1m", "1g", "32m"}) {
    std::string t = ok;
    unsigned long v = 0;
    EXPECT_TRUE(ConfigConvert::LocalchunkBlockSize(t, v)) << ok;
  }
  for (const char* bad : {"3m", "512k", "2g", "0"}) {
    std::string t = bad;
    unsigned long v = 0;
    try {
      (void)ConfigConvert::LocalchunkBlockSize(t, v);
      ADD_FAILURE() << bad;
    } catch (const InvalidConfigException& e) {
      EXPECT_STREQ(e.what(), "localchunk_block_size must be in [1m, 1g]");
    }
  }
}

// "-1" would wrap to 4294967295 and make the pool adjustment start billions of
// threads; pool sizes are bounded instead.
TEST(ConfigConvert, PoolThreadsAreBounded) {
  struct Case {
    const char* text;
    bool ok;
    bool ok_nonzero;
    unsigned want;
  };
  for (const Case& c : std::initializer_list<Case>{{"8", true, true, 8},
                                                   {"0", true, false, 0},
                                                   {"-1", false, false, 0},
                                                   {" -3", false, false, 0},
                                                   {"1024", true, true, 1024},
                                                   {"1025", false, false, 0},
                                                   {"4294967295", false, false, 0},
                                                   {"99999999999999999999", false, false, 0},
                                                   {"12abc", true, true, 12}}) {
    std::string t = c.text;
    unsigned v = 0;
    EXPECT_EQ(ConfigConvert::PoolThreads(t, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
    t = c.text;
    EXPECT_EQ(ConfigConvert::PoolThreadsNonZero(t, v), c.ok_nonzero) << c.text;
  }
}

}  // namespace
