#include "cluster/sync/mgr_registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "fake_mgr.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

void Write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Local osds 1, 2, 3 in their own directories.
struct ThreeOsds : ::testing::Test {
  void SetUp() override {
    for (uint16_t id = 1; id <= 3; ++id) {
      std::string d = dir / ("osd" + std::to_string(id));
      mkdir(d.c_str(), 0700);
      osds.emplace_back(id, d);
    }
    view.local_node_id = 7;
    view.local_osds = [this] { return osds; };
  }
  std::string PoolFile(int i) { return osds[i].second + "/poolid"; }

  TestDir dir;
  std::vector<std::pair<uint16_t, std::string>> osds;
  ClusterView view;
  FakeMgr mgr;
  MgrRegistration reg;
};

TEST_F(ThreeOsds, PoolFileIsSentThenRemovedAndTheDefaultFollows) {
  Write(PoolFile(0), "5\n");
  mgr.map_osds_answers = {{ZarnErr_OK, ZarnErr_OK, ZarnErr_OK}};
  EXPECT_TRUE(reg.RegisterOsdMappings(mgr, view));
  ASSERT_EQ(mgr.map_osds_sent.size(), 1u);
  EXPECT_EQ(mgr.map_osds_sent[0], (std::vector<OsdPoolPair>{{1, 5}, {2, 1}, {3, 1}}));
  EXPECT_FALSE(Exists(PoolFile(0)));
  EXPECT_TRUE(reg.RegisterOsdMappings(mgr, view));
  EXPECT_EQ(mgr.map_osds_sent[1], (std::vector<OsdPoolPair>{{1, 1}, {2, 1}, {3, 1}}));
}

TEST_F(ThreeOsds, RefusedOsdKeepsItsFileAndIsLoggedOnceAcrossRetries) {
  LogCapture log(LogWarn);
  for (int i = 0; i < 3; ++i) Write(PoolFile(i), "2\n");
  mgr.map_osds_answers = {{ZarnErr_OK, ZarnErr_OK, ZarnErr_InvalidArgument}};
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(reg.RegisterOsdMappings(mgr, view));
  EXPECT_FALSE(Exists(PoolFile(0)));
  EXPECT_FALSE(Exists(PoolFile(1)));
  EXPECT_TRUE(Exists(PoolFile(2)));
  EXPECT_EQ(Count(log.Text(), "Failed to register oss osd. Will keep on trying. osd_id=3"), 1u);
  // Retries send the accepted osds again with the default pool.
  EXPECT_EQ(mgr.map_osds_sent.back(), (std::vector<OsdPoolPair>{{1, 1}, {2, 1}, {3, 2}}));
}

TEST_F(ThreeOsds, AnswerWithFewerOrMoreResultsIsRefusedWithoutTouchingFiles) {
  for (auto answer : {std::vector<ZarnErr>{ZarnErr_OK, ZarnErr_OK}, std::vector<ZarnErr>{},
                      std::vector<ZarnErr>{ZarnErr_OK, ZarnErr_OK, ZarnErr_OK, ZarnErr_OK}}) {
    for (int i = 0; i < 3; ++i) Write(PoolFile(i), "4\n");
    mgr.map_osds_answers = {answer};
    EXPECT_FALSE(reg.RegisterOsdMappings(mgr, view)) << answer.size();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Exists(PoolFile(i))) << answer.size();
  }
}

TEST_F(ThreeOsds, SendFailureIsLoggedOnceAndNoMgrFailsQuietly) {
  LogCapture log(LogWarn);
  mgr.map_osds_fail = true;
  EXPECT_FALSE(reg.RegisterOsdMappings(mgr, view));
  EXPECT_FALSE(reg.RegisterOsdMappings(mgr, view));
  EXPECT_EQ(Count(log.Text(), "Failed to register oss osd. Maybe the mgr node is down"), 1u);
  mgr.present = false;
  size_t sent = mgr.map_osds_sent.size();
  EXPECT_FALSE(reg.RegisterOsdMappings(mgr, view));
  EXPECT_EQ(mgr.map_osds_sent.size(), sent);
}

