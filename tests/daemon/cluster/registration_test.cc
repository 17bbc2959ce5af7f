// The real daemon against the mgr stand-in: reservations and registration,
// the ids in the identity files, a refused osd, a failing download, and
// node removal pushed by the mgr (and by another address).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon/daemon_fixture.h"

namespace {

using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class Registration : public ::testing::Test {
 protected:
  void StartStandIn(int nr_osds, const std::vector<std::string>& scenario) {
    env_ = std::make_unique<DaemonEnv>(nr_osds);
    mgr_ = env_->StartStandIn(scenario);
    ASSERT_NE(mgr_, nullptr) << env_->MgrLog();
  }
  // Returned once it asks for the registration: a refused osd keeps it
  // from getting ready.
  std::unique_ptr<Child> StartDaemon() {
    return std::make_unique<Child>(
        env_->StartOssWith([this] { return env_->ArgsOnePlane(); }, {}, "osd starting to download mgr info"));
  }
  std::string MgrLog() const { return env_->MgrLog(); }
  bool WaitMgrLog(const std::string& text, std::chrono::milliseconds t) const {
    return WaitFor([&] { return MgrLog().find(text) != std::string::npos; }, t);
  }
  std::string File(int osd, const char* name) const { return ReadFileText(env_->osd(osd) + "/" + name); }

  std::unique_ptr<DaemonEnv> env_;
  std::unique_ptr<Child> mgr_;
};

constexpr const char* kDone = "Register and download mgr info successfully";

TEST_F(Registration, FreshOsdsGetTheMgrsIdsAndARestartSendsThemBack) {
  StartStandIn(2, {"grant_node_id=21", "first_osd_id=101"});
  {
    auto d = StartDaemon();
    ASSERT_TRUE(env_->WaitLog(kDone, 20s)) << env_->Log() << MgrLog();
    EXPECT_EQ(File(1, "nodeid"), "21\n");
    EXPECT_EQ(File(2, "nodeid"), "21\n");
    EXPECT_EQ(File(1, "osdid"), "101\n");
    EXPECT_EQ(File(2, "osdid"), "102\n");
    EXPECT_TRUE(env_->LogHas("Retrieved new osd id."));
    // The start-up order of the exchanges.
    std::string log = MgrLog();
    size_t at = 0;
    for (const char* op : {"=1039 (RegisterNode)", "=1041 (RegisterOsd)", "=1020 (Heartbeat)", "=1023 (MapOsds)",
                           "=1073 (MapZones)", "=1017 (GetNodes)", "=1025 (GetOsdMappings)", "=1066 (GetPool)",
                           "=1047 (GetMirrorGroups)", "=1079 (GetStandbyGroups)", "=1214 (GetECGroups)"}) {
      size_t next = log.find(std::string("received opcode") + op, at);
      ASSERT_NE(next, std::string::npos) << op << "\n" << log;
      at = next;
    }
    d->Signal(SIGTERM);
    EXPECT_GE(d->Wait(10s), 0);
  }
  size_t node_reservations = Count(MgrLog(), "received opcode=1039 ");
  {
    auto d = StartDaemon();
    // The log file is shared with the first run.
    ASSERT_TRUE(WaitFor([&] { return Count(env_->Log(), kDone) >= 2; }, 20s)) << env_->Log() << MgrLog();
    // The second start asks for no node id and sends the osd ids back.
    EXPECT_EQ(Count(MgrLog(), "received opcode=1039 "), node_reservations);
    EXPECT_NE(MgrLog().find("RegisterOsd osd_id=101"), std::string::npos) << MgrLog();
    EXPECT_NE(MgrLog().find("RegisterOsd osd_id=102"), std::string::npos);
    EXPECT_TRUE(env_->LogHas("local_node="));
    EXPECT_TRUE(env_->LogHas(".21\n")) << env_->Log();
    d->Signal(SIGTERM);
    EXPECT_GE(d->Wait(10s), 0);
  }
}

// Every S3 settings download of the start-up asks with the request's bits.
TEST_F(Registration, StartUpAsksForTheS3SettingsWithTheirFeatureBits) {
  StartStandIn(1, {});
  auto d = StartDaemon();
  ASSERT_TRUE(env_->WaitLog(kDone, 20s)) << env_->Log() << MgrLog();
  const std::string log = MgrLog();
  EXPECT_GE(Count(log, "received opcode=1145 "), 1u) << log;
  EXPECT_EQ(Count(log, "received opcode=1145 (GetS3Info) features=0x32 "), Count(log, "received opcode=1145 "))
      << log;
  d->Signal(SIGTERM);
  EXPECT_GE(d->Wait(10s), 0);
}

TEST_F(Registration, RefusedOsdKeepsItsPoolFileAndIsWarnedOnce) {
  StartStandIn(3, {"first_osd_id=101", "refuse_osd=102"});
  for (int i = 1; i <= 3; i++) WriteFile(env_->osd(i) + "/poolid", "5\n");
  auto d = StartDaemon();
  // Two rounds of registration: the refusal repeats, its warning does not.
  ASSERT_TRUE(WaitFor([&] { return Count(MgrLog(), "received opcode=1023 ") >= 2; }, 30s))
      << env_->Log() << MgrLog();
  EXPECT_NE(MgrLog().find("pairs=101:5,102:5,103:5"), std::string::npos) << MgrLog();
  EXPECT_FALSE(Exists(env_->osd(1) + "/poolid"));
  EXPECT_TRUE(Exists(env_->osd(2) + "/poolid"));
  EXPECT_FALSE(Exists(env_->osd(3) + "/poolid"));
  EXPECT_EQ(Count(env_->Log(), "Failed to register oss osd. Will keep on trying. osd_id=102"), 1u) << env_->Log();
  // The retry sends the accepted osds with the default pool.
  EXPECT_NE(MgrLog().find("pairs=101:1,102:5,103:1"), std::string::npos) << MgrLog();
  EXPECT_FALSE(env_->LogHas(kDone));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(10s), 2);
}

