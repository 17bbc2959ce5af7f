// What an App lends to the layers below it (settings records, the message
// factory, the gate, the handlers' environments, the osd store) is theirs
// only while that App lives: after it, a test or a second App finds the
// defaults and nothing of the first's, and every socket takes its settings
// from the same place, whichever thread makes it.
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_modules.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_gate.h"
#include "common/process_registry.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/sock_settings.h"
#include "net/sock/standard_socket.h"
#include "storage/kv/osd_kv.h"
#include "storage/osd/osd_store.h"
#include "support/log_capture.h"

namespace {

// The connect time-out of a socket made on a thread that has no App.
int TimeoutOfSocketOnPlainThread() {
  int ms = 0;
  std::thread([&ms] { ms = StandardSocket(AF_INET, SOCK_STREAM, 0, {}).conn_timeout_ms(); }).join();
  return ms;
}

const std::vector<std::string> kSmall = {"nr_conn_listeners=1", "nr_work_queues=1", "nr_workers=2"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace

TEST(AppProcessState, LentOnlyWhileTheAppLives) {
  LogCapture log(LogWarn);
  ASSERT_TRUE(ProcessRegistry::Get().Empty());
  {
    AppModules m(1, With(kSmall, {"timeout_sock_conn_ms=1234", "tcp_keep_count=13", "nr_conn_socks_pernode=9"}));
    // Every object is made and lent; no module thread is started, so none
    // talks to a mgr.
    m.app().initMgrContext();
    m.app().initModules();
    ProcessRegistry& reg = ProcessRegistry::Get();
    EXPECT_NE(ChunkHandlerEnv::Current(), nullptr);
    EXPECT_NE(CoreSync::Context(), nullptr);
    EXPECT_NE(MgrGate::Instance(), nullptr);
    EXPECT_NE(reg.msg_factory.load(), nullptr);
    EXPECT_NE(reg.channel_setup_host.load(), nullptr);
    EXPECT_EQ(reg.ack_cache.load(), m.app().ack_store());
    EXPECT_EQ(OsdKV::Registry(), static_cast<OsdKVRegistry*>(m.app().osd_store()));
    EXPECT_EQ(NodeConnPoolEnv::Get().local_nics, m.app().local_nic_list_ptr());
    EXPECT_NE(NodeConnPoolEnv::Get().conn_detector.load(), nullptr);
    EXPECT_EQ(NodeConnPoolEnv::Get().settings.nr_conn_socks_pernode.load(), 9u);
    EXPECT_EQ(SockSettings::Get().tcp_keep_count.load(), 13u);
    EXPECT_EQ(TimeoutOfSocketOnPlainThread(), 1234);
  }
  EXPECT_TRUE(ProcessRegistry::Get().Empty());
  EXPECT_EQ(ChunkHandlerEnv::Current(), nullptr);
  EXPECT_EQ(CoreSync::Context(), nullptr);
  EXPECT_EQ(MgrGate::Instance(), nullptr);
  EXPECT_EQ(OsdKV::Registry(), nullptr);
  EXPECT_EQ(SockSettings::Get().timeout_sock_conn_ms.load(), 5000u);
  EXPECT_EQ(SockSettings::Get().tcp_keep_count.load(), 3u);
  EXPECT_EQ(TimeoutOfSocketOnPlainThread(), 5000);
  NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
  EXPECT_TRUE(pools.local_nics->empty());
  EXPECT_EQ(pools.sync_nics, nullptr);
  EXPECT_EQ(pools.net_filter, nullptr);
  EXPECT_EQ(pools.tcp_filter, nullptr);
  EXPECT_FALSE(pools.query_cidr);
  EXPECT_EQ(pools.conn_detector.load(), nullptr);
  EXPECT_EQ(pools.settings.nr_conn_socks_pernode.load(), 256u);
  EXPECT_EQ(pools.settings.conn_auth_value.load(), 0u);

  // A second App, up to the same point of its start-up, has lent only its
  // own records: the objects made later in start-up are not there yet.
  AppModules second(1, kSmall);
  EXPECT_EQ(SockSettings::Get().timeout_sock_conn_ms.load(), 5000u);
  EXPECT_EQ(NodeConnPoolEnv::Get().local_nics, second.app().local_nic_list_ptr());
  EXPECT_EQ(ChunkHandlerEnv::Current(), nullptr);
  EXPECT_EQ(CoreSync::Context(), nullptr);
  EXPECT_EQ(MgrGate::Instance(), nullptr);
  EXPECT_EQ(ProcessRegistry::Get().msg_factory.load(), nullptr);
  EXPECT_EQ(OsdKV::Registry(), static_cast<OsdKVRegistry*>(second.app().osd_store()));
}
