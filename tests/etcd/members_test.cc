// Leader search and channel repair through zarn-etcd: three members with the
// leader killed, the endpoints named otherwise than the members advertise
// them, and etcd down when the tool starts.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "etcd_tool_run.h"
#include "support/process/etcd_cluster.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

namespace {

class EtcdMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = EtcdCluster::SkipReason();
    ZARN_SKIP_WITHOUT(RealPart::kEtcd, why);
    runner_ = std::make_unique<EtcdToolRunner>(dir_.path());
  }

  std::vector<std::string> Args(const std::string& endpoints, std::vector<std::string> cmd,
                                std::vector<std::string> opts = {}) {
    std::vector<std::string> a = {"--endpoints", endpoints, "--timeout-sec", "2"};
    a.insert(a.end(), opts.begin(), opts.end());
    a.insert(a.end(), cmd.begin(), cmd.end());
    return a;
  }
  std::string Endpoint(int i) { return "127.0.0.1:" + std::to_string(cluster_->client_port(i)); }
  std::string Localhost() {
    std::string out;
    for (int i = 0; i < cluster_->size(); i++)
      out += (i ? ",http://localhost:" : "http://localhost:") + std::to_string(cluster_->client_port(i));
    return out;
  }

  TestDir dir_;
  std::unique_ptr<EtcdCluster> cluster_;
  std::unique_ptr<EtcdToolRunner> runner_;
};

TEST_F(EtcdMembers, LeaderKilledAndNamedOtherwise) {
  cluster_ = std::make_unique<EtcdCluster>(dir_.path(), 3);
  ASSERT_TRUE(cluster_->StartAll());
  int leader = -1;
  ASSERT_TRUE(WaitFor([&] { return (leader = cluster_->LeaderIndex()) >= 0; }, std::chrono::seconds(20)));
  const std::string urls = cluster_->ClientUrls();

  for (const auto& opts : std::vector<std::vector<std::string>>{{"--sequential"}, {}}) {
    const std::string what = opts.empty() ? "parallel" : "sequential";
    ToolRun r = runner_->Run(Args(urls, {"leader"}, opts));
    EXPECT_EQ(r.rc, 0) << what << "\n" << r.out;
    EXPECT_NE(r.out.find("uri=" + Endpoint(leader) + " "), std::string::npos) << what << "\n" << r.out;
    EXPECT_NE(r.out.find("is_leader=true"), std::string::npos) << what << "\n" << r.out;
  }

  std::string out;
  ASSERT_EQ(cluster_->Etcdctl({"put", "/zarn/oss/master", "me"}, &out), 0) << out;
  // A master tool with its channel on the leader; the leader dies before
  // its Set, which then waits for the repair thread's Init.
  const std::string go = dir_ / "go";
  std::string path;
  auto tool = runner_->Start(Args(urls,
                                  {"leader", "--then", "wait-file", go, "--then", "set", "after-kill", "v1",
                                   "--then", "get", "after-kill"},
                                  {"--master", "--master-value", "me", "--repair-ms", "200"}),
                             &path);
  ASSERT_TRUE(WaitFor([&] { return EtcdToolRunner::Output(path).find("is_leader=true") != std::string::npos; },
                      std::chrono::seconds(30)))
      << EtcdToolRunner::Output(path);
  cluster_->Kill(leader);
  std::ofstream(go).put('\n');
  ASSERT_EQ(tool->Wait(std::chrono::seconds(90)), 0) << EtcdToolRunner::Output(path);
  std::string run = EtcdToolRunner::Output(path);
  EXPECT_NE(run.find("Got rpc err=(14, "), std::string::npos) << run;
  EXPECT_NE(run.find("API call sleep and wait for chan refresh line="), std::string::npos) << run;
  EXPECT_GE(CountLines(run, "Created channel to"), 2) << run;
  EXPECT_NE(run.find("status=0 message=\nvalue=v1\n"), std::string::npos) << run;
  std::vector<int> alive;
  for (int i = 0; i < 3; i++)
    if (i != leader) alive.push_back(i);
  for (int i : alive) {
    ASSERT_EQ(cluster_->Etcdctl({"get", "after-kill", "--print-value-only"}, &out, cluster_->ClientUrl(i)), 0);
    EXPECT_EQ(out, "v1\n") << "member " << i;
  }

  // Two of three gone: no leader anywhere. The survivor's status names
  // leader 0, which no endpoint may take, whatever its member id.
  cluster_->Kill(alive[0]);
  // The survivor keeps naming the old leader until its election time-out.
  ASSERT_TRUE(WaitFor([&] { return cluster_->ReportedLeader(alive[1]) == 0; }, std::chrono::seconds(20)));
  struct Case {
    const char* what;
    std::string endpoints;
    std::vector<std::string> opts;
  } cases[] = {
      {"sequential", urls, {"--sequential"}},
      {"parallel", urls, {}},
      {"localhost, sequential", Localhost(), {"--sequential"}},
      {"localhost, parallel", Localhost(), {}},
  };
  for (const auto& c : cases) {
    ToolRun l = runner_->Run(Args(c.endpoints, {"leader"}, c.opts));
    EXPECT_EQ(l.rc, 1) << c.what << "\n" << l.out;
    EXPECT_NE(l.out.find("init=false"), std::string::npos) << c.what << "\n" << l.out;
    EXPECT_NE(l.out.find("Got etcd leader id=0\n"), std::string::npos) << c.what << "\n" << l.out;
    EXPECT_EQ(l.out.find("Found leader"), std::string::npos) << c.what << "\n" << l.out;
    ToolRun g = runner_->Run(Args(c.endpoints, {"get", "after-kill"}, c.opts));
    EXPECT_NE(g.out.find("status=-2 message=Fake network error"), std::string::npos) << c.what << "\n" << g.out;
  }

  // All three back: a leader again, but named as localhost no endpoint
  // learns a member id, so none is taken for it.
  ASSERT_TRUE(cluster_->StartAll());
  for (const char* opt : {"--sequential", "--master"}) {
    ToolRun l = runner_->Run(Args(Localhost(), {"leader"}, {opt}));
    EXPECT_NE(l.out.find("init=false"), std::string::npos) << opt << "\n" << l.out;
    EXPECT_TRUE(std::regex_search(l.out, std::regex("Got etcd leader id=[1-9]"))) << opt << "\n" << l.out;
    EXPECT_EQ(l.out.find("Found leader"), std::string::npos) << opt << "\n" << l.out;
  }
}

