// The client's pure rules (ranges, codes, endpoint records, the device
// choice, the connectors' shares) and the channel functions against
// addresses where nothing listens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "etcd/client.h"
#include "etcd/client_app.h"
#include "etcd/create_channel_work.h"
#include "etcd/etcd_client.h"
#include "etcd/grpc_log.h"
#include "etcd/socket_mutator.h"
#include "support/test_dir.h"

namespace {

TEST(EtcdPrefixRangeEnd, Table) {
  struct Case {
    std::string key;
    std::string end;
  } cases[] = {
      {"a", "b"},
      {std::string("a\xff", 2), "b"},
      {std::string("a\xff\xff", 3), "b"},
      {std::string("ab\xfe", 3), std::string("ab\xff", 3)},
      {std::string("\xff", 1), std::string(1, '\0')},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
      {"/zarn/", "/zarn0"},
  };
  for (const auto& c : cases) EXPECT_EQ(etcd::Client::PrefixRangeEnd(c.key), c.end) << c.key;
}

TEST(EtcdStatus, ToZarnErrAndRetryable) {
  struct Case {
    int code;
    ZarnErr err;
    bool retryable;
  } cases[] = {
      {0, ZarnErr_OK, false},
      {-3, ZarnErr_MgrNotMaster, false},
      {100, ZarnErr_DontExist, false},
      {-99, ZarnErr_FatalError, false},
      {-2, ZarnErr_InternalError, true},
      {5, ZarnErr_InternalError, false},
      {105, ZarnErr_InternalError, false},
      {1, ZarnErr_InternalError, true},
      {3, ZarnErr_InternalError, true},
      {6, ZarnErr_InternalError, false},
      {7, ZarnErr_InternalError, false},
      {8, ZarnErr_InternalError, true},
      {9, ZarnErr_InternalError, false},
      {14, ZarnErr_InternalError, true},
      {16, ZarnErr_InternalError, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(etcd::StatusToZarnErr({c.code, "x"}), c.err) << c.code;
    EXPECT_EQ(etcd::Client::IsRetryable(c.code), c.retryable) << c.code;
  }
  EXPECT_TRUE(etcd::Client::IsTooLarge(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "big")));
  EXPECT_TRUE(etcd::Client::IsTooLarge(
      grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: request is too large")));
  EXPECT_FALSE(etcd::Client::IsTooLarge(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "other")));
  EXPECT_FALSE(etcd::Client::IsTooLarge(grpc::Status(grpc::StatusCode::UNAVAILABLE, "request is too large")));
}

TEST(EtcdClusterInfo, SchemeStrippedIdsZero) {
  etcd::Client::ClusterInfo ci({"http://10.0.0.1:2379", "10.0.0.2:2379", "unix://a://b"});
  EXPECT_EQ(ci.uris, (std::vector<std::string>{"10.0.0.1:2379", "10.0.0.2:2379", "a://b"}));
  EXPECT_EQ(ci.member_ids, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(ci.leader_idx, -1);
}

NicAddress Nic(const std::string& name, const char* ip, uint8_t prefix, uint32_t state = 0, bool v6 = false) {
  NicAddress n;
  n.name = name;
  n.ip.type = v6 ? IpAddrType_V6 : IpAddrType_V4;
  inet_pton(v6 ? AF_INET6 : AF_INET, ip, n.ip.addr);
  n.prefix_len = prefix;
  n.state = state;
  return n;
}

// Bits in which two dotted addresses agree, as the NIC inventory counts.
uint8_t Bits(const std::string& a, const std::string& b) {
  in_addr x{}, y{};
  if (inet_pton(AF_INET, a.c_str(), &x) != 1 || inet_pton(AF_INET, b.c_str(), &y) != 1) return 0;
  uint32_t d = ntohl(x.s_addr) ^ ntohl(y.s_addr);
  return d == 0 ? 32 : static_cast<uint8_t>(__builtin_clz(d));
}

class FakeApp : public etcd::ClientApp {
 public:
  std::list<NicAddress> nics;
  std::list<NicAddress> local_nic_list() override { return nics; }
  uint8_t CountMatchingBits(const std::string& a, const std::string& b) override { return Bits(a, b); }
};

TEST(EtcdClient, GetDevicesTable) {
  FakeApp app;
  app.nics = {Nic("eth0", "10.0.0.5", 24), Nic("eth1", "10.0.0.7", 24, 1), Nic("eth2", "10.0.0.9", 16),
              Nic("eth3", "fd00::1", 8, 0, true), Nic("eth0", "10.0.0.6", 24)};
  etcd::Client c({}, 1, 3, &app, "m", "v");
  struct Case {
    std::string uri;
    std::set<std::string> devices;
  } cases[] = {
      {"10.0.0.1:2379", {"eth0", "eth2"}},  // a down record never, each name once
      {"10.0.1.1:2379", {"eth2"}},
      {"10.1.0.1:2379", {}},
      {"localhost:2379", {}},  // not a dotted address: no subnet holds it
  };
  for (const auto& cs : cases) {
    std::set<std::string> got;
    c.GetDevices(cs.uri, got);
    EXPECT_EQ(got, cs.devices) << cs.uri;
  }
}

TEST(EtcdCreateChannelWork, SharesInTextOrder) {
  std::vector<std::string> uris = {"e:5", "d:4", "c:3", "b:2", "a:1"};
  EXPECT_EQ(etcd::CreateChannelWork::Share(uris, 0, 3), (std::set<std::string>{"e:5", "b:2"}));
  EXPECT_EQ(etcd::CreateChannelWork::Share(uris, 1, 3), (std::set<std::string>{"d:4", "a:1"}));
  EXPECT_EQ(etcd::CreateChannelWork::Share(uris, 2, 3), (std::set<std::string>{"c:3"}));
  EXPECT_TRUE(etcd::CreateChannelWork::Share({"a:1"}, 2, 3).empty());
}

TEST(EtcdSynchronizedCreateChan, KeepsTheBestChannel) {
  auto ch = [] { return grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()); };
  struct Offer {
    bool is_leader;
    std::string uri;
    bool found;
  };
  struct Case {
    std::vector<Offer> offers;
    std::string uri;
    bool is_leader;
    bool found;
  } cases[] = {
      {{{false, "a", false}, {false, "b", false}}, "a", false, false},  // the first kept
      {{{false, "a", false}, {false, "b", true}, {false, "c", true}}, "b", false, true},  // a knower once
      {{{false, "a", false}, {true, "b", true}, {false, "c", true}, {true, "d", true}}, "b", true, true},
      {{{true, "a", true}, {false, "b", true}}, "a", true, true},
  };
  for (const auto& c : cases) {
    etcd::SynchronizedCreateChan s({});
    std::vector<std::shared_ptr<grpc::Channel>> chans;
    for (const auto& o : c.offers) {
      chans.push_back(ch());
      s.set_chan_ptr(chans.back(), o.is_leader, o.uri, o.found);
    }
    EXPECT_EQ(s.uri, c.uri);
    EXPECT_EQ(s.chan_is_leader.load(), c.is_leader);
    EXPECT_EQ(s.found_leader.load(), c.found);
  }
}

TEST(EtcdSocketMutator, BindsToItsDevice) {
  grpc_socket_mutator* m = etcd::NewDeviceMutator("lo");
  EXPECT_EQ(etcd::MutatorDevice(m), "lo");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  bool bound = etcd::MyMutateFd2(fd, m);
  if (geteuid() == 0) {
    EXPECT_TRUE(bound);
    char name[32] = {};
    socklen_t len = sizeof(name);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
    EXPECT_STREQ(name, "lo");
  }
  close(fd);
  grpc_socket_mutator* other = etcd::NewDeviceMutator("zarn-no-such-dev");
  fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(etcd::MyMutateFd2(fd, other));
  close(fd);
  EXPECT_EQ(etcd::MyMutateCompare(m, other), 0);
  etcd::MyMutateDestroy(nullptr);
  etcd::MyMutateDestroy(m);
  etcd::MyMutateDestroy(other);
}

TEST(EtcdClient, NoEndpointStaysBrokenAndNoWaitAtTimeoutZero) {
  FakeApp app;
  etcd::Client none({}, 1, 3, &app, "m", "v");
  EXPECT_FALSE(none.Init());
  EXPECT_TRUE(none.chan_broken());
  auto [st, value] = none.Get("k", true);
  EXPECT_EQ(st.code, -2);
  EXPECT_EQ(st.message, "Fake network error");
  // Not the master, may not repair: refused at once.
  EXPECT_EQ(none.Set("k", "v", 0).code, -3);
  EXPECT_EQ(none.LeaseKeepAlive(1).message, "Channel has problem");

  etcd::Client zero({"127.0.0.1:1"}, 0, 3, &app, "m", "v");
  EXPECT_EQ(zero.DefConnect("127.0.0.1:1"), nullptr);
}

TEST(EtcdClient, ValueAboveTheLimitRefusedBeforeSending) {
  FakeApp app;
  // A channel that was never built: a value that got as far as sending
  // would answer -2 here, not 1.
  etcd::Client c({}, 1, 3, &app, "m", "v", 100);
  struct Case {
    const char* op;
    etcd::EtcdStatus st;
  } cases[] = {
      {"set", c.Set("key", std::string(100, 'x'), 0)},
      {"simple-set", c.SimpleSet("key", std::string(100, 'x'), 0, true)},
      {"add", c.Add("key", std::string(100, 'x'), 0, true)},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(cs.st.code, 1) << cs.op;
    EXPECT_EQ(cs.st.message, "Value too large") << cs.op;
  }
  EXPECT_EQ(c.SimpleSet("key", std::string(10, 'x'), 0, true).code, -2);
}

TEST(EtcdGrpcLog, PathBelowHostRoot) {
  TestDir dir;
  setenv("ZARN_HOST_ROOT", dir.path().c_str(), 1);
  EXPECT_EQ(etcd::GrpcLogPath(), dir.path() + "/var/log/grpc_default.log");
  unsetenv("ZARN_HOST_ROOT");
  EXPECT_EQ(etcd::GrpcLogPath(), "/var/log/grpc_default.log");
}

TEST(EtcdHandle, KeyTableDefaultsAndSet) {
  etcd::ETCDClient h;
  EXPECT_NE(h.oss_groups_snapshot_key, h.oss_standby_snapshot_key);
  std::set<std::string> values;
  for (const auto& k : etcd::ETCDClient::KeyTable()) values.insert(h.*(k.member));
  EXPECT_EQ(values.size(), etcd::ETCDClient::KeyTable().size()) << "two records share a default key";
  EXPECT_TRUE(h.SetKey("pool_key", "/p"));
  EXPECT_EQ(h.pool_key, "/p");
  EXPECT_FALSE(h.SetKey("no_such_key", "/x"));
}

}  // namespace
