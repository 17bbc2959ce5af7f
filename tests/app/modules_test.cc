// Module creation, start, stop and join of an App in this process, over real
// osd directories and RocksDB stores: thread names, worker pools, barriers.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_modules.h"
#include "app/program.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/oss_state_sync.h"
#include "common/config/config.h"
#include "common/exceptions.h"
#include "common/multi_work_queue.h"
#include "common/out_of_mem.h"
#include "common/socket_tk.h"
#include "common/worker.h"
#include "net/message/request_msgs.h"
#include "net/server/node_conn_pool.h"
#include "net/server/tcp_server_v2.h"
#include "net/server/udp_server.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "storage/osd/osd_store.h"
#include "support/daemon/daemon_fixture.h"
#include "support/log_capture.h"
#include "support/thread_probe.h"

using namespace std::chrono_literals;

namespace {

std::multiset<std::string> ModuleThreadNames() {
  static const std::regex kModule(
      "^(d?w[0-9]+-.*|control[0-9]+|s3getw.*|s3putw.*|unlinkw.*|s3unlinkw.*|s3ping[0-9]+|"
      "ecredow.*|stats|timerq|udpsrv|connac|connlis[0-9]+|SocketConnDetec)$");
  std::multiset<std::string> names;
  for (const std::string& name : ThreadNames())
    if (std::regex_match(name, kModule)) names.insert(name);
  return names;
}

const std::vector<std::string> kPools = {
    "nr_conn_listeners=2",  "nr_work_queues=2",       "nr_workers=4",
    "nr_threads_control=2", "nr_threads_s3_get=1",    "nr_threads_s3_put=1",
    "nr_threads_unlink=1",  "nr_threads_s3_unlink=1", "nr_threads_ec_redo=1"};

std::multiset<std::string> CommonNames() {
  return {"control1", "control2", "s3ping1",  "s3ping2",  "s3ping3",        "s3ping4",
          "stats",    "timerq",   "timerq",   "timerq",   "timerq",         "timerq",
          "udpsrv",   "connac",   "connlis1", "connlis2", "SocketConnDetec"};
}

TEST(AppModules, ThreadNamesWithOneOsd) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.Start();
  std::multiset<std::string> want = CommonNames();
  for (const char* n : {"w0-1", "w0-2", "w1-1", "w1-2", "dw0-1", "dw1-1", "s3getw1", "s3putw1", "unlinkw1",
                        "s3unlinkw1", "ecredow1"})
    want.insert(n);
  EXPECT_TRUE(WaitFor([&] { return ModuleThreadNames() == want; }, 5s));
  EXPECT_EQ(ModuleThreadNames(), want);
}

TEST(AppModules, ThreadNamesWithTwoOsds) {
  LogCapture log(LogInfo);
  AppModules m(2, kPools);
  m.Start();
  std::multiset<std::string> want = CommonNames();
  for (const char* n : {"w0-1-1",       "w0-2-1",       "w0-1-2",     "w0-2-2",    "w1-1-1",     "w1-2-1",
                        "w1-1-2",       "w1-2-2",       "dw0-1-1",    "dw0-1-2",   "dw1-1-1",    "dw1-1-2",
                        "s3getw1-1",    "s3getw1-2",    "s3putw1-1",  "s3putw1-2", "unlinkw1-1", "unlinkw1-2",
                        "s3unlinkw1-1", "s3unlinkw1-2", "ecredow1-1", "ecredow1-2"})
    want.insert(n);
  EXPECT_TRUE(WaitFor([&] { return ModuleThreadNames() == want; }, 5s));
  EXPECT_EQ(ModuleThreadNames(), want);
}

// Once the UDP server holds the daemon's UDP port, a thread that finds no
// master mgr must look for one over that server: a lookup socket of its own
// cannot bind the port, and the failure would end the daemon.
TEST(AppModules, MasterLookupWhileServingUsesTheUdpServer) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.Start();
  ASSERT_EQ(m.app().mgr_nodes()->RefFirstNode(), nullptr);
  std::shared_ptr<Node> found;
  bool threw = false;
  std::thread t([&] {
    try {
      found = m.app().RefMasterMgr(0);
    } catch (...) {
      threw = true;
    }
  });
  t.join();
  EXPECT_FALSE(threw);
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(log.Contains("Failed to ref master mgr at last")) << log.Text();
}

