// Disk faults under the running daemon binary with two osds: the fault layer
// is armed through ZARN_FAULT_FILE and its rules name osd 1's directory only.
// Each row checks the answer the client gets, the log lines of the failure,
// that osd 2 is served meanwhile, and that osd 1 serves again once the fault
// is gone. The full-disk retries pause 10 ms instead of 2 s between their
// attempts (the test interval enospc_wait), so the whole table runs in
// every test run.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/zarn_err.h"
#include "handlers/chunk/chunk_client.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t Neg(ZarnErr e) { return -static_cast<int64_t>(e); }

std::string Pattern(int64_t len, char seed) {
  std::string s(static_cast<size_t>(len), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return s;
}

// One daemon for the whole suite; every row rewrites the rules.
struct FaultDaemon {
  DaemonEnv env{2};
  std::string rules_path;
  std::string osd1_dir;
  std::unique_ptr<Child> mgr;
  std::unique_ptr<Child> daemon;
  ChunkTarget t1, t2;
  std::string failure;

  explicit FaultDaemon(const std::vector<std::string>& extra = {},
                       const std::vector<std::string>& mgr_extra = {}) {
    rules_path = env.dir() / "faults.rules";
    char* real = realpath(env.osd(1).c_str(), nullptr);
    osd1_dir = real != nullptr ? std::string(real) + "/" : env.osd(1) + "/";
    free(real);
    SetRules("");
    // The mark of a clean stop: a new osd counts as not cleanly stopped, and
    // a dirty mirror master takes no mirror write.
    for (int i = 1; i <= 2; ++i) WriteFile(env.osd(i) + "/sessions", "");
    std::vector<std::string> scenario = {"first_osd_id=101", "osd_states=101:0:0,102:0:0"};
    scenario.insert(scenario.end(), mgr_extra.begin(), mgr_extra.end());
    mgr = env.StartStandIn(scenario);
    if (!mgr) {
      failure = "stand-in did not start\n" + env.MgrLog();
      return;
    }
    std::vector<std::string> e = env.Env();
    e.push_back("ZARN_FAULT_FILE=" + rules_path);
    e.push_back("ZARN_TEST_INTERVALS=enospc_wait=10");
    daemon = std::make_unique<Child>(env.StartOss(extra, e));
    if (!env.WaitLog("Service ready for io", 60s)) {
      failure = "not ready\n" + env.Log() + env.Stderr();
      return;
    }
    for (int i = 1; i <= 2; ++i) {
      ChunkTarget& t = i == 1 ? t1 : t2;
      std::string id = ReadFileText(env.osd(i) + "/osdid");
      if (id.empty()) {
        failure = "no osd id granted to osd" + std::to_string(i);
        return;
      }
      t.osd = static_cast<uint16_t>(std::stoul(id));
      t.session = 9;
      t.path_info.ownerId = 0x10;
      t.path_info.parentEntryId = "P";
    }
  }
  ~FaultDaemon() {
    if (daemon) {
      daemon->Signal(SIGTERM);
      daemon->Wait(30s);
    }
  }

  // A new file under a new name: the layer tells the change by its inode.
  void SetRules(std::string text) {
    for (size_t p; (p = text.find("{osd1}")) != std::string::npos;) text.replace(p, 6, osd1_dir);
    std::string tmp = rules_path + ".tmp";
    WriteFile(tmp, text);
    rename(tmp.c_str(), rules_path.c_str());
  }
};

FaultDaemon* g_daemon = nullptr;

// Stops the shared daemon when the binary's tests are done.
class StopFaultDaemon : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_daemon;
    g_daemon = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const kStopFaultDaemon =
    ::testing::AddGlobalTestEnvironment(new StopFaultDaemon);

class FaultRowsBase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_daemon == nullptr) g_daemon = new FaultDaemon();
    ASSERT_TRUE(g_daemon->failure.empty()) << g_daemon->failure;
    sock_ = ConnectLoopback(g_daemon->env.oss_port());
    client_ = std::make_unique<ChunkClient>(sock_.get(), 30000);
  }
  void TearDown() override {
    if (g_daemon != nullptr) g_daemon->SetRules("");
  }

  FaultDaemon& d() { return *g_daemon; }
  int64_t Write(const ChunkTarget& t, const std::string& chunk, const std::string& data) {
    return client_->Write(t, chunk, 0, data.data(), static_cast<int64_t>(data.size()));
  }
  // The closing word of a read; `back` holds what came.
  int64_t Read(const ChunkTarget& t, const std::string& chunk, int64_t len, std::string& back) {
    back.assign(static_cast<size_t>(len), '\0');
    int64_t got = -1;
    int64_t word = client_->Read(t, chunk, 0, len, back.data(), &got);
    back.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    return word;
  }

  std::unique_ptr<StandardSocket> sock_;
  std::unique_ptr<ChunkClient> client_;
};

