// The chunk data path through an App's own modules in this process: the
// stream listener, the worker pools and the registered chunk handlers over a
// real osd directory, driven by the chunk client on the loopback port.
#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/app_modules.h"
#include "cluster/maps/osd_state_store.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "net/server/tcp_server_v2.h"
#include "net/sock/standard_socket.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kPools = {"nr_conn_listeners=2", "nr_work_queues=2", "nr_workers=4"};

// The chunk data path end to end through the daemon's own modules: the
// listener takes the connection, a worker runs the registered handlers over
// the osd store's directories, and the bytes come back unchanged.
TEST(AppChunkDataPath, WriteAndReadThroughTheListenerPort) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.Start();
  // What the registration with the mgr would give: osd 1 up and clean.
  m.app().osd_state_store()->AddIfNotExists(1, CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Clean));
  m.app().set_ready_for_io(true);
  ASSERT_NE(ChunkHandlerEnv::Current(), nullptr);
  const auto& l = m.app().stream_listeners();
  ASSERT_TRUE(WaitFor([&] { return l[0]->running() && l[1]->running(); }, 5s));

  std::string data(static_cast<size_t>(3 << 20) + 12345, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
  IpAddr addr;
  ASSERT_TRUE(SocketTk::IpstrToAddr("127.0.0.1", &addr));
  s.Connect(addr, m.port());
  ChunkClient c(&s, 20000);
  ChunkTarget t;
  t.osd = 1;
  t.session = 7;
  t.path_info.ownerId = 0x10;
  t.path_info.parentEntryId = "P";
  const int64_t piece = 1 << 20;
  const int64_t size = static_cast<int64_t>(data.size());
  for (int64_t off = 0; off < size; off += piece) {
    int64_t n = std::min(piece, size - off);
    ASSERT_EQ(c.Write(t, "5A-1-1", off, data.data() + off, n), n) << "at " << off;
  }
  std::string back(data.size(), '\0');
  for (int64_t off = 0; off < size; off += piece) {
    int64_t n = std::min(piece, size - off);
    int64_t got = -1;
    ASSERT_EQ(c.Read(t, "5A-1-1", off, n, back.data() + off, &got), 0) << "at " << off;
    ASSERT_EQ(got, n) << "at " << off;
  }
  EXPECT_TRUE(back == data);
  // Past the end: nothing delivered, the read still ends cleanly.
  int64_t got = -1;
  std::string tail(4096, '\0');
  EXPECT_EQ(c.Read(t, "5A-1-1", size, 4096, tail.data(), &got), 0);
  EXPECT_EQ(got, 0);
}

}  // namespace