// A loop pause of 0 would make both sync threads spin: they pause 1 s.
TEST(AppModules, SyncLoopsPauseAtLeastOneSecond) {
  LogCapture log(LogInfo);
  std::vector<std::string> args = kPools;
  args.push_back("timeout_loop_sleep=0");
  AppModules m(1, args);
  m.Start();
  ASSERT_NE(m.app().core_sync(), nullptr);
  ASSERT_NE(m.app().oss_state_sync(), nullptr);
  EXPECT_EQ(m.app().core_sync()->settings().loop_sleep_ms(), 1000u);
  EXPECT_EQ(m.app().oss_state_sync()->settings().timeout_loop_sleep_s, 1u);
}

TEST(AppModules, UdpServerAnswersOnTheOssPort) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.Start();
  ASSERT_NE(m.app().getUDPServer(), nullptr);
  EXPECT_EQ(m.app().getUDPServer()->nice_delta(), -1);
  EXPECT_TRUE(WaitFor([&] { return ModuleThreadNames().count("udpsrv") == 1; }, 5s));
  // A mirror ping (header only) gets an answer from the daemon's UDP port.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m.port());
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  MirrorPingMsg ping;
  std::vector<char> buf(ping.MeasureMessage());
  Encoder enc = ping.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  ASSERT_FALSE(enc.Failed());
  ASSERT_EQ(sendto(fd, buf.data(), enc.length(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(enc.length()));
  char answer[512];
  ssize_t got = recv(fd, answer, sizeof(answer), 0);
  close(fd);
  ASSERT_GT(got, 0) << "no answer from the UDP server";
  // The pong and nothing else: length 44, no feature bits, msgFlags 1, the
  // tag, opcode 1106, aux16 0, aux32 all ones, two zero words, i32 1.
  const unsigned char kPong[44] = {0x2c, 0,    0,    0, 0, 0,    1,    0,    'z',  'a', 'r', 'n', '4', '0', '4',
                                   0,    0x52, 0x04, 0, 0, 0xff, 0xff, 0xff, 0xff, 0,   0,   0,   0,   0,   0,
                                   0,    0,    0,    0, 0, 0,    0,    0,    0,    0,   1,   0,   0,   0};
  EXPECT_EQ(std::string(answer, static_cast<size_t>(got)),
            std::string(reinterpret_cast<const char*>(kPong), sizeof(kPong)));
}

// In multi-channel mode the UDP server opens one socket per connection
// NIC, so it serves exactly the addresses the NIC lists give it.
TEST(AppModules, MultiChannelUdpServerBindsTheConnNics) {
  LogCapture log(LogInfo);
  auto loopback_only = [](std::list<NicAddress>& nics) {
    NicAddress lo;
    lo.name = "lo";
    EXPECT_TRUE(SocketTk::IpstrToAddr("127.0.0.1", &lo.ip));
    nics.push_back(lo);
    return true;
  };
  AppModules m(1, {"enable_multi_channel=true"}, loopback_only);
  ASSERT_EQ(m.app().local_nic_list().size(), 1u);
  m.Start();
  EXPECT_TRUE(log.Contains("Listening for UDPserver fd="));
  EXPECT_TRUE(log.Contains("ip=127.0.0.1 port=" + std::to_string(m.port()) + " protocol=ipv4")) << log.Text();
  EXPECT_FALSE(log.Contains("protocol=ipv6"));
}

TEST(AppModules, ListenersTakeConnectionsInTurn) {
  LogCapture log(LogInfo);
  AppModules m(1, {"nr_conn_listeners=3"});
  m.Start();
  ASSERT_EQ(m.app().stream_listeners().size(), 3u);
  std::vector<Thread*> got;
  const auto& l = m.app().stream_listeners();
  ASSERT_TRUE(WaitFor([&] { return l[0]->running() && l[1]->running() && l[2]->running(); }, 5s));
  got.clear();
  for (int i = 0; i < 3; i++) got.push_back(m.app().GetStatefulMsgSvrByFD(-1));
  std::set<Thread*> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 3u);
  // A connection to the request port is accepted.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m.port());
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  close(fd);
}

TEST(AppModules, StopJoinsEveryThread) {
  LogCapture log(LogInfo);
  {
    AppModules m(1, kPools);
    m.Start();
    ASSERT_TRUE(WaitFor([&] { return !ModuleThreadNames().empty(); }, 5s));
    m.app().StopModules();
    m.app().joinModules();
    EXPECT_TRUE(log.Contains("Modules joined"));
    EXPECT_TRUE(log.Contains("Config queue stopped"));
  }
  EXPECT_TRUE(ModuleThreadNames().empty());
}