TEST_F(EtcdMembers, DownAtStart) {
  cluster_ = std::make_unique<EtcdCluster>(dir_.path(), 1);
  ASSERT_TRUE(cluster_->StartAll());
  std::string out;
  ASSERT_EQ(cluster_->Etcdctl({"put", "/zarn/oss/master", "me"}, &out), 0) << out;
  cluster_->Kill(0);
  const std::string url = cluster_->ClientUrl(0);

  struct Case {
    const char* what;
    std::vector<std::string> cmd;
    std::vector<std::string> opts;
    std::string expect;
  } cases[] = {
      {"leader", {"leader"}, {}, "init=false\n"},
      {"parallel search, nobody answers",
       {"leader"},
       {},
       "Failed to found leader in member= and set chan has problem"},
      {"sequential search, nobody answers",
       {"leader"},
       {"--sequential"},
       "Failed to found leader and set chan has problem"},
      {"get", {"get", "k"}, {}, "status=-2 message=Fake network error\n"},
      {"set, not master", {"set", "k", "v"}, {"--master-value", "me"}, "status=-3 message=MGR not master\n"},
  };
  for (const auto& c : cases) {
    ToolRun r = runner_->Run(Args(url, c.cmd, c.opts));
    EXPECT_EQ(r.rc, 1) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.what << "\n" << r.out;
  }

  // A master's Set waits, a line a second, until the member is back and the
  // repair thread rebuilt the channel.
  std::string path;
  auto tool = runner_->Start(Args(url, {"set", "k", "v", "--then", "get", "k"},
                                  {"--master", "--master-value", "me", "--repair-ms", "300"}),
                             &path);
  const std::string waiting = "API call sleep and wait for chan refresh line=";
  ASSERT_TRUE(
      WaitFor([&] { return CountLines(EtcdToolRunner::Output(path), waiting) >= 3; }, std::chrono::seconds(30)))
      << EtcdToolRunner::Output(path);
  ASSERT_TRUE(cluster_->Start(0));
  ASSERT_EQ(tool->Wait(std::chrono::seconds(60)), 0) << EtcdToolRunner::Output(path);
  std::string run = EtcdToolRunner::Output(path);
  EXPECT_NE(run.find("status=0 message=\nstatus=0 message=\nvalue=v\n"), std::string::npos) << run;
}

}  // namespace
