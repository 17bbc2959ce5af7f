// Requests the daemon addresses to its own node, through the real App: the
// local node's pools over in-process connections served by the daemon's own
// registered handlers, on a real osd directory.
#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/app_modules.h"
#include "app/client_download_gate.h"
#include "app/test_intervals.h"
#include "cluster/maps/osd_state_store.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "net/server/local_node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/tcp_server_v2.h"
#include "net/sock/standard_socket.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"

using namespace std::chrono_literals;

namespace {

std::set<std::string> ThreadNames() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    out.insert(name);
  }
  return out;
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(LocalNodePool, AChunkWriteToTheOwnNodeLandsInTheChunkFile) {
  LogCapture log(LogInfo);
  AppModules m(1, {"nr_conn_listeners=2", "nr_work_queues=2", "nr_workers=4"});
  m.app().initLocalNode("self", 7);
  m.Start();
  m.app().osd_state_store()->AddIfNotExists(1, CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Clean));
  m.app().set_ready_for_io(true);
  std::shared_ptr<Node> self = m.app().getAbstractNodeMapFromType(NODETYPE_Oss)->local_node();
  ASSERT_TRUE(self && self->conn_pool && self->sync_pool);
  auto* pool = dynamic_cast<LocalNodeConnPool*>(self->conn_pool.get());
  ASSERT_NE(pool, nullptr);
  ASSERT_NE(dynamic_cast<LocalNodeConnPool*>(self->sync_pool.get()), nullptr);

  const std::string data = Bytes(1 << 20);
  ChunkTarget t;
  t.osd = 1;
  t.session = 7;
  t.path_info.ownerId = 0x10;
  t.path_info.parentEntryId = "P";
  Socket* s = pool->AcquireSocket(self.get(), m.app().local_nic_list(), true);
  ASSERT_NE(s, nullptr);
  {
    ChunkClient c(s, 20000);
    ASSERT_EQ(c.Write(t, "7A-1-1", 0, data.data(), static_cast<int64_t>(data.size())),
              static_cast<int64_t>(data.size()));
  }
  EXPECT_TRUE(WaitFor([] { return ThreadNames().count("localconnw1") != 0; }, 5s));
  pool->ReleaseSocket(s);
  // The next caller reuses the same connection and worker.
  EXPECT_EQ(pool->AcquireSocket(self.get(), m.app().local_nic_list(), true), s);
  pool->InvalidateSock(s);
  Socket* again = pool->AcquireSocket(self.get(), m.app().local_nic_list(), true);
  EXPECT_TRUE(WaitFor([] { return ThreadNames().count("localconnw2") != 0; }, 5s));
  // The same bytes come back over the local connection too.
  {
    ChunkClient lc(again, 20000);
    std::string local_back(data.size(), '\0');
    int64_t n = -1;
    EXPECT_EQ(lc.Read(t, "7A-1-1", 0, static_cast<int64_t>(data.size()), local_back.data(), &n), 0);
    EXPECT_EQ(n, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(local_back == data);
  }
  pool->ReleaseSocket(again);

  // The bytes are in the chunk file, byte for byte.
  bool found = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(m.env().osd(1)))
    if (e.path().filename() == "7A-1-1") {
      std::ifstream f(e.path(), std::ios::binary);
      std::string disk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      found = disk == data;
    }
  EXPECT_TRUE(found);
}

