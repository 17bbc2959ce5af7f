#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/assert.h"
#include "common/exceptions.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_logger.h"
#include "common/thread.h"
#include "support/log_capture.h"

namespace {

// The header only: libstdc++'s matcher recurses once per character, so a
// pattern over a whole bounded line (several KiB) overflows an instrumented
// build's stack. The text is what follows the header.
const std::regex kHeader(
    R"(^\[(FATAL|ERR|WARN|INFO|DBG|CTX)\] \[[A-Z][a-z]{2}\d{2} \d{2}:\d{2}:\d{2}\.\d{9} (\S+) (\S*):(\d+)\] )");

struct LineParts {
  std::string level, thread, fn, line, text;
};

// Whether `l` is one well-formed log line; its parts in `p`.
bool ParseLine(const std::string& l, LineParts& p) {
  std::smatch m;
  if (!std::regex_search(l, m, kHeader, std::regex_constants::match_continuous)) return false;
  p = {m[1], m[2], m[3], m[4], m.suffix()};
  return p.text.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

// The process's logger is made once, and only over an absolute path.
TEST(LoggerTest, ProcessLoggerRefusesARelativePathAndASecondLogger) {
  LogCapture cap(LogInfo);
  Logger* before = Logger::logger_.get();
  EXPECT_THROW(StartProcessLogger(LogInfo, "logs/oss.log"), InvalidConfigException);
  EXPECT_THROW(StartProcessLogger(LogInfo, "/tmp/never-opened.log"), std::runtime_error);
  EXPECT_EQ(Logger::logger_.get(), before);
}

TEST(LoggerTest, ThresholdAndLineFormat) {
  LogCapture cap(LogInfo);
  Thread::SetCurrentThreadName("worker1");
  Logger::logger_->Log(LogTopic::General, LogDbg, "Run", 41, "hidden");
  Logger::logger_->Log(LogTopic::General, LogInfo, "Run", 42, "shown text");
  Logger::logger_->Log(LogTopic::General, LogErr, "Neg", -7, "negative line");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  LineParts m;
  ASSERT_TRUE(ParseLine(lines[0], m)) << lines[0];
  EXPECT_EQ(m.level, "INFO");
  EXPECT_EQ(m.thread, "worker1");
  EXPECT_EQ(m.fn, "Run");
  EXPECT_EQ(m.line, "42");
  EXPECT_EQ(m.text, "shown text");
  ASSERT_TRUE(ParseLine(lines[1], m)) << lines[1];
  EXPECT_EQ(m.line, "0");
}

// Text a peer chose cannot forge a line or flood the log: control
// characters come out escaped, overlong text is cut with its count.
TEST(LoggerTest, PeerTextStaysOneBoundedLine) {
  LogCapture cap(LogInfo);
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"fh=0#5A-1-1", "fh=0#5A-1-1"},
      {"fh=x\n[ERR] [Dec01 forged line", "fh=x\\n[ERR] [Dec01 forged line"},
      {std::string("a\r\tb\x1b[31m\x7f", 10), "a\\r\\tb\\x1b[31m\\x7f"},
      {"é ünicode", "é ünicode"},
      {std::string(Logger::kMaxTextBytes, 'f') + "tail",
       std::string(Logger::kMaxTextBytes, 'f') + "...(cut 4 bytes)"},
  };
  for (const auto& c : cases) Logger::logger_->Log(LogTopic::General, LogInfo, "Run", 1, c.text.c_str());
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); i++) {
    LineParts m;
    ASSERT_TRUE(ParseLine(lines[i], m)) << i;
    EXPECT_EQ(m.text, cases[i].shown) << i;
  }
}

TEST(LoggerTest, TopicsOutsideTheTableNeverWrite) {
  LogCapture cap(LogCtx);
  EXPECT_EQ(Logger::logger_->GetLogLevel(LogTopic::Unknown), -1);
  EXPECT_EQ(Logger::logger_->GetLogLevel(LogTopic::Topic22), LogCtx);
  Logger::logger_->Log(LogTopic::Unknown, LogFatal, "f", 1, "never");
  ZLOG(LogTopic::Unknown, LogFatal, "never {}", 1);
  Logger::logger_->SetLogLevel(LogTopic::Kv, LogErr);
  ZLOG_INFO(LogTopic::Kv, "suppressed {}", 2);
  ZLOG_ERR(LogTopic::Kv, "kept {}", ZarnErr_IoError);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept IoError"), std::string::npos);
}

TEST(LoggerTest, UnnamedThreadIsUnknown) {
  LogCapture cap;
  std::thread([] { Logger::logger_->Log(LogTopic::General, LogInfo, "f", 1, "x"); }).join();
  LineParts m;
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(ParseLine(lines[0], m));
  EXPECT_EQ(m.thread, "Unknown");
}

