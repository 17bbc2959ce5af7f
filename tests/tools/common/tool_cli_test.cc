#include "tools/common/tool_cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Sizes are read whole: a unit letter multiplies by a power of 1024, and
// anything else than a number with at most one unit is refused.
TEST(ToolCli, ParseSize) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"4096", true, 4096},
      {"1M", true, 1048576},
      {"1m", true, 1048576},
      {"4k", true, 4096},
      {"4K", true, 4096},
      {"2G", true, 2ll << 30},
      {"1T", true, 1ll << 40},
      {"0x10", true, 16},
      {"abc", false, 0},
      {"", false, 0},
      {"M", false, 0},
      {"1MB", false, 0},
      {"1.5M", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10k", false, 0},
      {"-1", false, 0},  // below the bound of 0
      {"8388608T", false, 0},  // 2^63: past 64 signed bits
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = -7;
    EXPECT_EQ(toolcli::ParseSize(c.text, 0, INT64_MAX, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  int64_t v = 0;
  EXPECT_TRUE(toolcli::ParseSize("-3", INT64_MIN, INT64_MAX, &v));
  EXPECT_EQ(v, -3);
  EXPECT_TRUE(toolcli::ParseSize("-1k", INT64_MIN, INT64_MAX, &v));
  EXPECT_EQ(v, -1024);
}

TEST(ToolCli, ParseNumbers) {
  int64_t i = 0;
  uint64_t u = 0;
  EXPECT_TRUE(toolcli::ParseInt("-9223372036854775808", INT64_MIN, INT64_MAX, &i));
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_FALSE(toolcli::ParseInt("9223372036854775808", INT64_MIN, INT64_MAX, &i));
  EXPECT_FALSE(toolcli::ParseInt("5", 0, 4, &i));
  EXPECT_FALSE(toolcli::ParseInt("1k", 0, INT64_MAX, &i)) << "a plain number takes no unit";
  EXPECT_FALSE(toolcli::ParseInt("0x", 0, INT64_MAX, &i));
  EXPECT_FALSE(toolcli::ParseInt("--1", INT64_MIN, INT64_MAX, &i));
  EXPECT_TRUE(toolcli::ParseUint("18446744073709551615", UINT64_MAX, &u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_FALSE(toolcli::ParseUint("-1", UINT64_MAX, &u));
  EXPECT_FALSE(toolcli::ParseUint("65536", 65535, &u));
  EXPECT_TRUE(toolcli::ParseHex("ff", UINT32_MAX, &u));
  EXPECT_EQ(u, 255u);
  EXPECT_TRUE(toolcli::ParseHex("0x1F", UINT32_MAX, &u));
  EXPECT_EQ(u, 31u);
  EXPECT_FALSE(toolcli::ParseHex("g", UINT32_MAX, &u));
  EXPECT_FALSE(toolcli::ParseHex("100000000", UINT32_MAX, &u));
}

// A result code by name and number; an answer that is a count stays one.
TEST(ToolCli, ResultText) {
  EXPECT_EQ(toolcli::ResultText(15), "UnknownOsd(15)");
  EXPECT_EQ(toolcli::ResultText(0), "OK(0)");
  EXPECT_EQ(toolcli::ResultText(99), "UNEXPECTED ERR(99)");
  EXPECT_EQ(toolcli::AnswerText(-15), "UnknownOsd(15)");
  EXPECT_EQ(toolcli::AnswerText(40000), "40000");
  EXPECT_EQ(toolcli::AnswerText(INT64_MIN), "UNEXPECTED ERR(" + std::to_string(INT64_MIN) + ")");
}

// An option of a number type refuses what does not fit it, and names itself.
TEST(ToolCli, IntOptionsAreStrict) {
  struct Case {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{"--osd", "7"}, -1}, {{"--osd", "abc"}, 2},  {{"--osd", "65536"}, 2}, {{"--osd", "-1"}, 2},
      {{"--osd=8"}, -1},    {{"--size", "1M"}, -1}, {{"--size", "1Q"}, 2},   {{"--bogus"}, 2},
      {{"--version"}, 0},   {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    CLI::App app;
    toolcli::Setup(app, "tool");
    uint16_t osd = 0;
    int64_t size = 0;
    toolcli::AddInt(app, "--osd", &osd, "an osd");
    toolcli::AddSize(app, "--size", &size, "a size");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(toolcli::Parse(app, c.args), c.rc);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.rc == 2) {
      const std::string name = c.args[0].substr(0, c.args[0].find('='));
      EXPECT_EQ(err.rfind("tool: ", 0), 0u) << err;
      EXPECT_NE(err.find(name), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    if (c.args[0] == "--version") {
      EXPECT_EQ(out.rfind("tool version: 0.1.0.0.", 0), 0u) << out;
    }
    if (c.args[0] == "--osd" && c.rc == -1) {
      EXPECT_EQ(osd, 7);
    }
  }
}

}  // namespace