TEST_F(Registration, FailingDownloadIsRetriedAndStartUpProceeds) {
  StartStandIn(1, {"fail_downloads=1"});
  auto d = StartDaemon();
  ASSERT_TRUE(env_->WaitLog(kDone, 30s)) << env_->Log() << MgrLog();
  // The whole sequence ran twice, registration included: the refused oss
  // download, then the oss and mds downloads (later syncs may add more).
  EXPECT_NE(MgrLog().find("GetNodes type=2 refused (1 of 1)"), std::string::npos) << MgrLog();
  EXPECT_GE(Count(MgrLog(), "received opcode=1017 "), 3u) << MgrLog();
  EXPECT_GE(Count(MgrLog(), "received opcode=1020 "), 2u);
  d->Signal(SIGTERM);
  EXPECT_GE(d->Wait(10s), 0);
}

TEST_F(Registration, NodeRemovalIsTakenOnlyFromTheMgrsAddress) {
  struct Case {
    const char* from;
    bool removed;
  } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}};
  for (const auto& c : cases) {
    StartStandIn(1, {"peer_oss_id=77", "push_remove_node=77", std::string("push_from=") + c.from});
    auto d = StartDaemon();
    ASSERT_TRUE(env_->WaitLog(kDone, 20s)) << env_->Log() << MgrLog();
    ASSERT_TRUE(WaitMgrLog("sent RemoveNode", 20s)) << MgrLog();
    if (c.removed) {
      EXPECT_TRUE(env_->WaitLog("Removed node. node=oss.peer77.77", 10s)) << env_->Log();
      EXPECT_TRUE(WaitMgrLog("RemoveNode acknowledged", 10s)) << MgrLog();
    } else {
      EXPECT_TRUE(env_->WaitLog("Refused mgr command from a sender that is not a mgr. msg=RemoveNodeMsg", 10s))
          << env_->Log();
      EXPECT_FALSE(env_->LogHas("Removed node. node="));
      EXPECT_EQ(MgrLog().find("RemoveNode acknowledged"), std::string::npos);
    }
    d->Signal(SIGTERM);
    EXPECT_GE(d->Wait(10s), 0);
    mgr_.reset();
  }
}

}  // namespace