struct FaultRow {
  const char* name;
  const char* rules;
  bool read;  // the faulted request is a read of bytes written before
  int64_t len;  // distinct per row, so its log lines are its own
  int64_t answer;  // the write's answer, or the read's closing word
  std::vector<std::string> lines;  // in the daemon's log after the request
  std::vector<std::string> absent;
};

void PrintTo(const FaultRow& r, std::ostream* os) { *os << r.name; }

// The row's request to osd 1 under its rules, then osd 2 under the same
// rules, then osd 1 once more without them.
void RunRow(FaultDaemon& d, const FaultRow& r,
            const std::function<int64_t(const ChunkTarget&, const std::string&, const std::string&)>& write,
            const std::function<int64_t(const ChunkTarget&, const std::string&, int64_t, std::string&)>& read) {
  const std::string chunk = std::string("F-") + r.name;
  const std::string data = Pattern(r.len, r.name[0]);
  if (r.read) {
    ASSERT_EQ(write(d.t1, chunk, data), r.len);
  }
  d.SetRules(r.rules);
  std::string back;
  if (r.read) {
    EXPECT_EQ(read(d.t1, chunk, r.len, back), r.answer);
  } else {
    EXPECT_EQ(write(d.t1, chunk, data), r.answer);
  }
  for (const auto& l : r.lines) EXPECT_TRUE(d.env.WaitLog(l, 5s)) << "missing: " << l;
  for (const auto& l : r.absent) EXPECT_FALSE(d.env.LogHas(l)) << "unexpected: " << l;

  // The other osd is served under the same rules.
  const std::string other = chunk + "-osd2";
  ASSERT_EQ(write(d.t2, other, data), r.len);
  ASSERT_EQ(read(d.t2, other, r.len, back), 0);
  EXPECT_TRUE(back == data);

  // And osd 1 again once the fault is gone.
  d.SetRules("");
  ASSERT_EQ(write(d.t1, chunk, data), r.len);
  ASSERT_EQ(read(d.t1, chunk, r.len, back), 0);
  EXPECT_TRUE(back == data);
}

const std::string kEio = "sys_err=Input/output error";

const FaultRow kEioOnWrite{"write-eio",
                           "op=write path={osd1} err=EIO",
                           false,
                           4097,
                           Neg(ZarnErr_IoError),
                           {"Fault injection armed", "Fail to write. expect_write=4097 real_write=-5 " + kEio,
                            "IOWARN \"WriteLocalFile err=-31"},
                           {}};

// The row of the plain disk error, on its own.
class FaultRows : public FaultRowsBase {};

TEST_F(FaultRows, EioOnWriteAnswersIoErrorAndTheOtherOsdIsServed) {
  RunRow(
      d(), kEioOnWrite, [&](auto& t, auto& c, auto& data) { return Write(t, c, data); },
      [&](auto& t, auto& c, int64_t n, std::string& b) { return Read(t, c, n, b); });
}

