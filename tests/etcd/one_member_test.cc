// The key operations through zarn-etcd against one real etcd member.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "etcd_tool_run.h"
#include "support/process/etcd_cluster.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

namespace {

class EtcdOneMember : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = EtcdCluster::SkipReason();
    ZARN_SKIP_WITHOUT(RealPart::kEtcd, why);
    cluster_ = std::make_unique<EtcdCluster>(dir_.path(), 1);
    ASSERT_TRUE(cluster_->StartAll()) << EtcdToolRunner::Output(cluster_->LogPath(0));
    runner_ = std::make_unique<EtcdToolRunner>(dir_.path());
  }

  std::vector<std::string> Args(std::vector<std::string> cmd, std::vector<std::string> opts = {}) {
    std::vector<std::string> a = {"--endpoints", cluster_->ClientUrl(0), "--timeout-sec", "3"};
    a.insert(a.end(), opts.begin(), opts.end());
    a.insert(a.end(), cmd.begin(), cmd.end());
    return a;
  }
  std::string Ctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::string out;
    EXPECT_EQ(cluster_->Etcdctl(args, &out, {}, env), 0) << out;
    return out;
  }

  TestDir dir_;
  std::unique_ptr<EtcdCluster> cluster_;
  std::unique_ptr<EtcdToolRunner> runner_;
};

TEST_F(EtcdOneMember, KeyOperations) {
  Ctl({"put", "empty", ""});
  Ctl({"put", "/zarn/oss/master", "other"});
  Ctl({"put", "guarded", "old"});
  ASSERT_EQ(runner_
                ->Run(Args({"simple-set", "a", "1", "--then", "simple-set", "a\\xff\\x01", "2", "--then",
                            "simple-set", "b", "3", "--then", "simple-set", "\\xff\\x01", "4", "--then",
                            "simple-set", "\\xff\\xff", "5"}))
                .rc,
            0);

  struct Case {
    const char* what;
    std::vector<std::string> cmd;
    std::vector<std::string> opts;
    int rc;
    std::string expect;  // a regex the output must match
  } cases[] = {
      {"empty value", {"get", "empty"}, {}, 0, "status=0 message=\nvalue=\n"},
      {"missing key", {"get", "nokey"}, {}, 1, "status=100 message=Key not found\n"},
      {"empty prefix", {"list", "nothing/"}, {}, 1, "status=100 message=Key not found\n"},
      {"prefix a", {"list", "a"}, {}, 0, "status=0 message=\nkv a=1\nkv a\\\\xff\\\\x01=2\n$"},
      {"prefix a+ff", {"list", "a\\xff"}, {}, 0, "status=0 message=\nkv a\\\\xff\\\\x01=2\n$"},
      {"prefix ff",
       {"get", "\\xff", "--prefix"},
       {},
       0,
       "status=0 message=\nkv \\\\xff\\\\x01=4\nkv \\\\xff\\\\xff=5\n$"},
      {"add existing",
       {"add", "a", "9", "--then", "get", "a"},
       {},
       1,
       "status=105 message=Key already exists\nstatus=0 message=\nvalue=1\n"},
      {"add new",
       {"add", "fresh", "9", "--then", "get", "fresh"},
       {},
       0,
       "status=0 message=\nstatus=0 message=\nvalue=9\n"},
      {"set, another master",
       {"set", "guarded", "new", "--then", "get", "guarded"},
       {"--master", "--master-value", "me"},
       1,
       "status=-3 message=MGR not master\nstatus=0 message=\nvalue=old\n"},
      {"remove, another master",
       {"remove", "guarded", "--then", "get", "guarded"},
       {"--master", "--master-value", "me"},
       1,
       "status=-3 message=MGR not master\nstatus=0 message=\nvalue=old\n"},
      {"set, this master",
       {"set", "guarded", "mine", "--then", "get", "guarded"},
       {"--master", "--master-value", "other"},
       0,
       "status=0 message=\nstatus=0 message=\nvalue=mine\n"},
      {"simple-set ignores the master",
       {"simple-set", "guarded", "any", "--then", "get", "guarded"},
       {"--master-value", "me"},
       0,
       "status=0 message=\nstatus=0 message=\nvalue=any\n"},
      {"remove prefix, this master",
       {"remove", "\\xff", "--prefix", "--then", "list", "\\xff"},
       {"--master-value", "other"},
       1,
       "status=0 message=\nstatus=100 message=Key not found\n"},
      {"simple-remove",
       {"simple-remove", "fresh", "--then", "get", "fresh"},
       {},
       1,
       "status=0 message=\nstatus=100 message=Key not found\n"},
      {"over the limit, then a get on the same channel",
       {"simple-set", "big", "--value-size", "2097152", "--then", "get", "a"},
       {},
       1,
       "Refuse to write key=big size=2097155 limit=1572864\n.*status=1 message=Value too large\nstatus=0 "
       "message=\nvalue=1\n"},
      // Past our limit but not past etcd's: etcd's refusal is answered at
      // once, without a retry, and the channel stays.
      {"etcd refuses",
       {"simple-set", "big", "--value-size", "1700000", "--then", "get", "a"},
       {"--max-value-bytes", "4194304"},
       1,
       "status=3 message=etcdserver: request is too large\nstatus=0 message=\nvalue=1\n"},
  };
  for (const auto& c : cases) {
    ToolRun r = runner_->Run(Args(c.cmd, c.opts));
    EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.expect))) << c.what << "\n" << r.out;
    EXPECT_EQ(CountLines(r.out, "Got rpc err"), 0) << c.what << "\n" << r.out;
    EXPECT_EQ(CountLines(r.out, "Created channel"), 1) << c.what << "\n" << r.out;
  }
  std::string out;
  ASSERT_EQ(cluster_->Etcdctl({"get", "big"}, &out), 0);
  EXPECT_EQ(out, "") << "a refused value reached etcd";
}

