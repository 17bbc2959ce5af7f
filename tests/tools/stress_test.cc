// The stress tool's oracle on its own, then the tool against the real
// daemon and the mgr stand-in on loopback ports: a fixed-seed run that must
// verify clean, blocks damaged on disk that its verification must name, and
// one kill -9 cycle of scripts/crash-test in durable mode.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/one_daemon_test.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;
using stress::Oracle;
using stress::Verdict;

namespace {

constexpr uint32_t kBs = 512;

// What one block went through, then what a read found there.
struct CheckCase {
  const char* name;
  std::vector<std::pair<char, uint64_t>> events;  // 'a' acked, 'u' unknown (each stamp sent first)
  uint64_t found;
  Verdict strict;
  Verdict buffered;
};

TEST(StressOracle, JudgesWhatABlockMayHold) {
  const CheckCase cases[] = {
      {"never written reads as zeros", {}, 0, Verdict::kOk, Verdict::kOk},
      {"the acknowledged write", {{'a', 3}}, 3, Verdict::kOk, Verdict::kOk},
      {"acknowledged write gone to zeros", {{'a', 3}}, 0, Verdict::kLost, Verdict::kStale},
      {"an older write back", {{'a', 2}, {'a', 5}}, 2, Verdict::kLost, Verdict::kStale},
      {"in doubt, old bytes", {{'a', 3}, {'u', 5}}, 3, Verdict::kOk, Verdict::kOk},
      {"in doubt, new bytes", {{'a', 3}, {'u', 5}}, 5, Verdict::kOk, Verdict::kOk},
      {"in doubt then acknowledged over", {{'u', 4}, {'a', 6}}, 4, Verdict::kLost, Verdict::kStale},
      {"a write newer than any sent here", {{'a', 3}}, 9, Verdict::kNeverWritten, Verdict::kNeverWritten},
      {"a skipped stamp between two writes", {{'a', 3}, {'a', 7}}, 5, Verdict::kLost, Verdict::kStale},
      {"bytes no write produced", {{'a', 3}}, stress::kGarbage, Verdict::kNeverWritten, Verdict::kNeverWritten},
  };
  for (const auto& c : cases) {
    for (bool strict : {true, false}) {
      Oracle o({1, 4, kBs, "T"});
      for (auto [kind, stamp] : c.events) {
        o.Sent(0, 2, 1, stamp);
        kind == 'a' ? o.Acked(0, 2, 1, stamp) : o.Unknown(0, 2, 1, stamp);
      }
      EXPECT_EQ(o.Check(0, 2, c.found, strict), strict ? c.strict : c.buffered)
          << c.name << (strict ? " (strict)" : " (buffered)");
    }
  }
}

// A block that passed holds what was read: the doubt is gone, and a
// later read of the other outcome is a fault.
TEST(StressOracle, APassingReadSettlesTheDoubt) {
  Oracle o({1, 1, kBs, "T"});
  o.Sent(0, 0, 1, 1);
  o.Acked(0, 0, 1, 1);
  o.Sent(0, 0, 1, 2);
  o.Unknown(0, 0, 1, 2);
  EXPECT_EQ(o.Check(0, 0, 1, true), Verdict::kOk);
  EXPECT_EQ(o.Check(0, 0, 2, true), Verdict::kNeverWritten);
  EXPECT_EQ(o.State(0, 0).acked, 1u);
  EXPECT_TRUE(o.State(0, 0).maybe.empty());
}

TEST(StressOracle, BlocksNameTheirWriteAndNothingElsePasses) {
  std::vector<char> b(kBs), other(kBs);
  stress::FillBlock(b.data(), kBs, 3, 7, 41);
  EXPECT_EQ(stress::DecodeBlock(b.data(), kBs, 3, 7), 41u);
  // The same write's block for another place is not this block's.
  EXPECT_EQ(stress::DecodeBlock(b.data(), kBs, 3, 8), stress::kGarbage);
  EXPECT_EQ(stress::DecodeBlock(b.data(), kBs, 2, 7), stress::kGarbage);
  // One flipped byte past the header.
  b[kBs / 2] ^= 1;
  EXPECT_EQ(stress::DecodeBlock(b.data(), kBs, 3, 7), stress::kGarbage);
  // A right header over another write's body.
  stress::FillBlock(b.data(), kBs, 3, 7, 41);
  stress::FillBlock(other.data(), kBs, 3, 7, 42);
  std::copy(other.begin() + stress::kHeaderBytes, other.end(), b.begin() + stress::kHeaderBytes);
  EXPECT_EQ(stress::DecodeBlock(b.data(), kBs, 3, 7), stress::kGarbage);
  std::vector<char> zeros(kBs, 0);
  EXPECT_EQ(stress::DecodeBlock(zeros.data(), kBs, 3, 7), 0u);
}

TEST(StressOracle, SavedFileLoadsBackTheSameState) {
  TestDir dir;
  Oracle o({2, 3, kBs, "P"});
  o.set_seed(99);
  for (int i = 0; i < 5; i++) (void)o.NextStamp();
  o.Sent(1, 0, 2, 4);
  o.Acked(1, 0, 2, 4);
  o.Sent(1, 1, 2, 5);
  o.Unknown(1, 1, 2, 5);
  std::string err;
  ASSERT_TRUE(o.Save(dir / "o.txt", &err)) << err;
  auto back = Oracle::Load(dir / "o.txt", &err);
  ASSERT_NE(back, nullptr) << err;
  EXPECT_TRUE(back->shape() == o.shape());
  EXPECT_EQ(back->next_stamp(), 6u);
  EXPECT_EQ(back->seed(), 99u);
  for (uint32_t c = 0; c < 2; c++) {
    for (uint32_t b = 0; b < 3; b++) {
      EXPECT_EQ(back->State(c, b).acked, o.State(c, b).acked) << c << "/" << b;
      EXPECT_EQ(back->State(c, b).maybe, o.State(c, b).maybe) << c << "/" << b;
      EXPECT_EQ(back->State(c, b).max_issued, o.State(c, b).max_issued) << c << "/" << b;
    }
  }
  WriteFile(dir / "bad.txt",
            "zarn-stress-oracle 1 chunks=2 blocks=3 block_size=512 prefix=P next_stamp=6\n7 0 1 1 -\n");
  EXPECT_EQ(Oracle::Load(dir / "bad.txt", &err), nullptr);
  EXPECT_NE(err.find("bad block line"), std::string::npos) << err;
}

class StressDaemon : public OneDaemonTest {
 protected:
  // Runs zarn-stress to its end: exit code, and its output in `out`.
  int Stress(const std::vector<std::string>& extra, std::string* out) {
    std::vector<std::string> args = {"--port",     std::to_string(env_.oss_port()), "--osd", osd_, "--oracle",
                                     oracle_path()};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string path = env_.dir() / ("stress." + std::to_string(runs_++) + ".txt");
    Child c(ZARN_STRESS_BIN, args, {}, path);
    int rc = c.Wait(120s);
    *out = ReadFileText(path);
    return rc;
  }
  std::string oracle_path() const { return env_.dir() / "oracle.txt"; }
  std::string ChunkFile(const std::string& id) const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(env_.osd(1) + "/chunks"))
      if (e.path().filename() == id) return e.path();
    return "";
  }

  int runs_ = 0;
};