// The orders of the start, the stop and the join, each its own.
TEST(AppModules, TheWalksTakeTheModulesInTheirOrder) {
  DaemonEnv env;
  char name[] = "zarn-oss";
  char* argv[] = {name};
  App app(1, argv, AppHost{env.host_root()});
  using Walk = ModuleRegistry::Walk;
  EXPECT_EQ(app.modules().Order(Walk::kStart),
            (std::vector<std::string>{"udpsrv", "connac", "stats", "workers", "connlis", "coresync", "osshb",
                                      "periodic jobs", "SocketConnDetec", "s3ping", "switchm", "NicDetectorV2",
                                      "NicReporter"}));
  EXPECT_EQ(
      app.modules().Order(Walk::kStop),
      (std::vector<std::string>{"connlis", "udpsrv", "workers", "config queue", "timer queue", "aws queue",
                                "conn check queue", "detector queue", "coresync", "osshb", "SocketConnDetec",
                                "switchm", "NicDetectorV2", "NicReporter", "stats", "connac", "s3ping"}));
  EXPECT_EQ(
      app.modules().Order(Walk::kJoin),
      (std::vector<std::string>{"stats", "workers", "udpsrv", "connac", "connlis", "s3ping", "SocketConnDetec",
                                "switchm", "NicDetectorV2", "NicReporter", "config queue", "timer queue",
                                "aws queue", "conn check queue", "detector queue", "coresync", "osshb"}));
}

// The acceptor and the listeners sleep in long epoll waits; the stop wakes
// them, so the join neither waits the waits out nor warns about them.
TEST(AppModules, StopDoesNotWaitOutTheServersEpollWaits) {
  if (!CanSeeBlockedSyscalls()) GTEST_SKIP() << "/proc does not show blocking system calls";
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.Start();
  ASSERT_TRUE(WaitUntilInEpollWait({"connac", "connlis1", "connlis2"}, 5s));
  m.app().StopModules();
  m.app().joinModules();
  EXPECT_TRUE(log.Contains("Modules joined"));
  for (const char* name : {"connac", "connlis1", "connlis2"})
    EXPECT_FALSE(log.Contains(std::string("Waiting for module=") + name + " to stop")) << name;
}

TEST(AppModules, WorkerPoolsFollowTheCounts) {
  struct Case {
    std::vector<std::string> args;
    size_t normal;  // normal and direct workers of one osd
    const char* zero_line;
  } cases[] = {
      {{"nr_work_queues=4", "nr_workers=9", "nr_threads_unlink=1", "nr_threads_s3_unlink=1",
        "nr_threads_ec_redo=1"},
       4 * 2 + 4,
       nullptr},
      {{"nr_work_queues=1", "nr_workers=3", "nr_threads_unlink=0", "nr_threads_s3_unlink=1",
        "nr_threads_ec_redo=0"},
       3 + 1,
       nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log(LogInfo);
    AppModules m(1, c.args);
    m.app().initModules();
    size_t normal = 0;
    for (Worker* w : m.app().workers())
      if (w->name()[0] == 'w' || w->name().rfind("dw", 0) == 0) normal++;
    EXPECT_EQ(normal, c.normal);
    size_t s3ping = 0;
    for (Worker* w : m.app().s3_workers()) s3ping += w->name().rfind("s3ping", 0) == 0;
    EXPECT_EQ(s3ping, 4u);
  }
}

TEST(AppModules, ResyncNotifyBeforeStartReturnsAtOnce) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.app().initModules();
  m.app().ResyncNotify(1);
  EXPECT_FALSE(log.Contains("] nr_workers="));
}

TEST(AppModules, BarriersCompleteOnIdleWorkers) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.Start();
  m.app().BlockNotify();
  EXPECT_TRUE(log.Contains("Block notify work complete"));
  m.app().BlockOsdNotify(1);
  EXPECT_TRUE(log.Contains("Block notify work complete osd=1")) << log.Text();
  m.app().BlockOsdNotify(9);  // no queue of its own: nothing to wait for
  EXPECT_TRUE(log.Contains("Block notify work complete osd=9"));
  m.app().ResyncNotify(1);
  // Normal, direct, unlink, S3 unlink and redo workers of osd 1.
  EXPECT_TRUE(log.Contains("] nr_workers=9")) << log.Text();
}

