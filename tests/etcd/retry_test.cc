// The retry wrapper's rules, with scripted call results over a channel to a
// real member (the wrapper needs a channel it may mark broken and rebuild).
#include <gtest/gtest.h>

#include <thread>
#include "etcd/client.h"
#include "etcd/client_app.h"

#include "support/log_capture.h"
#include "support/process/etcd_cluster.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

namespace {

class MasterApp : public etcd::ClientApp {
 public:
  bool master = true;
  bool LocalNodeIsMaster() override { return master; }
};

TEST(EtcdDoWithRetry, Table) {
  std::string why = EtcdCluster::SkipReason();
  ZARN_SKIP_WITHOUT(RealPart::kEtcd, why);
  TestDir dir;
  EtcdCluster cluster(dir.path(), 1);
  ASSERT_TRUE(cluster.StartAll());

  using grpc::StatusCode;
  struct Case {
    const char* what;
    int max_retry;
    bool in_main;
    bool master;
    grpc::Status result;  // every attempt's
    int calls;
    int code;
    bool broken;
  } cases[] = {
      {"unavailable, max_retry 3", 3, true, true, {StatusCode::UNAVAILABLE, "down"}, 2, 14, true},
      {"unavailable, max_retry 5", 5, true, true, {StatusCode::UNAVAILABLE, "down"}, 4, 14, true},
      {"invalid argument", 3, true, true, {StatusCode::INVALID_ARGUMENT, "bad"}, 2, 3, true},
      {"request too large",
       3,
       true,
       true,
       {StatusCode::INVALID_ARGUMENT, "etcdserver: request is too large"},
       1,
       3,
       false},
      {"resource exhausted", 3, true, true, {StatusCode::RESOURCE_EXHAUSTED, "big"}, 1, 8, false},
      {"not found", 3, true, true, {StatusCode::NOT_FOUND, "nf"}, 1, 5, false},
      {"permission denied", 3, false, true, {StatusCode::PERMISSION_DENIED, "no"}, 1, 7, false},
      {"ok", 3, false, false, grpc::Status::OK, 1, 0, false},
      {"retryable, not master, may not repair", 3, false, false, {StatusCode::UNAVAILABLE, "down"}, 1, -3, false},
      // A limit that leaves no attempt still makes one.
      {"max_retry 1", 1, true, true, {StatusCode::UNAVAILABLE, "down"}, 1, 14, true},
  };
  for (const auto& c : cases) {
    MasterApp app;
    app.master = c.master;
    etcd::Client client({cluster.ClientUrl(0)}, 3, c.max_retry, &app, "m", "v");
    ASSERT_TRUE(client.Init()) << c.what;
    int calls = 0;
    etcd::EtcdStatus st = client.DoWithRetry(
        [&] {
          calls++;
          return c.result;
        },
        __LINE__, "k", c.in_main);
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(st.code, c.code) << c.what;
    EXPECT_EQ(client.chan_broken(), c.broken) << c.what;
    if (c.broken) {
      // Whoever may repair finds a rebuilt channel on its next call.
      auto [got, value] = client.Get("k", true);
      EXPECT_EQ(got.code, 100) << c.what;
      EXPECT_FALSE(client.chan_broken()) << c.what;
    }
  }
}

TEST(EtcdDoWithRetry, RetryAndSlowCallLines) {
  std::string why = EtcdCluster::SkipReason();
  ZARN_SKIP_WITHOUT(RealPart::kEtcd, why);
  TestDir dir;
  EtcdCluster cluster(dir.path(), 1);
  ASSERT_TRUE(cluster.StartAll());
  LogCapture log;
  MasterApp app;
  etcd::Client client({cluster.ClientUrl(0)}, 3, 3, &app, "m", "v");
  ASSERT_TRUE(client.Init());
  const std::string uri = "127.0.0.1:" + std::to_string(cluster.client_port(0));

  etcd::EtcdStatus st =
      client.DoWithRetry([] { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"); }, 11, "k1", true);
  EXPECT_EQ(st.code, 14);
  EXPECT_TRUE(log.Contains("Got rpc err=(14, down) leader=" + uri +
                           " in_main=true line=11 key=k1 retry=2 max_retry=2 used="))
      << log.Text();

  ASSERT_TRUE(client.Init());
  st = client.DoWithRetry(
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "nf");
      },
      12, "k2", false);
  EXPECT_EQ(st.code, 5);
  EXPECT_TRUE(log.Contains("IOTIMEO \"err=(5, nf) leader=" + uri +
                           " in_main=false line=12 key=k2 retry=1 max_retry=2 used="))
      << log.Text();
  // A fast answer leaves no such line.
  st = client.DoWithRetry([] { return grpc::Status(grpc::StatusCode::NOT_FOUND, "quick"); }, 13, "k3", false);
  EXPECT_FALSE(log.Contains("(5, quick)")) << log.Text();
}

}  // namespace
