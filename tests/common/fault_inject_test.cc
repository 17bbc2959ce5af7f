#include "common/fault_inject.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

void Put(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
  ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

// What one positioned write of 10 bytes gave: the count, or the negated errno.
long WriteOnce(int fd) {
  errno = 0;
  ssize_t n = FaultInject::Pwrite(fd, "0123456789", 10, 0);
  return n < 0 ? -errno : n;
}

class FaultInjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_ / "a.dat";
    b_ = dir_ / "sub/b.dat";
    ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
    fa_ = open(a_.c_str(), O_CREAT | O_RDWR, 0644);
    fb_ = open(b_.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fa_, 0);
    ASSERT_GE(fb_, 0);
    char* real = realpath(dir_.path().c_str(), nullptr);
    root_ = real;
    free(real);
    rules_ = dir_ / "rules";
  }
  void TearDown() override {
    FaultInject::Disarm();
    close(fa_);
    close(fb_);
  }
  std::string Subst(std::string text) {
    for (size_t p; (p = text.find("{dir}")) != std::string::npos;) text.replace(p, 5, root_);
    return text;
  }

  TestDir dir_;
  std::string a_, b_, root_, rules_;
  int fa_ = -1, fb_ = -1;
};

struct Case {
  const char* name;
  const char* rules;
  std::vector<long> a;  // results of successive writes to a.dat
  std::vector<long> b;  // then to sub/b.dat
};

const Case kCases[] = {
    {"EveryWrite", "op=write err=EIO", {-EIO, -EIO}, {-EIO}},
    {"AfterAndCount", "op=write path={dir}/a.dat err=EIO after=2 count=1", {10, 10, -EIO, 10}, {10}},
    {"PrefixIsADirectory", "op=write path={dir}/sub err=ENOSPC", {10}, {-ENOSPC, -ENOSPC}},
    {"GlobCrossesSlashes", "op=write path=*/b.dat err=EROFS", {10}, {-EROFS}},
    {"ShortWrite", "op=write err=short bytes=3 count=1\n", {3, 10}, {10}},
    {"ShortDefaultsToHalf", "op=write path={dir}/a.dat err=short", {5, 5}, {10}},
    {"OtherOpsLeaveWritesAlone", "op=read err=EIO\nop=fsync err=EIO\nop=statfs free=0", {10}, {10}},
    {"CommentsAndBlankLines", "# nothing here\n\n   \nop=write err=EIO count=1 # trailing\n", {-EIO, 10}, {10}},
    // A mistyped rule is dropped, never taken as something else.
    {"UnknownErrorIsIgnored", "op=write err=EIOX", {10}, {10}},
    {"UnknownWordIsIgnored", "op=write err=EIO cuont=1", {10}, {10}},
    {"UnknownOpIsIgnored", "op=wirte err=EIO", {10}, {10}},
    {"FirstMatchingRuleWins", "op=write err=ENOSPC after=1\nop=write err=short count=1", {5, -ENOSPC}, {-ENOSPC}},
};

class FaultInjectCases : public FaultInjectTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FaultInjectCases, WritesFailAsTheRulesSay) {
  LogCapture log(LogWarn);
  Put(rules_, Subst(GetParam().rules));
  FaultInject::Arm(rules_);
  std::vector<long> a, b;
  for (size_t i = 0; i < GetParam().a.size(); ++i) a.push_back(WriteOnce(fa_));
  for (size_t i = 0; i < GetParam().b.size(); ++i) b.push_back(WriteOnce(fb_));
  EXPECT_EQ(a, GetParam().a);
  EXPECT_EQ(b, GetParam().b);
  EXPECT_TRUE(log.Contains("Fault injection armed")) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Rules, FaultInjectCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultInjectTest, OffUntilArmedAndAfterDisarm) {
  Put(rules_, "op=write err=EIO");
  EXPECT_FALSE(FaultInject::Armed());
  EXPECT_EQ(WriteOnce(fa_), 10);
  FaultInject::Arm(rules_);
  EXPECT_EQ(WriteOnce(fa_), -EIO);
  FaultInject::Disarm();
  EXPECT_EQ(WriteOnce(fa_), 10);
}

TEST_F(FaultInjectTest, ArmsFromTheEnvironmentOnly) {
  unsetenv(FaultInject::kEnvVar);
  EXPECT_FALSE(FaultInject::ArmFromEnv());
  EXPECT_FALSE(FaultInject::Armed());
  setenv(FaultInject::kEnvVar, rules_.c_str(), 1);
  EXPECT_TRUE(FaultInject::ArmFromEnv());
  unsetenv(FaultInject::kEnvVar);
  EXPECT_TRUE(FaultInject::Armed());
}