TEST(LoggerTest, UnopenablePathThrows) {
  try {
    Logger l(LogInfo, "/nonexistent-dir-zarn/x.log");
    FAIL() << "no throw";
  } catch (const InvalidConfigException& e) {
    EXPECT_STREQ(e.what(), "Failed to open /nonexistent-dir-zarn/x.log");
  }
}

TEST(LoggerTest, BacktraceFrames) {
  LogCapture cap;
  std::string frames[] = {
      "/usr/bin/zarn-oss(_ZN6Worker3RunEv+0x1c) [0x55d0c0]",
      "/lib/libc.so.6(main+0x10) [0x7f00]",
      "/lib/libc.so.6(+0x2a1ca) [0x7f01]",
      "no-parenthesis-at-all",
      "/x(foo) [0x1]",
  };
  std::vector<char*> ptrs;
  for (auto& f : frames) ptrs.push_back(f.data());
  Logger::logger_->LogBacktrace(static_cast<int>(ptrs.size()), ptrs.data());
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find(" :0] Backtrace:"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "/usr/bin/zarn-oss:Worker::Run()+0x1c");
  EXPECT_EQ(lines[2], "/lib/libc.so.6:main()+0x10");
  EXPECT_EQ(lines[3], "/lib/libc.so.6:()+0x2a1ca");
  EXPECT_EQ(lines[4], "no-parenthesis-at-all");
  EXPECT_EQ(lines[5], "/x(foo) [0x1]");
}

TEST(LoggerTest, BacktraceWithoutSymbols) {
  {
    LogCapture cap(LogErr);
    Logger::logger_->LogBacktrace(0, nullptr);
    EXPECT_TRUE(cap.Contains("Note: No symbols for backtrace available"));
  }
  {
    LogCapture cap(LogFatal);
    Logger::logger_->LogBacktrace(0, nullptr);
    EXPECT_EQ(cap.Text(), "");
  }
}

TEST(LoggerTest, ConcurrentWritersNeverTearOrLoseLines) {
  LogCapture cap(LogInfo);
  constexpr int kThreads = 32;
  constexpr int kLines = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([t] {
      Thread::SetCurrentThreadName("t" + std::to_string(t));
      std::string pad(t * 7 % 200, 'x');
      for (int i = 0; i < kLines; i++) ZLOG_INFO(LogTopic::General, "n={} {}", i, pad);
    });
  }
  for (auto& t : ts) t.join();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::map<std::string, std::set<int>> seen;
  const std::regex body(R"(^n=(\d+) x*$)");
  for (const auto& l : lines) {
    LineParts m;
    ASSERT_TRUE(ParseLine(l, m)) << l;
    std::string text = m.text;
    std::smatch b;
    ASSERT_TRUE(std::regex_match(text, b, body)) << l;
    seen[m.thread].insert(std::stoi(b[1]));
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
  for (auto& [name, s] : seen) EXPECT_EQ(s.size(), static_cast<size_t>(kLines)) << name;
}

TEST(AssertTest, LogsOnlyFailedConditionsAtInfo) {
  {
    LogCapture cap(LogInfo);
    Assert(true, "fine");
    Assert(false, "");
    Assert(false, "osd map empty");
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Assert:"), std::string::npos);
    EXPECT_TRUE(lines[0].ends_with("] Unexpected condition ")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] Unexpected condition osd map empty"));
  }
  {
    LogCapture cap(LogWarn);
    Assert(false, "quiet");
    EXPECT_EQ(cap.Text(), "");
  }
  auto saved = std::move(Logger::logger_);
  Assert(false, "no logger");  // must not crash
  Logger::logger_ = std::move(saved);
}

// A condition that fails on every request writes a burst of lines per
// window from its calling line; another calling line keeps its own burst.
TEST(AssertTest, EachCallingLineHasItsOwnLimit) {
  LogCapture cap(LogInfo);
  const auto start = std::chrono::steady_clock::now();
  const int calls = 1000;
  for (int i = 0; i < calls; i++) Assert(false, "flooded");
  Assert(false, "another line");
  const auto windows =
      (std::chrono::steady_clock::now() - start) / std::chrono::milliseconds(LogRateLimit::kPeerIntervalMs);
  size_t flooded = 0, other = 0;
  for (const std::string& l : cap.Lines()) {
    flooded += l.find("] Unexpected condition flooded") != std::string::npos;
    other += l.ends_with("] Unexpected condition another line");
  }
  EXPECT_GE(flooded, static_cast<size_t>(LogRateLimit::kPeerBurst));
  EXPECT_LE(flooded, LogRateLimit::kPeerBurst * (static_cast<size_t>(windows) + 1));
  EXPECT_EQ(other, 1u);
}