TEST_F(ThreeOsds, ZonesDefaultToZeroAndEveryOsdIsSent) {
  Write(osds[1].second + "/zoneid", "9\n");
  mgr.zone_answers = {ZarnErr_InvalidArgument};
  LogCapture log(LogWarn);
  EXPECT_FALSE(reg.RegisterZoneMappings(mgr, view));
  EXPECT_EQ(mgr.zones_sent, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 0}, {2, 9}, {3, 0}}));
  EXPECT_TRUE(log.Contains("Failed to register zone. Will keep on trying. osd_id=1, zone_id=0"));
  mgr.zones_sent.clear();
  mgr.zone_answers.clear();
  EXPECT_TRUE(reg.RegisterZoneMappings(mgr, view));
}

TEST_F(ThreeOsds, SecondZoneSendFailureLogsNothing) {
  mgr.zone_fail = true;
  LogCapture log(LogWarn);
  EXPECT_FALSE(reg.RegisterZoneMappings(mgr, view));
  EXPECT_FALSE(reg.RegisterZoneMappings(mgr, view));
  EXPECT_EQ(Count(log.Text(), "Failed to register zone. Maybe the mgr node is down"), 1u);
}

TEST_F(ThreeOsds, NoOsdsAndNoMgr) {
  osds.clear();
  EXPECT_TRUE(reg.RegisterZoneMappings(mgr, view));
  mgr.map_osds_answers = {{}};
  EXPECT_TRUE(reg.RegisterOsdMappings(mgr, view));
  mgr.present = false;
  EXPECT_FALSE(reg.RegisterZoneMappings(mgr, view));
  EXPECT_FALSE(reg.RegisterOsdMappings(mgr, view));
  EXPECT_FALSE(reg.RegisterNode(mgr));
}

TEST(RegisterNode, LogsSuccessOrFailure) {
  FakeMgr mgr;
  MgrRegistration reg;
  {
    LogCapture log;
    EXPECT_TRUE(reg.RegisterNode(mgr));
    EXPECT_TRUE(log.Contains("Register Node successfully. mgr=mgr.m1.1"));
  }
  mgr.registration = MgrCall::Failed;
  LogCapture log;
  EXPECT_FALSE(reg.RegisterNode(mgr));
  EXPECT_TRUE(log.Contains("Failed to register node. mgr=mgr.m1.1"));
}

}  // namespace

namespace {

// The start-up's retry of registration and downloads: the pause after each
// failure, and a stop request during a pause.
TEST(RegisterAndDownload, PausesAfterEachFailureUntilBothSucceedOrAStop) {
  struct Case {
    const char* what;
    std::vector<bool> registrations;  // answers in turn
    std::vector<bool> downloads;
    int stop_at_pause;  // index of the pause that answers "stop"; -1: none
    bool result;
    std::vector<int> pauses;
  } cases[] = {
      {"both at once", {true}, {true}, -1, true, {}},
      {"a failed registration pauses 1 s more", {false, true}, {true}, -1, true, {1000, 10000}},
      {"a failed download pauses 10 s", {true, true}, {false, true}, -1, true, {10000}},
      {"a stop in the short pause", {false}, {}, 0, false, {1000}},
      {"a stop in the long pause", {false}, {}, 1, false, {1000, 10000}},
      {"a stop after a failed download", {true}, {false}, 0, false, {10000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t r = 0, d = 0;
    std::vector<int> pauses;
    const bool result =
        RegisterAndDownload([&] { return c.registrations.at(r++); }, [&] { return c.downloads.at(d++); },
                            [&](int ms) {
                              pauses.push_back(ms);
                              return static_cast<int>(pauses.size()) - 1 == c.stop_at_pause;
                            });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(r, c.registrations.size());
    EXPECT_EQ(d, c.downloads.size());
  }
}

}  // namespace
