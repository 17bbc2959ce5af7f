// The configuration the mgr holds for the daemon, through the real binary and
// the mgr stand-in: the download in the registration round (a refused one
// repeats the round), the values it applies and refuses, the queries other
// servers make, and the refresh notice, which only a mgr address may send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/served_handlers.h"
#include "net/message/ack_msg.h"
#include "net/message/config_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"

namespace {

using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

constexpr const char* kReady = "Service ready for io";

class DynamicConfig : public ::testing::Test {
 protected:
  void Start(const std::string& map, const std::vector<std::string>& scenario,
             const std::vector<std::string>& daemon_args = {}) {
    env_ = std::make_unique<DaemonEnv>();
    WriteFile(config_file(), map);
    std::vector<std::string> s = {"config_file=" + config_file()};
    s.insert(s.end(), scenario.begin(), scenario.end());
    mgr_ = env_->StartStandIn(s);
    ASSERT_NE(mgr_, nullptr) << env_->MgrLog();
    daemon_ = std::make_unique<Child>(env_->StartOss(daemon_args));
    ASSERT_TRUE(env_->WaitLog(kReady, 60s)) << env_->Log() << env_->MgrLog();
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      EXPECT_GE(daemon_->Wait(20s), 0);
    }
  }
  std::string config_file() const { return env_->dir() / "mgr_config"; }
  // The stand-in looks at the file on its own clock: a change made while it
  // runs goes in whole, or it may push the half-written map as a change of
  // its own.
  void ChangeConfig(const std::string& map) const {
    WriteFile(config_file() + ".new", map);
    ASSERT_EQ(rename((config_file() + ".new").c_str(), config_file().c_str()), 0);
  }
  std::string MgrLog() const { return env_->MgrLog(); }
  bool WaitMgrLog(const std::string& text, std::chrono::milliseconds t) const {
    return WaitFor([&] { return MgrLog().find(text) != std::string::npos; }, t);
  }

  // One query on `s`; null when the answer is no ConfigRespMsg.
  std::unique_ptr<ConfigRespMsg> Ask(StandardSocket& s, const std::string& key) {
    ConfigMsg q;
    q.key = key;
    q.node_type = 2;
    SendMessage(s, q);
    return Answer(s);
  }
  std::unique_ptr<ConfigRespMsg> Answer(StandardSocket& s) {
    std::string bytes = RecvMessage(s);
    std::unique_ptr<NetMessage> m(factory().CreateMessage(bytes.data(), bytes.size()));
    auto* r = dynamic_cast<ConfigRespMsg*>(m.get());
    if (r == nullptr) return nullptr;
    m.release();
    return std::unique_ptr<ConfigRespMsg>(r);
  }
  NetMessageFactory& factory() {
    if (!factory_) {
      factory_ = std::make_unique<NetMessageFactory>();
      RegisterServedHandlers(*factory_);
    }
    return *factory_;
  }

  std::unique_ptr<DaemonEnv> env_;
  std::unique_ptr<Child> mgr_;
  std::unique_ptr<Child> daemon_;
  std::unique_ptr<NetMessageFactory> factory_;
};