uint64_t FixedSeed() {
  const char* s = getenv("ZARN_TEST_SEED");
  return s != nullptr ? strtoull(s, nullptr, 0) : 42;
}

TEST_F(StressDaemon, FixedSeedRunVerifiesCleanAndAgainFromTheSavedOracle) {
  const std::string seed = std::to_string(FixedSeed());
  std::string out;
  ASSERT_EQ(Stress({"--seed", seed, "--ops", "3000", "--conns", "8", "--sync"}, &out), 0) << out << env_.Log();
  EXPECT_NE(out.find("zarn-stress seed=" + seed), std::string::npos) << out;
  EXPECT_NE(out.find("\n0 mismatches"), std::string::npos) << out;
  EXPECT_NE(out.find("error_answers=0"), std::string::npos) << out;
  ASSERT_EQ(Stress({"--verify-only"}, &out), 0) << out;
  EXPECT_NE(out.find("lost=0 never_written=0 read_failures=0"), std::string::npos) << out;
}

// A daemon started with few descriptors: one client session writing to
// far more distinct chunks than the idle bound (half of RLIMIT_NOFILE) never
// closes them, yet every write succeeds and the descriptors stay bounded.
class StressDaemonFewDescriptors : public StressDaemon {
 protected:
  static constexpr rlim_t kNoFile = 512;
  void SetUp() override {
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = std::min(saved.rlim_cur, kNoFile);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    StressDaemon::SetUp();  // the daemon inherits the lowered limit
    setrlimit(RLIMIT_NOFILE, &saved);
  }
  size_t OpenDescriptors() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/fd"))
      n++;
    return n;
  }
};