const FaultRow kRows[] = {
    kEioOnWrite,
    // Little room left: one attempt, no wait.
    {"enospc-full",
     "op=write path={osd1} err=ENOSPC\nop=statfs path={osd1} free=4096",
     false,
     4098,
     Neg(ZarnErr_NoSpaceLeft),
     {"Encountered ENOSPC. expect_write=4098 real_write=-28 oss_size=",
      "free_size=4096 retried=1 sys_err=No space left on device",
      "Fail to write. expect_write=4098 real_write=-28"},
     {"free_size=4096 retried=2"}},
    // Room a cleanup may give back: nine attempts, eight waits.
    {"enospc-retries",
     "op=write path={osd1} err=ENOSPC\nop=statfs path={osd1} free=2147483648",
     false,
     4099,
     Neg(ZarnErr_NoSpaceLeft),
     {"free_size=2147483648 retried=8", "Fail to write. expect_write=4099 real_write=-28"},
     {"retried=9"}},
    // Space comes back after the first wait.
    {"enospc-then-room",
     "op=write path={osd1} err=ENOSPC count=1\nop=statfs path={osd1} free=2147483648",
     false,
     4100,
     4100,
     {"Encountered ENOSPC. expect_write=4100", "Write successfully after retry. total_bytes_written=4100"},
     {}},
    // A short write is continued to the full length.
    {"short-continued", "op=write path={osd1} err=short count=1", false, 4101, 4101, {}, {"expect_write=4101"}},
    // A short write, then a full disk: the error wins, the first half stays.
    {"short-then-enospc",
     "op=write path={osd1} err=ENOSPC after=1\nop=write path={osd1} err=short count=1\n"
     "op=statfs path={osd1} free=0",
     false,
     4102,
     Neg(ZarnErr_NoSpaceLeft),
     {"Failed to write done=2051 left=2051 err=28", "Fail to write. expect_write=4102 real_write=-28"},
     {}},
    // The chunk file cannot be opened.
    {"open-eio", "op=open path={osd1} err=EIO", false, 4104, Neg(ZarnErr_IoError), {}, {}},
    // A read that meets EIO ends with -3.
    {"read-eio", "op=read path={osd1} err=EIO", true, 4103, Neg(ZarnErr_RpcSendFailed), {}, {}},
};

class FaultMatrix : public FaultRowsBase, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(FaultMatrix, AnswerLinesAndTheOtherOsd) {
  RunRow(
      d(), GetParam(), [&](auto& t, auto& c, auto& data) { return Write(t, c, data); },
      [&](auto& t, auto& c, int64_t n, std::string& b) { return Read(t, c, n, b); });
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
});

// A write that is flushed before its answer reports a failed flush.
TEST(FaultFsync, EioOnTheFlushOfASyncedWriteAnswersIoError) {
  FaultDaemon d({"enable_file_write_sync=true"});
  ASSERT_TRUE(d.failure.empty()) << d.failure;
  auto s = ConnectLoopback(d.env.oss_port());
  ChunkClient c(s.get(), 30000);
  const std::string data = Pattern(4200, 'f');
  d.SetRules("op=fsync path={osd1} err=EIO");
  EXPECT_EQ(c.Write(d.t1, "F-fsync", 0, data.data(), 4200), Neg(ZarnErr_IoError));
  EXPECT_TRUE(d.env.WaitLog("Failed to fsync file=F-fsync fh_id=0#F-fsync osd=", 5s)) << d.env.Log();
  EXPECT_EQ(c.Write(d.t2, "F-fsync", 0, data.data(), 4200), 4200);
  d.SetRules("");
  EXPECT_EQ(c.Write(d.t1, "F-fsync", 0, data.data(), 4200), 4200);
}