// A running daemon's rules change under it: a new file counts from zero, a
// removed file injects nothing.
TEST_F(FaultInjectTest, RulesFollowTheFile) {
  FaultInject::Arm(rules_);  // not there yet
  EXPECT_EQ(WriteOnce(fa_), 10);
  Put(rules_, "op=write err=EIO count=1");
  EXPECT_EQ(WriteOnce(fa_), -EIO);
  EXPECT_EQ(WriteOnce(fa_), 10);
  Put(rules_, "op=write err=EIO count=1");
  EXPECT_EQ(WriteOnce(fa_), -EIO);
  Put(rules_, "op=write err=ENOSPC\nkv_drop_unsynced");
  EXPECT_TRUE(FaultInject::KvDropUnsynced());
  EXPECT_EQ(WriteOnce(fa_), -ENOSPC);
  ASSERT_EQ(unlink(rules_.c_str()), 0);
  EXPECT_EQ(WriteOnce(fa_), 10);
  EXPECT_FALSE(FaultInject::KvDropUnsynced());
}

TEST_F(FaultInjectTest, ReadsFlushesOpensAndFreeSpace) {
  ASSERT_EQ(WriteOnce(fa_), 10);
  Put(rules_, Subst("op=read path={dir}/a.dat err=EIO\nop=fsync err=EROFS\nop=open path={dir}/sub err=EIO\n"
                    "op=statfs path={dir}/a.dat free=8192"));
  FaultInject::Arm(rules_);
  char buf[16];
  errno = 0;
  EXPECT_EQ(FaultInject::Pread(fa_, buf, sizeof(buf), 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(FaultInject::Pread(fb_, buf, sizeof(buf), 0), 0);
  EXPECT_EQ(FaultInject::Fsync(fa_), -1);
  EXPECT_EQ(errno, EROFS);
  errno = 0;
  EXPECT_EQ(FaultInject::Fdatasync(fb_), -1) << "op=fsync names both flushes";
  EXPECT_EQ(errno, EROFS);
  int sub = open((dir_ / "sub").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(sub, 0);
  errno = 0;
  EXPECT_EQ(FaultInject::FaultOpenAt(sub, "b.dat", O_RDONLY, 0), -1);
  EXPECT_EQ(errno, EIO);
  int other = FaultInject::FaultOpenAt(AT_FDCWD, a_.c_str(), O_RDONLY, 0);
  EXPECT_GE(other, 0);
  close(other);
  close(sub);
  struct statfs st {};
  ASSERT_EQ(FaultInject::Fstatfs(fa_, &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.f_bfree) * st.f_bsize, 8192u - 8192u % st.f_bsize);
  ASSERT_EQ(FaultInject::Fstatfs(fb_, &st), 0);
  EXPECT_GT(static_cast<uint64_t>(st.f_bfree) * st.f_bsize, 8192u);
}

// A file lost between two uses: its first open goes through, the next ones
// find nothing, as after an unlink.
TEST_F(FaultInjectTest, OpenOfALostFile) {
  Put(rules_, Subst("op=open path={dir}/a.dat after=1 err=ENOENT"));
  FaultInject::Arm(rules_);
  int first = FaultInject::FaultOpenAt(AT_FDCWD, a_.c_str(), O_WRONLY, 0);
  EXPECT_GE(first, 0);
  close(first);
  for (int i = 0; i < 2; ++i) {
    errno = 0;
    EXPECT_EQ(FaultInject::FaultOpenAt(AT_FDCWD, a_.c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

// Send rules: by peer name and length, so that one transfer's data can fail
// while the requests around it pass.
TEST_F(FaultInjectTest, SendsFailByPeerAndLength) {
  struct Send {
    const char* peer;
    uint64_t len;
    int err;
  };
  struct SendCase {
    const char* name;
    const char* rules;
    std::vector<Send> sends;
  };
  const SendCase cases[] = {
      {"a peer's address names every port of it",
       "op=send peer=127.0.0.12: err=ECONNRESET",
       {{"127.0.0.12:8003", 10, ECONNRESET}, {"127.0.0.13:8003", 10, 0}, {"127.0.0.121:8003", 10, 0}}},
      {"only sends of at least min bytes, once",
       "op=send peer=127.0.0.12:* min=4096 count=1",
       {{"127.0.0.12:8003", 200, 0}, {"127.0.0.12:8003", 4096, EPIPE}, {"127.0.0.12:8003", 8192, 0}}},
      {"after counts matching sends only",
       "op=send min=100 after=1 err=EPIPE",
       {{"a:1", 8, 0}, {"a:1", 100, 0}, {"b:2", 8, 0}, {"b:2", 100, EPIPE}}},
      {"disk rules leave sends alone", "op=write err=EIO\nop=read err=EIO", {{"a:1", 10, 0}}},
      // A send fails as a broken connection does or the rule is dropped.
      {"a disk error is no send error", "op=send err=EIO", {{"a:1", 10, 0}}},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put(rules_, c.rules);
    FaultInject::Arm(rules_);
    for (const Send& s : c.sends)
      EXPECT_EQ(FaultInject::SendFault(s.peer, s.len), s.err) << s.peer << " " << s.len;
    FaultInject::Disarm();
  }
  EXPECT_EQ(FaultInject::SendFault("127.0.0.12:8003", 4096), 0) << "disarmed";
}

}  // namespace
