// Every setting the App copies into a lower layer's own record arrives
// there: each key is given a value other than its default, and the record
// the layer reads at run time must hold it after the modules are built.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_modules.h"
#include "common/multi_work_queue.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/sock_settings.h"
#include "support/log_capture.h"

namespace {

struct Applied {
  const char* arg;
  double want;
  std::function<double(App&)> seen;
};

ChunkDataSettings& Chunk() { return ChunkHandlerEnv::Current()->settings; }
ConnPoolSettings& PoolSettings() { return NodeConnPoolEnv::Get().settings; }

// The process-wide records go back to what they held, for the tests after.
struct RestoreProcessSettings {
  ~RestoreProcessSettings() {
    SockSettings& s = SockSettings::Get();
    s.timeout_sock_conn_ms = 5000;
    s.tcp_keep_idle_secs = 3;
    s.tcp_keep_interval_secs = 1;
    s.tcp_keep_count = 3;
    ConnPoolSettings& p = PoolSettings();
    p.nr_conn_socks_pernode = 256;
    p.conn_fallback_secs = 900;
    p.timeout_sock_send = 0;
    p.timeout_sock_recv = 0;
    p.tcp_buf_size = 4194304;
    p.conn_auth_value = 0;
  }
};

}  // namespace

TEST(AppAppliedSettings, EveryCopiedKeyReachesTheRecordItsLayerReads) {
  RestoreProcessSettings restore;
  const std::vector<Applied> table = {
      // Chunk handlers (file_write_size is rounded up to whole RDMA buffers).
      {"file_write_size=100000", 131072, [](App&) { return Chunk().file_write_size.load(); }},
      {"file_write_sync_size=8m", 8 << 20, [](App&) { return Chunk().file_write_sync_size.load(); }},
      {"enable_file_write_sync=true", 1, [](App&) { return Chunk().enable_file_write_sync.load(); }},
      {"enable_write_cache=true", 1, [](App&) { return Chunk().enable_write_cache.load(); }},
      {"enable_read_cache=false", 0, [](App&) { return Chunk().enable_read_cache.load(); }},
      {"enable_dio_read=true", 1, [](App&) { return Chunk().enable_dio_read.load(); }},
      {"file_read_size=256k", 256 << 10, [](App&) { return Chunk().file_read_size.load(); }},
      {"file_readahead_size=2m", 2 << 20, [](App&) { return Chunk().file_readahead_size.load(); }},
      // Raised to the read-ahead size, which is larger.
      {"file_readahead_trigger_size=1m", 2 << 20,
       [](App&) { return Chunk().file_readahead_trigger_size.load(); }},
      // Sockets and connection pools.
      {"timeout_sock_conn_ms=1234", 1234, [](App&) { return SockSettings::Get().timeout_sock_conn_ms.load(); }},
      {"tcp_keep_idle_secs=11", 11, [](App&) { return SockSettings::Get().tcp_keep_idle_secs.load(); }},
      {"tcp_keep_interval_secs=12", 12, [](App&) { return SockSettings::Get().tcp_keep_interval_secs.load(); }},
      {"tcp_keep_count=13", 13, [](App&) { return SockSettings::Get().tcp_keep_count.load(); }},
      {"nr_conn_socks_pernode=9", 9, [](App&) { return PoolSettings().nr_conn_socks_pernode.load(); }},
      {"conn_fallback_secs=33", 33, [](App&) { return PoolSettings().conn_fallback_secs.load(); }},
      {"timeout_sock_send=4", 4, [](App&) { return PoolSettings().timeout_sock_send.load(); }},
      {"timeout_sock_recv=5", 5, [](App&) { return PoolSettings().timeout_sock_recv.load(); }},
      {"tcp_buf_size=1048576", 1048576, [](App&) { return PoolSettings().tcp_buf_size.load(); }},
      // Work queues.
      {"queue_threshold_ms=77", 77,
       [](App& a) { return a.GetControlQueue()->settings().queue_threshold_ms.load(); }},
      {"calc_threshold_ms=88", 88,
       [](App& a) {
         return a.osd_work_queues().begin()->second.begin()->second->settings().calc_threshold_ms.load();
       }},
      {"resync_oplog_delay_ignore_readonly_io=false", 0,
       [](App& a) { return a.GetControlQueue()->settings().resync_oplog_delay_ignore_readonly_io.load(); }},
  };
  std::vector<std::string> args = {"nr_conn_listeners=1", "nr_work_queues=1", "nr_workers=2"};
  for (const Applied& a : table) args.push_back(a.arg);
  LogCapture log(LogWarn);
  AppModules m(1, args);
  m.Start();
  ASSERT_NE(ChunkHandlerEnv::Current(), nullptr);
  for (const Applied& a : table) EXPECT_EQ(a.seen(m.app()), a.want) << a.arg;
}