// A disk error on the master of a mirror group marks the osd dirty: the
// client is told the peer failed, and the osd takes no client mirror write
// until it is clean again, while plain writes to it and the other osd go on.
TEST(FaultMirror, EioOnAMirrorMasterMarksItsOsdDirty) {
  FaultDaemon d({}, {"mirror_groups=1:101:102"});
  ASSERT_TRUE(d.failure.empty()) << d.failure;
  auto s = ConnectLoopback(d.env.oss_port());
  ChunkClient c(s.get(), 30000);
  ChunkTarget group = d.t1;
  group.osd = 1;  // the group id; its master is osd 101 (osd1)
  group.write_features = 0x0008;  // a mirror write
  const std::string data = Pattern(4300, 'm');
  // The groups come with a later map download than the start-up.
  ASSERT_TRUE(WaitFor([&] { return c.Write(group, "F-mirror", 0, data.data(), 4300) == 4300; }, 30s))
      << d.env.Log();
  // A plain write's disk error marks nothing: the mirror write after it
  // is taken.
  d.SetRules("op=write path={osd1} err=EIO count=1");
  EXPECT_EQ(c.Write(d.t1, "F-mirror-plain", 0, data.data(), 4300), Neg(ZarnErr_IoError));
  EXPECT_EQ(c.Write(group, "F-mirror", 0, data.data(), 4300), 4300);
  d.SetRules("op=write path={osd1} err=EIO count=1\n# again");
  EXPECT_EQ(c.Write(group, "F-mirror", 0, data.data(), 4300), Neg(ZarnErr_RpcSendFailed));
  EXPECT_TRUE(d.env.WaitLog("Fail to write. expect_write=4300 real_write=-5", 5s));
  // The rule is spent: only the mark refuses the next one.
  EXPECT_EQ(c.Write(group, "F-mirror", 0, data.data(), 4300), Neg(ZarnErr_RpcSendFailed));
  EXPECT_TRUE(d.env.WaitLog("Unhealthy osd consistency osd=101", 5s)) << d.env.Log();
  EXPECT_EQ(c.Write(d.t1, "F-mirror-plain", 0, data.data(), 4300), 4300);
  EXPECT_EQ(c.Write(d.t2, "F-mirror-plain", 0, data.data(), 4300), 4300);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The osd store loses what it had not synced when the daemon stops (as a
// power loss would leave it), and the daemon starts again on it and serves
// the chunk written before.
TEST(FaultKvCrash, DaemonStartsAgainOnAStoreThatLostItsUnsyncedBytes) {
  DaemonEnv env{1};
  const std::string rules = env.dir() / "faults.rules";
  WriteFile(rules, "kv_drop_unsynced\n");
  auto mgr = env.StartStandIn({"first_osd_id=101", "osd_states=101:0:0"});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  std::vector<std::string> e = env.Env();
  e.push_back("ZARN_FAULT_FILE=" + rules);
  auto daemon = std::make_unique<Child>(env.StartOss({}, e));
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log() << env.Stderr();
  ChunkTarget t;
  t.osd = static_cast<uint16_t>(std::stoul(ReadFileText(env.osd(1) + "/osdid")));
  t.session = 9;
  t.path_info.ownerId = 0x10;
  t.path_info.parentEntryId = "P";
  const std::string data = Pattern(8192, 'k');
  {
    auto s = ConnectLoopback(env.oss_port());
    ChunkClient c(s.get(), 30000);
    ASSERT_EQ(c.Write(t, "F-kv", 0, data.data(), 8192), 8192);
  }
  daemon->Signal(SIGTERM);
  daemon->Wait(30s);
  EXPECT_TRUE(env.LogHas("Simulated crash dropped unsynced_bytes=")) << env.Log();

  const size_t ready = Count(env.Log(), "Service ready for io");
  daemon = std::make_unique<Child>(env.StartOss());
  ASSERT_TRUE(WaitFor([&] { return Count(env.Log(), "Service ready for io") > ready; }, 60s))
      << env.Log() << env.Stderr();
  auto s = ConnectLoopback(env.oss_port());
  ChunkClient c(s.get(), 30000);
  std::string back(8192, '\0');
  int64_t got = -1;
  EXPECT_EQ(c.Read(t, "F-kv", 0, 8192, back.data(), &got), 0);
  EXPECT_EQ(got, 8192);
  EXPECT_TRUE(back == data);
  daemon->Signal(SIGTERM);
  daemon->Wait(30s);
}

}  // namespace