TEST(AppModules, BlockLinkIdsSetAndClearTheFlag) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.Start();
  App& app = m.app();
  app.OperateBlockID(0, 0, 5);
  EXPECT_TRUE(app.block_io_flag());
  EXPECT_TRUE(app.block_links().Contains(0, 5));
  app.OperateBlockID(1, 0, 6);  // not blocked: nothing changes
  EXPECT_TRUE(log.Contains("Recv to cancel block link not blocked id=6 and do nothing"));
  app.OperateBlockID(0, 1, 7);
  app.OperateBlockID(1, 0, 5);
  EXPECT_TRUE(app.block_io_flag());  // kind 1 still holds an id
  app.OperateBlockID(1, 1, 7);
  EXPECT_FALSE(app.block_io_flag());
  app.OperateBlockID(0, 2, 8);  // unknown kind
  EXPECT_FALSE(app.block_io_flag());
  app.LoadBlockLinkIDs(0, {1, 2, 2});
  EXPECT_EQ(app.block_links().Size(0), 2u);
  EXPECT_FALSE(app.block_io_flag());
}

TEST(AppModules, StopWakesTheBarrierWait) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.app().initModules();
  // Workers never started: the markers cannot run, the stop ends the wait.
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    m.app().TerminateSelf();
  });
  m.app().BlockNotify();
  stopper.join();
  EXPECT_TRUE(log.Contains("Block notify work exit as app is shutting down"));
}

TEST(AppModules, AModuleFailureStopsEverythingAndIsRemembered) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.Start();
  std::thread failing([&] {
    Thread::SetCurrentThreadName("w0-1");
    std::runtime_error e("disk gone");
    m.app().HandleModuleException(e);
  });
  failing.join();
  m.app().joinModules();
  EXPECT_TRUE(m.app().module_failed());
  EXPECT_TRUE(log.Contains(
      "The module [w0-1] encountered an unrecoverable error. sys_err=Success, exception_msg=disk gone"))
      << log.Text();
  EXPECT_TRUE(log.Contains("Modules joined"));
}

// Descriptors handed out by getOsdFD belong to the caller: closing the osd
// (which closes the store's own descriptors) leaves them pointing at the same
// directory, so a reused descriptor number can never redirect a write.
TEST(AppModules, GetOsdFDOutlivesTheOsdsClose) {
  AppModules m(1, {});
  App& app = m.app();
  struct Case {
    uint16_t osd;
    OsdFDType type;
    const char* dir;  // null: no descriptor
  } cases[] = {
      {1, OsdFDType::kChunkFD, "chunks"}, {1, OsdFDType::kReplicaFD, "replica"},
      {1, OsdFDType::kEcFD, "ec"},        {1, OsdFDType::kStandbyFD, nullptr},  // standby maps not fresh
      {9, OsdFDType::kChunkFD, nullptr},  {9, OsdFDType::kReplicaFD, nullptr},
      {9, OsdFDType::kEcFD, nullptr},     {9, OsdFDType::kStandbyFD, nullptr},
  };
  std::string osd_path;
  ASSERT_TRUE(app.osd_store()->GetPath(1, &osd_path));
  std::vector<std::pair<UniqueFd, std::string>> held;
  for (const auto& c : cases) {
    UniqueFd fd = app.getOsdFD(c.osd, c.type);
    EXPECT_EQ(fd.valid(), c.dir != nullptr) << c.osd << " " << static_cast<int>(c.type);
    if (c.dir != nullptr) held.emplace_back(std::move(fd), c.dir);
  }
  ASSERT_TRUE(app.osd_store()->removeOsdDir(1));
  EXPECT_FALSE(app.getOsdFD(1, OsdFDType::kChunkFD).valid());
  // New descriptors after the close take the freed numbers.
  std::vector<int> fillers;
  for (int i = 0; i < 8; i++) fillers.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (auto& [fd, dir] : held) {
    int f = openat(fd.get(), "after-close", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(f, 0) << dir;
    if (f >= 0) close(f);
    struct stat st {};
    EXPECT_EQ(stat((osd_path + "/" + dir + "/after-close").c_str(), &st), 0) << dir;
  }
  for (int f : fillers) close(f);
}

TEST(AppConstruction, RefusedWithoutTheRuntimeCheck) {
  DaemonEnv env;
  Program::did_runtime_check_ = false;
  char name[] = "zarn-oss";
  char* argv[] = {name};
  EXPECT_THROW(App(1, argv), InvalidConfigException);
  Program::did_runtime_check_ = true;
}

TEST(AppConstruction, AllocationFailureBecomesBadAlloc) { EXPECT_THROW(HandleOutOfMemFromNew(), std::bad_alloc); }

}  // namespace
