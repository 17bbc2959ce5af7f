// The NIC reporter's decisions over records whose states and state times the
// test sets: the first-report rule, the settle time, the down records handed
// on, the outcome of a report, and the comparison with the mgr's record.
#include "nic/nic_reporter.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <vector>

#include "common/time.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/peer_nic_list.h"
#include "nic/nic_msgs.h"
#include "nodes/node.h"
#include "nodes/test_nics.h"
#include "support/log_capture.h"

namespace {

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.local_nics = std::make_shared<std::list<NicAddress>>(std::list<NicAddress>{
        TestNic("10.0.0.1", NICADDRTYPE_STANDARD, 0, "a"), TestNic("10.1.0.1", NICADDRTYPE_STANDARD, 0, "b")});
    env.sync_nics = std::make_shared<std::list<NicAddress>>(
        std::list<NicAddress>{TestNic("10.1.0.1", NICADDRTYPE_STANDARD, 0, "b")});
    master_ = std::make_shared<Node>("mgr", 1, 0, 1, std::list<NicAddress>{TestNic("127.0.0.1")}, nullptr);
    NicReporter::Env e;
    e.master = [this] { return master_; };
    e.node_id = 12;
    e.send = [this](const std::shared_ptr<Node>&, PublishNicsStatesMsg& m) {
      sent_.push_back(m.nics);
      sync_sent_.push_back(m.sync_nics);
      return answer_;
    };
    reporter_ = std::make_unique<NicReporter>(e);
  }
  void TearDown() override {
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.local_nics = std::make_shared<std::list<NicAddress>>();
    env.sync_nics.reset();
  }
  NicAddress& Local(int i) {
    auto it = NodeConnPoolEnv::Get().local_nics->begin();
    std::advance(it, i);
    return *it;
  }
  // A state that changed `age_ms` ago.
  static void Set(NicAddress& n, uint32_t state, int64_t age_ms) {
    SetNicStateAndTime(n, state, CoarseNowMs() - age_ms);
  }

  std::shared_ptr<Node> master_;
  std::unique_ptr<NicReporter> reporter_;
  std::vector<std::list<NicAddress>> sent_, sync_sent_;
  ZarnErr answer_ = ZarnErr_OK;
};

TEST_F(ReporterTest, FirstReportOnlyForLastingDown) {
  struct Case {
    uint32_t state;
    int64_t age_ms;
    size_t reports;
  } cases[] = {{0, 60000, 0}, {1, 1000, 0}, {1, 6000, 1}, {1, -60000, 1}};  // a time ahead counts as old
  for (const auto& c : cases) {
    SetUp();
    sent_.clear();
    Set(Local(0), c.state, c.age_ms);
    reporter_->Report();
    EXPECT_EQ(sent_.size(), c.reports) << c.state << " " << c.age_ms;
    EXPECT_EQ(reporter_->down_nics().size(), c.reports);
  }
}

TEST_F(ReporterTest, ChangesAgainstTheLastReport) {
  Set(Local(0), 1, 6000);
  reporter_->Report();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(NicStateOf(reporter_->reported_nics().front()), 1u);
  EXPECT_EQ(sync_sent_[0].size(), 1u);
  // Back up: reported after the settle time, not handed on as down.
  Set(Local(0), 0, 1000);
  reporter_->Report();
  EXPECT_EQ(sent_.size(), 1u);  // a flap younger than the settle time
  Set(Local(0), 0, 6000);
  reporter_->Report();
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_TRUE(reporter_->down_nics().empty());
  // No change: nothing.
  reporter_->Report();
  EXPECT_EQ(sent_.size(), 2u);
  // A change of the sync list alone reports too.
  Set(NodeConnPoolEnv::Get().sync_nics->front(), 1, 6000);
  reporter_->Report();
  EXPECT_EQ(sent_.size(), 3u);
}