TEST_F(StressDaemonFewDescriptors, WritesToManyDistinctChunksKeepDescriptorsBounded) {
  const size_t before = OpenDescriptors();
  std::string out;
  ASSERT_EQ(Stress({"--seed", "5", "--ops", "3000", "--conns", "1", "--chunks", "3000", "--blocks", "1",
                    "--write-pct", "100"},
                   &out),
            0)
      << out << env_.Log();
  EXPECT_NE(out.find("error_answers=0"), std::string::npos) << out;
  EXPECT_NE(out.find("\n0 mismatches"), std::string::npos) << out;
  // The session is still open: its idle chunks hold at most half the limit.
  // The slack is the daemon's own connections that may come or go meanwhile
  // (each a socket and its epoll set: the mgr pool, the client's connection
  // until the daemon sees it closed).
  constexpr size_t kConnSlack = 8;
  const size_t after = OpenDescriptors();
  EXPECT_LE(after, before + kNoFile / 2 + kConnSlack) << "before=" << before << " after=" << after;
  EXPECT_GE(after, before + kNoFile / 4) << "the load opened fewer chunks than the bound";
}

// Damage on disk under a served chunk: verification names the chunk, the
// block's range and what it found, and fails.
TEST_F(StressDaemon, VerifyNamesEveryDamagedBlock) {
  std::string out;
  ASSERT_EQ(Stress({"--seed", "7", "--ops", "400", "--conns", "4", "--chunks", "2", "--blocks", "8",
                    "--write-pct", "100"},
                   &out),
            0)
      << out;
  std::string err;
  auto oracle = Oracle::Load(oracle_path(), &err);
  ASSERT_NE(oracle, nullptr) << err;
  const uint32_t bs = oracle->shape().block_size;
  // Two written blocks next to each other in chunk ST-1.
  uint32_t b = 0;
  while (b + 1 < 8 && (oracle->State(1, b).acked == 0 || oracle->State(1, b + 1).acked == 0)) b++;
  ASSERT_LT(b + 1, 8u) << "the load left no two neighbouring blocks written";
  const std::string file = ChunkFile("ST-1");
  ASSERT_FALSE(file.empty());
  const std::string range = "chunk=ST-1 range=" + std::to_string(uint64_t{b} * bs) + "+" + std::to_string(bs);

  struct Damage {
    const char* name;
    void (*apply)(std::vector<char>& block, const std::vector<char>& next);
    const char* found;
    const char* verdict;
  };
  const Damage damages[] = {
      {"one flipped byte", [](std::vector<char>& d, const std::vector<char>&) { d[100] ^= 0x40; },
       "found=bytes never written", "bytes never written"},
      {"zeroed", [](std::vector<char>& d, const std::vector<char>&) { std::fill(d.begin(), d.end(), 0); },
       "found=zeros", "acknowledged write lost"},
      {"the neighbour's bytes", [](std::vector<char>& d, const std::vector<char>& n) { d = n; },
       "found=bytes never written", "bytes never written"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<char> orig(bs), next(bs);
    ASSERT_EQ(pread(fd, orig.data(), bs, off_t{b} * bs), static_cast<ssize_t>(bs));
    ASSERT_EQ(pread(fd, next.data(), bs, off_t{b + 1} * bs), static_cast<ssize_t>(bs));
    std::vector<char> bad = orig;
    d.apply(bad, next);
    ASSERT_EQ(pwrite(fd, bad.data(), bs, off_t{b} * bs), static_cast<ssize_t>(bs));
    EXPECT_EQ(Stress({"--verify-only"}, &out), 1) << out;
    EXPECT_NE(out.find("MISMATCH " + range + " expected=write#" + std::to_string(oracle->State(1, b).acked)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(d.found), std::string::npos) << out;
    EXPECT_NE(out.find(d.verdict), std::string::npos) << out;
    EXPECT_NE(out.find("\n1 mismatches"), std::string::npos) << out;
    ASSERT_EQ(pwrite(fd, orig.data(), bs, off_t{b} * bs), static_cast<ssize_t>(bs));
    close(fd);
  }
  EXPECT_EQ(Stress({"--verify-only"}, &out), 0) << out;
}

// Attacks beside the load: every hostile request is refused, nothing lands
// outside the chunk tree, malformed datagrams are dropped, and the good load
// keeps every answer. (The slow
// sender is left out here: it only stretches the time the load takes.)
TEST_F(StressDaemon, HostileTrafficIsRefusedAndTheLoadKeepsItsAnswers) {
  std::string out;
  int rc = Stress({"--seed", std::to_string(FixedSeed()), "--seconds", "2", "--conns", "4", "--hostile", "4",
                   "--hostile-only",
                   "garbage_header,truncated_header,huge_length,short_length,unknown_opcode,negative_count,"
                   "abandoned_data,escaping_write,escaping_read,long_fh,garbage_datagram",
                   "--idle", "200", "--pid", std::to_string(daemon_->pid())},
                  &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("HOSTILE FAULT"), std::string::npos) << out;
  EXPECT_NE(out.find("hostile escaping_write: tries="), std::string::npos) << out;
  EXPECT_NE(out.find("error_answers=0"), std::string::npos) << out;
  EXPECT_NE(out.find("\n0 mismatches"), std::string::npos) << out;
  EXPECT_NE(out.find("rss_kib start="), std::string::npos) << out;
  EXPECT_TRUE(daemon_->Running());
  for (const auto& e : std::filesystem::recursive_directory_iterator(env_.dir().path()))
    EXPECT_TRUE(e.path().filename() != "escaped" && e.path().filename() != "y") << e.path();
}

// One cycle of the kill driver: the load, kill -9 while writes are in
// flight, a restart on the same osd directory, nothing acknowledged lost.
TEST(CrashTest, OneDurableKillCycleLosesNoAcknowledgedWrite) {
  TestDir dir;
  const std::string out_path = dir / "crash-test.txt";
  Child c(ZARN_CRASH_TEST,
          {"--cycles", "1", "--seed", std::to_string(FixedSeed()), "--mode", "durable", "--dir", dir / "run"},
          {std::string("BUILD_DIR=") + ZARN_BUILD_DIR, "MGR_PORT=" + std::to_string(FreePort()),
           "OSS_PORT=" + std::to_string(FreePort()), "KILL_MIN_MS=300", "KILL_MAX_MS=900", "CONNS=8"},
          out_path);
  int rc = c.Wait(180s);
  if (rc == -1) {
    // SIGTERM lets the script stop the daemon and the stand-in it started.
    c.Signal(SIGTERM);
    (void)c.Wait(30s);
  }
  std::string out = ReadFileText(out_path);
  ASSERT_EQ(rc, 0) << out;
  // The kill came while the load ran, not after it ended.
  EXPECT_NE(out.find("daemon_lost"), std::string::npos) << out;
  EXPECT_NE(out.find("no acknowledged write lost, no bytes never written"), std::string::npos) << out;
}

}  // namespace