TEST_F(EtcdOneMember, LeaseAndWatch) {
  // Renewed every 500 ms, a lease of 2 s lives; left alone it lapses.
  ToolRun kept = runner_->Run(Args(
      {"lease-grant", "2", "4242", "--then", "lease-keepalive", "4242", "--times", "6", "--every-ms", "500"}));
  EXPECT_EQ(kept.rc, 0) << kept.out;
  EXPECT_EQ(CountLines(kept.out, "status=0 message="), 7) << kept.out;
  // Watched through etcdctl: a renewal of ours would keep it alive.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string out;
        cluster_->Etcdctl({"lease", "timetolive", "1092"}, &out);  // 4242
        return out.find("already expired") != std::string::npos;
      },
      std::chrono::seconds(20)));
  ToolRun lapsed = runner_->Run(Args({"lease-keepalive", "4242"}));
  EXPECT_EQ(lapsed.rc, 1);
  EXPECT_NE(lapsed.out.find("status=5 message=Lease expired"), std::string::npos) << lapsed.out;

  std::string path;
  auto watcher = runner_->Start(Args({"watch", "w/", "--prefix", "--time-limit-ms", "60000"}), &path);
  ASSERT_TRUE(WaitFor([&] { return EtcdToolRunner::Output(path).find("watching") != std::string::npos; },
                      std::chrono::seconds(20)));
  // The watch stream may open just after "watching": put until it sees one.
  ASSERT_TRUE(WaitFor(
      [&] {
        runner_->Run(Args({"simple-set", "w/1", "x"}));
        return EtcdToolRunner::Output(path).find("\te.key: w/1") != std::string::npos;
      },
      std::chrono::seconds(15)));
  std::string out = EtcdToolRunner::Output(path);
  EXPECT_NE(out.find("\tkey: w/\n\te.key: w/1\n\tevents_size: 1\n"), std::string::npos) << out;
  watcher.reset();  // killed: its limit is far off

  // A watch that sees nothing ends at its limit.
  ToolRun quiet = runner_->Run(Args({"watch", "quiet/", "--prefix", "--time-limit-ms", "300"}));
  EXPECT_EQ(quiet.rc, 0) << quiet.out;
  EXPECT_NE(quiet.out.find("watching\nwatch ended\n"), std::string::npos) << quiet.out;
}

TEST_F(EtcdOneMember, AuthMaskedAndRefused) {
  const std::string password = "s3cr3t-Pw-4711";
  const std::string pw_file = dir_ / "pw";
  const std::string bad_file = dir_ / "bad";
  {
    std::ofstream(pw_file) << password << "\n";
    std::ofstream(bad_file) << "wrong-Pw-0815\n";
  }
  Ctl({"user", "add", "root", "--new-user-password", password});
  Ctl({"user", "grant-role", "root", "root"});
  Ctl({"auth", "enable"});

  ToolRun good = runner_->Run(Args({"simple-set", "k", "v", "--then", "get", "k"},
                                   {"--etcd-user", "root", "--etcd-password-file", pw_file}));
  EXPECT_EQ(good.rc, 0) << good.out;
  EXPECT_NE(good.out.find("Auth root:****** token_or_err='******'"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("value=v"), std::string::npos) << good.out;
  // From the environment too; never from the command line.
  ToolRun env = runner_->Run(Args({"get", "k"}, {"--etcd-user", "root"}), {"ZARN_ETCD_PASSWORD=" + password});
  EXPECT_EQ(env.rc, 0) << env.out;
  ToolRun argv = runner_->Run(Args({"get", "k"}, {"--etcd-user", "root", "--etcd-password", password}));
  EXPECT_EQ(argv.rc, 2) << argv.out;
  ToolRun setting =
      runner_->Run(Args({"get", "k"}, {"--etcd_user_name", "root", "--etcd_user_password", password}));
  EXPECT_EQ(setting.rc, 2) << setting.out;

  ToolRun bad = runner_->Run(
      Args({"get", "k", "--then", "get", "k"}, {"--etcd-user", "root", "--etcd-password-file", bad_file}));
  EXPECT_EQ(bad.rc, 1) << bad.out;
  // etcd's refusal is retryable: max_retry 3 makes two attempts, then the
  // channel is marked broken and the next call rebuilds it.
  EXPECT_EQ(CountLines(bad.out, "Got rpc err=(3, etcdserver: user name is empty)"), 4) << bad.out;
  EXPECT_EQ(CountLines(bad.out, "retry=2 max_retry=2"), 2) << bad.out;
  EXPECT_EQ(CountLines(bad.out, "Created channel to"), 2) << bad.out;
  EXPECT_TRUE(std::regex_search(bad.out, std::regex("\\[WARN\\].*Auth root:\\*{6} token_or_err='[^*']+'")))
      << bad.out;
  EXPECT_NE(bad.out.find("etcdserver: "), std::string::npos) << bad.out;
  EXPECT_EQ(bad.out.find("value=v"), std::string::npos) << bad.out;

  // Neither the password nor a token (etcd's simple tokens: 16 letters, a
  // dot, a number) in any output or in gRPC's own log.
  const std::string grpc_log = EtcdToolRunner::Output(runner_->host_root() + "/var/log/grpc_default.log");
  EXPECT_NE(grpc_log.find(".cc:"), std::string::npos) << "gRPC's records go below the host root";
  std::string all = good.out + env.out + argv.out + setting.out + bad.out + grpc_log;
  EXPECT_EQ(all.find(password), std::string::npos);
  EXPECT_FALSE(std::regex_search(all, std::regex("[A-Za-z]{16}\\.[0-9]+"))) << all;
}

}  // namespace