TEST_F(DynamicConfig, RegistrationAppliesTheMgrsMapAndQueriesAnswerIt) {
  Start("log_level=4\ncidr_priority=plane-a,plane-b\nno_such_key_here=1\nlog_file=/tmp/elsewhere.log\n",
        {"fail_config=1"}, {"etcd_user_password=hunter2"});
  // The refused download failed the first round; the round was repeated,
  // each time with the configuration download first after the
  // registration.
  std::string mlog = MgrLog();
  EXPECT_NE(mlog.find("Config request refused (1 of 1)"), std::string::npos) << mlog;
  size_t at = 0;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    size_t zones = mlog.find("received opcode=1073 (MapZones)", at);
    ASSERT_NE(zones, std::string::npos) << mlog;
    size_t next = mlog.find("received opcode=", zones + 1);
    ASSERT_NE(next, std::string::npos);
    EXPECT_EQ(mlog.compare(next, 30, "received opcode=1088 (Config) "), 0) << mlog.substr(next, 80);
    at = next;
  }
  EXPECT_TRUE(env_->LogHas("No such config key=no_such_key_here")) << env_->Log();
  EXPECT_TRUE(env_->LogHas("Set config key=log_file value=/tmp/elsewhere.log err=NotSupported")) << env_->Log();

  auto s = ConnectLoopback(env_->oss_port());
  auto cidr = Ask(*s, "cidr_priority");
  ASSERT_NE(cidr, nullptr);
  EXPECT_EQ(cidr->result, 0);
  EXPECT_EQ(cidr->item_info[ConfigRespMsg::kItemValue], "plane-a,plane-b");
  EXPECT_EQ(cidr->item_info[ConfigRespMsg::kItemChanging], "");

  auto unknown = Ask(*s, "no_such_key_here");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->result, 8);
  EXPECT_EQ(unknown->header.featureFlags, 0);
  EXPECT_TRUE(unknown->item_info.empty());
  EXPECT_TRUE(unknown->kv_map.empty());

  // The secret never leaves in clear.
  auto secret = Ask(*s, "etcd_user_password");
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->result, 0);
  EXPECT_NE(secret->item_info[ConfigRespMsg::kItemValue], "hunter2");
  EXPECT_FALSE(secret->item_info[ConfigRespMsg::kItemValue].empty());

  // An op-1 query is not answered; the good one right after it on the same
  // connection is, so the first answer to arrive is the good one's.
  ConfigMsg other;
  other.op = 1;
  other.key = "log_file";
  SendMessage(*s, other);
  auto after = Ask(*s, "cidr_priority");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->item_info[ConfigRespMsg::kItemValue], "plane-a,plane-b");
  EXPECT_TRUE(env_->LogHas("Received ConfigMsg key=log_file op=1 from=")) << env_->Log();

  // The refresh notice over a stream from a mgr address is acknowledged on
  // that stream.
  RefreshConfigMsg refresh;
  refresh.SetAckId("tcp-1");
  SendMessage(*s, refresh);
  std::string bytes = RecvMessage(*s);
  std::unique_ptr<NetMessage> ack(factory().CreateMessage(bytes.data(), bytes.size()));
  ASSERT_NE(ack, nullptr);
  ASSERT_EQ(ack->opcode(), AckMsg::kOpcode);
  EXPECT_EQ(static_cast<AckMsg*>(ack.get())->Text(), "tcp-1");

  // A query from an address that is no mgr and no known server is not
  // answered.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(env_->oss_port());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ConfigMsg stranger;
  stranger.key = "cidr_priority";
  std::vector<char> wire(stranger.MeasureMessage());
  ASSERT_FALSE(stranger.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size())).Failed());
  ASSERT_EQ(send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  EXPECT_TRUE(
      env_->WaitLog("Refused ConfigMsg from a peer that is no mgr or storage server. key=cidr_priority", 10s))
      << env_->Log();
  timeval tv{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[256];
  EXPECT_LT(recv(fd, buf, sizeof(buf), 0), 1);
  close(fd);
}

TEST_F(DynamicConfig, RunTimeCountsStayInRange) {
  Start("", {}, {"nr_work_queues=2", "nr_workers=4"});
  ASSERT_TRUE(WaitMgrLog("Config request n=2 ", 20s)) << MgrLog();
  ChangeConfig("nr_workers=1\nnr_conn_listeners=0\nnr_threads_control=-1\nnr_threads_s3_put=99999999999\n");
  const struct {
    const char* key;
    const char* line;  // "" when the value is taken
    const char* value;  // what a query then answers
  } cases[] = {
      // Taken, but every queue keeps one worker.
      {"nr_workers", "", "2"},
      {"nr_conn_listeners", "Set config key=nr_conn_listeners value=0 err=InvalidArgument", "4"},
      {"nr_threads_control", "Set config key=nr_threads_control value=-1 err=InvalidArgument", "6"},
      {"nr_threads_s3_put", "Set config key=nr_threads_s3_put value=99999999999 err=InvalidArgument", "4"},
  };
  ASSERT_TRUE(env_->WaitLog("Set config key=nr_workers value=1 err=OK", 20s)) << env_->Log();
  auto s = ConnectLoopback(env_->oss_port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (*c.line != '\0') {
      EXPECT_TRUE(env_->LogHas(c.line)) << env_->Log();
    }
    std::string got;
    EXPECT_TRUE(WaitFor(
        [&] {
          auto r = Ask(*s, c.key);
          got = r ? r->item_info[ConfigRespMsg::kItemValue] : "(no answer)";
          return got == c.value;
        },
        10s))
        << got;
  }
}

TEST_F(DynamicConfig, RefreshIsAcknowledgedAndRunOnlyFromAMgrAddress) {
  struct Case {
    const char* from;
    bool accepted;
  } cases[] = {{"", true}, {"127.0.0.2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    std::vector<std::string> scenario;
    if (*c.from != '\0') scenario.push_back(std::string("push_from=") + c.from);
    Start("log_level=4\n", scenario);
    // The periodic run downloads 1 s after the start.
    ASSERT_TRUE(WaitMgrLog("Config request n=2 ", 20s)) << MgrLog();
    ChangeConfig("log_level=4\nnr_threads_s3_get=5\n");
    ASSERT_TRUE(WaitMgrLog("sent RefreshConfig ack_id=cfg-1 ", 10s)) << MgrLog();
    if (c.accepted) {
      EXPECT_TRUE(WaitMgrLog("Ack received ack_id=cfg-1 ", 10s)) << MgrLog();
      EXPECT_TRUE(env_->WaitLog("Set config key=nr_threads_s3_get value=5 err=OK", 10s)) << env_->Log();
    } else {
      const std::string refused = "Refused RefreshConfigMsg from a peer that is no mgr.";
      ASSERT_TRUE(env_->WaitLog(refused, 10s)) << env_->Log();
      // The next periodic run still downloads (and applies the new map).
      EXPECT_TRUE(env_->WaitLog("Set config key=nr_threads_s3_get value=5 err=OK", 20s)) << env_->Log();
      EXPECT_EQ(Count(env_->Log(), refused), 1u);
      EXPECT_EQ(MgrLog().find("Ack received ack_id=cfg-1"), std::string::npos) << MgrLog();
    }
    daemon_->Signal(SIGTERM);
    EXPECT_GE(daemon_->Wait(20s), 0);
    daemon_.reset();
    mgr_.reset();
  }
}

}  // namespace