TEST_F(ReporterTest, FailedOrRefusedReportIsForced) {
  LogCapture log;
  Set(Local(0), 1, 6000);
  answer_ = ZarnErr_RpcSendFailed;
  reporter_->Report();
  EXPECT_TRUE(reporter_->force_report());
  EXPECT_TRUE(reporter_->reported_nics().empty());
  answer_ = static_cast<ZarnErr>(5);
  reporter_->Report();
  EXPECT_TRUE(reporter_->force_report());
  EXPECT_TRUE(reporter_->down_nics().empty());  // a forced turn hands nothing on
  answer_ = ZarnErr_OK;
  reporter_->Report();
  EXPECT_FALSE(reporter_->force_report());
  EXPECT_EQ(sent_.size(), 3u);
  reporter_->Report();
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_TRUE(log.Contains("Failed to rpc with mgr to report nic state"));
  EXPECT_TRUE(log.Contains("Failed to report nic state err="));
  // No master: nothing changes.
  master_.reset();
  reporter_->set_force_report(true);
  reporter_->Report();
  EXPECT_TRUE(log.Contains("Failed to ref master mgr"));
  EXPECT_TRUE(reporter_->force_report());
}

TEST_F(ReporterTest, MgrRecordComparison) {
  LogCapture log;
  auto remote = [](std::vector<std::pair<const char*, uint32_t>> v) {
    std::list<NicAddress> l;
    for (auto& [ip, st] : v) l.push_back(TestNic(ip, NICADDRTYPE_STANDARD, st));
    return l;
  };
  // Nothing reported yet: no comparison.
  reporter_->CheckIfDoForceReport(remote({}), false);
  EXPECT_FALSE(reporter_->force_report());
  Set(Local(0), 1, 6000);
  reporter_->Report();
  ASSERT_EQ(sent_.size(), 1u);
  struct Case {
    const char* what;
    std::list<NicAddress> remote;
    bool force;
    const char* line;
  } cases[] = {
      {"as reported", remote({{"10.0.0.1", 1}, {"10.1.0.1", 0}}), false, nullptr},
      {"empty", remote({}), true, "The list of remote NICs is inconsistent"},
      {"one more", remote({{"10.0.0.1", 1}, {"10.1.0.1", 0}, {"10.2.0.1", 0}}), true, "inconsistent"},
      {"another address", remote({{"10.0.0.9", 1}, {"10.1.0.1", 0}}), true, "inconsistent"},
      {"a state never reported", remote({{"10.0.0.1", 1}, {"10.1.0.1", 1}}), true,
       "The status record of the remote NIC is abnormal and needs to be pushed again"},
  };
  for (auto& c : cases) {
    reporter_->set_force_report(false);
    reporter_->CheckIfDoForceReport(c.remote, false);
    EXPECT_EQ(reporter_->force_report(), c.force) << c.what;
    if (c.line) {
      EXPECT_TRUE(log.Contains(c.line)) << c.what;
    }
  }
  // The local record changed since: the mgr showing the reported state is
  // accepted, one showing the current state too.
  Set(Local(0), 0, 100);
  for (uint32_t st : {1u, 0u}) {
    reporter_->set_force_report(false);
    reporter_->CheckIfDoForceReport(remote({{"10.0.0.1", st}, {"10.1.0.1", 0}}), false);
    EXPECT_FALSE(reporter_->force_report()) << st;
  }
  // Through the node: its conn pool holds the main list, its sync pool the
  // sync list.
  const std::list<NicAddress> self_sync = remote({{"10.1.0.1", 1}});
  auto self = std::make_shared<Node>("me", 12, 0, 1, remote({{"10.0.0.1", 1}, {"10.1.0.1", 0}}), &self_sync);
  self->type = NODETYPE_Oss;
  reporter_->set_force_report(false);
  reporter_->CheckIfDoForceReport(self);
  EXPECT_TRUE(reporter_->force_report());  // the sync record shows a state never reported
}

}  // namespace
