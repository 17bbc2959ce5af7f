#include "common/config/config_item.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace {

TEST(ConfigItem, StaticRefusesSetStrAndLeavesChangedFlag) {
  StaticConfig<unsigned> item("nr_work_queues", "4", Plain, {});
  bool changed = true;
  EXPECT_EQ(item.SetStr("9", &changed), ZarnErr_NotSupported);
  EXPECT_TRUE(changed);
  EXPECT_EQ(item.Val(), 4u);
  EXPECT_FALSE(item.IsDynamic());
}

TEST(ConfigItem, DynamicChangedFlagComparesWithLastSetValue) {
  DynamicConfig<unsigned> item("nr_conn_listeners", "4", Plain, {});
  bool changed = false;
  EXPECT_EQ(item.SetStr("5", &changed), ZarnErr_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(item.SetStr("5", &changed), ZarnErr_OK);
  EXPECT_FALSE(changed);
  EXPECT_EQ(item.Val(), 5u);
}

TEST(ConfigItem, DerivedValueIsNotTheBasisOfTheChangedFlag) {
  DynamicConfig<unsigned> item("nr_workers", "0", Plain, {});
  item.StoreDerived(40);
  bool changed = true;
  EXPECT_EQ(item.SetStr("0", &changed), ZarnErr_OK);
  EXPECT_FALSE(changed);
  EXPECT_EQ(item.Val(), 0u);
}

TEST(ConfigItem, DelayDisplay) {
  DynamicConfig<unsigned> item("nr_workers", "8", Plain, {});
  bool changed = false;
  ASSERT_EQ(item.SetStr("9", &changed), ZarnErr_OK);
  EXPECT_FALSE(item.IsChanging());  // delay display off
  item.Sync();
  EXPECT_FALSE(item.IsChanging());

  item.EnableDelayDisplay();
  EXPECT_FALSE(item.IsChanging());
  ASSERT_EQ(item.SetStr("10", &changed), ZarnErr_OK);
  EXPECT_TRUE(item.IsChanging());
  item.Sync();
  EXPECT_FALSE(item.IsChanging());
}

TEST(ConfigItem, UnreadableDoubleReadsZeroAndCountsAsChanged) {
  DynamicConfig<double> item("inode_full_ratio", "0.95", Plain, {});
  item.EnableDelayDisplay();
  bool changed = false;
  ASSERT_EQ(item.SetStr("nan", &changed), ZarnErr_OK);  // the stream reads nothing: 0
  EXPECT_TRUE(changed);
  EXPECT_EQ(item.Val(), 0.0);
  EXPECT_EQ(item.StrVal(), "0");
}

TEST(ConfigItem, ConverterRefusalThrowsWhenStrictElseInvalidArgument) {
  auto refuse_big = [](std::string& t, unsigned& v) {
    v = static_cast<unsigned>(std::stoul(t));
    return v < 100;
  };
  DynamicConfig<unsigned> item("k", "5", Plain, refuse_big);
  try {
    (void)item.InitStr("500", true, nullptr);
    FAIL() << "no throw";
  } catch (const InvalidConfigException& e) {
    EXPECT_STREQ(e.what(), "The value of cfg argument 'k' is invalid");
  }
  bool changed = true;
  EXPECT_EQ(item.SetStr("500", &changed), ZarnErr_InvalidArgument);
  EXPECT_TRUE(changed);  // not written on refusal
  EXPECT_EQ(item.Val(), 5u);

  EXPECT_THROW(DynamicConfig<unsigned>("bad_default", "500", Plain, refuse_big), InvalidConfigException);
}

// A converter that throws its own exception must not escape a run-time change
// (it would end the thread applying the mgr's values), but at start-up its
// message is what the operator sees.
TEST(ConfigItem, ConverterExceptionIsInvalidArgumentAtRunTime) {
  DynamicConfig<unsigned long> item("block", "1m", Human, ConfigConvert::LocalchunkBlockSize);
  EXPECT_EQ(item.SetStr("3m", nullptr), ZarnErr_InvalidArgument);
  EXPECT_EQ(item.Val(), 1048576u);
  try {
    (void)item.InitStr("3m", true, nullptr);
    FAIL() << "no throw";
  } catch (const InvalidConfigException& e) {
    EXPECT_STREQ(e.what(), "localchunk_block_size must be in [1m, 1g]");
  }
  std::string text = "3m";
  EXPECT_FALSE(item.FormatCheck(text));
}

TEST(ConfigItem, StaticMoveAssignmentTakesEverything) {
  StaticConfig<std::string> member;
  EXPECT_EQ(member.Key(), "");
  member = StaticConfig<std::string>("log_file", "/var/log/x.log", Plain, {});
  EXPECT_EQ(member.Key(), "log_file");
  EXPECT_EQ(member.Default(), "/var/log/x.log");
  EXPECT_EQ(member.Val(), "/var/log/x.log");
}

TEST(ConfigItem, DynamicCopyAssignmentTakesEverything) {
  DynamicConfig<unsigned> member;
  DynamicConfig<unsigned> src("nr_workers", "7", Plain, ConfigConvert::NrWorkers);
  member = src;
  EXPECT_EQ(member.Key(), "nr_workers");
  EXPECT_EQ(member.Val(), 7u);
  EXPECT_EQ(member.SetStr("1000", nullptr), ZarnErr_OK);
  EXPECT_EQ(member.Val(), 512u);  // converter copied
}

struct FormatCase {
  const char* text;
  bool ok;
  const char* after;
};

TEST(ConfigItem, FormatCheckUnsigned) {
  StaticConfig<unsigned> item("u", "0", Plain, {});
  for (const FormatCase& c : std::initializer_list<FormatCase>{{"0042", true, "42"},
                                                               {"0", true, "0"},
                                                               {"+", false, "+"},
                                                               {"-", false, "-"},
                                                               {"", false, ""},
                                                               {"70000", true, "70000"},
                                                               {"-1", false, "-1"},
                                                               {"1 ", false, "1 "}}) {
    std::string t = c.text;
    EXPECT_EQ(item.FormatCheck(t), c.ok) << c.text;
    EXPECT_EQ(t, c.after) << c.text;
  }
}

TEST(ConfigItem, FormatCheckSignedDoubleBoolAndHuman) {
  StaticConfig<int> i("i", "0", Plain, {});
  DynamicConfig<double> d("d", "0", Plain, {});
  StaticConfig<bool> b("b", "false", Plain, {});
  StaticConfig<unsigned> h("h", "4m", Human, {});
  struct Case {
    const ConfigItem* item;
    const char* text;
    bool ok;
    const char* after;
  };
  for (const Case& c : std::initializer_list<Case>{{&i, "-007", true, "-007"},
                                                   {&i, "+5", true, "+5"},
                                                   {&i, "-", false, "-"},
                                                   {&i, "99999999999", true, "99999999999"},
                                                   {&i, "", false, ""},
                                                   {&d, "1.", true, "1."},
                                                   {&d, ".5", true, ".5"},
                                                   {&d, "-0.25", true, "-0.25"},
                                                   {&d, "+3", true, "+3"},
                                                   {&d, ".", false, "."},
                                                   {&d, "1.2.3", false, "1.2.3"},
                                                   {&d, "1e3", false, "1e3"},
                                                   {&d, "", false, ""},
                                                   {&d, "inf", false, "inf"},
                                                   {&b, "anything", true, "anything"},
                                                   {&b, "007", true, "7"},
                                                   {&h, "4m", true, "4m"},
                                                   {&h, "4mb", false, "4mb"},
                                                   {&h, "004K", true, "4K"}}) {
    std::string t = c.text;
    EXPECT_EQ(c.item->FormatCheck(t), c.ok) << c.text;
    EXPECT_EQ(t, c.after) << c.text;
  }
}

TEST(ConfigItem, IntSetListSyntax) {
  struct Case {
    const char* text;
    const char* printed;
  };
  for (const Case& c : std::initializer_list<Case>{{"0-3,8,2", "0,1,2,3,8"},
                                                   {"5-3", ""},
                                                   {"1,,2", "1,2"},
                                                   {"-1", "0,1"},
                                                   {"", ""},
                                                   {"x", "0"},
                                                   {"0-3,8,10-11", "0,1,2,3,8,10,11"},
                                                   {"1020-1023", "1020,1021,1022,1023"}}) {
    StaticConfig<std::set<int>> item("cpu_whitelist", "", Plain, {});
    ASSERT_EQ(item.InitStr(c.text, true, nullptr), ZarnErr_OK) << c.text;
    EXPECT_EQ(item.StrVal(), c.printed) << c.text;
  }
}

// A range is walked number by number: an unbounded one would take minutes and
// gigabytes, so a range past the largest CPU id is refused.
TEST(ConfigItem, IntSetHugeRangeIsRefused) {
  StaticConfig<std::set<int>> item("cpu_whitelist", "", Plain, {});
  EXPECT_THROW((void)item.InitStr("0-2147483647", true, nullptr), InvalidConfigException);
  EXPECT_EQ(item.InitStr("0-1024", false, nullptr), ZarnErr_InvalidArgument);
  EXPECT_EQ(item.StrVal(), "");
}

TEST(ConfigItem, StrValTable) {
  EXPECT_EQ(StaticConfig<unsigned long>("s", "50M", Human, {}).StrVal(), "50M");
  EXPECT_EQ(StaticConfig<unsigned>("s", "1536", Human, {}).StrVal(), "1536");
  EXPECT_EQ(StaticConfig<unsigned>("s", "4194304", Plain, {}).StrVal(), "4194304");
  EXPECT_EQ(StaticConfig<bool>("b", "yes", Plain, {}).StrVal(), "true");
  EXPECT_EQ(DynamicConfig<bool>("b", "2", Plain, {}).StrVal(), "false");
  EXPECT_EQ(DynamicConfig<double>("d", "0.95", Plain, {}).StrVal(), "0.95");
  EXPECT_EQ(StaticConfig<int>("i", "-12", Plain, {}).StrVal(), "-12");
  EXPECT_EQ(StaticConfig<std::set<int>>("c", "", Plain, {}).StrVal(), "");
  EXPECT_EQ(DynamicConfig<long>("l", "1000M", Human, {}).StrVal(), "1000M");
}

TEST(ConfigItem, ConcurrentReadersSeeOldOrNewValue) {
  DynamicConfig<unsigned long> item("q", "500", Plain, {});
  std::atomic<bool> stop{false};
  std::atomic<bool> bad{false};
  std::thread reader([&] {
    while (!stop.load()) {
      unsigned long v = item.Val();
      if (v != 500 && v != 1500) bad = true;
    }
  });
  for (int i = 0; i < 2000; i++) (void)item.SetStr(i % 2 ? "500" : "1500", nullptr);
  stop = true;
  reader.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