// What a local write leaves behind is served to a remote reader too: the
// session and the chunk are the same whichever connection wrote them.
TEST(LocalNodePool, AChunkWrittenLocallyReadsBackOverTheListener) {
  LogCapture log(LogInfo);
  AppModules m(1, {"nr_conn_listeners=2", "nr_work_queues=2", "nr_workers=4"});
  m.app().initLocalNode("self", 7);
  m.Start();
  m.app().osd_state_store()->AddIfNotExists(1, CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Clean));
  m.app().set_ready_for_io(true);
  const auto& l = m.app().stream_listeners();
  ASSERT_TRUE(WaitFor([&] { return l[0]->running() && l[1]->running(); }, 5s));
  std::shared_ptr<Node> self = m.app().getAbstractNodeMapFromType(NODETYPE_Oss)->local_node();
  ASSERT_TRUE(self && self->conn_pool);
  const std::string data = Bytes(1 << 20);
  ChunkTarget t;
  t.osd = 1;
  t.session = 7;
  t.path_info.ownerId = 0x10;
  t.path_info.parentEntryId = "P";
  Socket* s = self->conn_pool->AcquireSocket(self.get(), m.app().local_nic_list(), true);
  ASSERT_NE(s, nullptr);
  {
    ChunkClient c(s, 20000);
    ASSERT_EQ(c.Write(t, "7B-1-1", 0, data.data(), static_cast<int64_t>(data.size())),
              static_cast<int64_t>(data.size()));
  }
  self->conn_pool->ReleaseSocket(s);

  struct Case {
    const char* what;
    uint32_t session;
  };
  for (const Case& k : {Case{"the writing session", 7}, Case{"another session", 8}}) {
    SCOPED_TRACE(k.what);
    StandardSocket tcp(AF_INET, SOCK_STREAM, 0, {});
    IpAddr addr;
    ASSERT_TRUE(SocketTk::IpstrToAddr("127.0.0.1", &addr));
    tcp.Connect(addr, m.port());
    ChunkClient c(&tcp, 20000);
    ChunkTarget rt = t;
    rt.session = k.session;
    std::string back(data.size(), '\0');
    int64_t n = -1;
    ASSERT_EQ(c.Read(rt, "7B-1-1", 0, static_cast<int64_t>(data.size()), back.data(), &n), 0);
    EXPECT_EQ(n, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(back == data);
  }
}

int64_t g_now = 1000;
int64_t Now() { return g_now; }

TEST(ClientDownloadGate, OneInFlightAndOnePerGap) {
  ClientDownloadGate gate(&Now, 5000);
  int runs = 0;
  EXPECT_TRUE(gate.RunCoalesced([&] {
    ++runs;
    // A trigger while one runs is dropped.
    EXPECT_FALSE(gate.RunCoalesced([&] { ++runs; }));
  }));
  g_now += 4999;
  EXPECT_FALSE(gate.RunCoalesced([&] { ++runs; }));
  g_now += 1;
  EXPECT_TRUE(gate.RunCoalesced([&] { ++runs; }));
  EXPECT_EQ(runs, 2);
}

TEST(TestIntervals, ParsesTheKnownKeysAndIgnoresTheRest) {
  LogCapture log(LogWarn);
  TestIntervals t = TestIntervals::Parse(
      "drop_idle_conns=2000,nodes=700,mgr_nics=900,expiry_first=10,"
      "expiry_next=20,bogus=5,nodes=x,maps=300,ec_word_wait=1500,ec_redo_wait=2500,rdma_credit_wait=400,"
      "fs_detect=600,enospc_wait=15");
  EXPECT_EQ(t.sync[static_cast<size_t>(SyncTask::DropIdleConns)], 2000u);
  EXPECT_EQ(t.sync[static_cast<size_t>(SyncTask::MdsNodes)], 700u);
  EXPECT_EQ(t.sync[static_cast<size_t>(SyncTask::OssNodes)], 700u);
  EXPECT_EQ(t.sync[static_cast<size_t>(SyncTask::MgrNics)], 900u);
  EXPECT_EQ(t.sync[static_cast<size_t>(SyncTask::MapDownloads)], 300u);
  EXPECT_EQ(t.sync[static_cast<size_t>(SyncTask::Pools)], 0u);
  EXPECT_EQ(t.expiry.first_ms, 10u);
  EXPECT_EQ(t.expiry.next_ms, 20u);
  EXPECT_EQ(t.ec_word_wait_ms, 1500u);
  EXPECT_EQ(t.ec_redo_wait_ms, 2500u);
  EXPECT_EQ(t.rdma_credit_wait_ms, 400u);
  EXPECT_EQ(t.fs_detect_ms, 600u);
  EXPECT_EQ(t.enospc_wait_ms, 15u);
  EXPECT_TRUE(log.Contains("Ignoring test interval entry=bogus=5"));
  EXPECT_TRUE(log.Contains("Ignoring test interval entry=nodes=x"));
  TestIntervals d = TestIntervals::Parse("");
  EXPECT_EQ(d.expiry.first_ms, 30000u);
  EXPECT_EQ(d.expiry.next_ms, 15000u);
  EXPECT_EQ(d.enospc_wait_ms, 0u);
}

}  // namespace
