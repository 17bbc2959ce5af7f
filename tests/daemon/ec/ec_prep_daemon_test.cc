// The prepared erasure-coded writes an earlier run left in an osd's store
// are loaded by the real daemon before it serves requests.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "storage/kv/kv_test_util.h"
#include "support/daemon/daemon_fixture.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

TEST(ECPrepDaemon, RecordsOfTheLastRunAreLoadedAtStartUp) {
  DaemonEnv env(1);
  auto mgr = env.StartStandIn({"osd_states=1:0:0"});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  {
    // A first run creates the osd's store; it has nothing to load.
    Child d = env.StartOss();
    ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
    EXPECT_FALSE(env.LogHas("Loaded ec prepared records")) << env.Log();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(30s), 0) << env.Log();
  }
  std::filesystem::remove(env.log_path());
  {
    LocalKV kv;
    ConfigureTestKV(kv, env.osd(1) + "/kv");
    ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
    ASSERT_EQ(kv.Put(kv::kEcPrepareData, "0001A2B3:4096.8192.1A.65A0B1C2.0", "2:0:4096"), ZarnErr_OK);
    ASSERT_EQ(kv.Put(kv::kEcPrepareData, "0001A2B3:0.10.1A.65A0B1C2.1", "3:8192:10"), ZarnErr_OK);
    ASSERT_EQ(kv.Put(kv::kEcPrepareData, "broken", "3:0:1"), ZarnErr_OK);
  }
  const std::string osd = std::to_string(std::stoul(ReadFileText(env.osd(1) + "/osdid")));

  Child d = env.StartOss();
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  const std::string log = env.Log();
  const size_t loaded = log.find("Loaded ec prepared records osd=" + osd + " count=2");
  EXPECT_NE(loaded, std::string::npos) << log;
  EXPECT_NE(log.find("Invalid prepared data key-value(broken-3:0:1) in db"), std::string::npos) << log;
  EXPECT_LT(loaded, log.find("Service ready for io")) << log;
}

// A temp file whose record was never written (the slave stopped between
// the two) goes at start-up; the one a record names stays for its redo.
TEST(ECPrepDaemon, TempFilesNoRecordNamesAreRemovedAtStartUp) {
  DaemonEnv env(1);
  auto mgr = env.StartStandIn({"osd_states=1:0:0"});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  {
    Child d = env.StartOss();
    ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(30s), 0) << env.Log();
  }
  std::filesystem::remove(env.log_path());
  const std::string dir = env.osd(1) + "/ec/1A/0/0/P7";
  std::filesystem::create_directories(dir);
  const std::string named = dir + "/.C1.4096.8192.1A.65A0B1C2.0";
  const std::string stray = dir + "/.C1.0.16.1A.65A0B1C2.1";
  const std::string chunk = dir + "/C1";
  for (const std::string& p : {named, stray, chunk}) WriteFile(p, "share");
  {
    LocalKV kv;
    ConfigureTestKV(kv, env.osd(1) + "/kv");
    ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
    ASSERT_EQ(kv.Put(kv::kEcPrepareData, "C1:4096.8192.1A.65A0B1C2.0", "2:0:5"), ZarnErr_OK);
  }
  const std::string osd = std::to_string(std::stoul(ReadFileText(env.osd(1) + "/osdid")));

  Child d = env.StartOss();
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  EXPECT_FALSE(std::filesystem::exists(stray)) << env.Log();
  EXPECT_TRUE(std::filesystem::exists(named)) << env.Log();
  EXPECT_TRUE(std::filesystem::exists(chunk));
  const std::string log = env.Log();
  const size_t swept = log.find("Swept ec temp files osd=" + osd + " removed=1 kept=1");
  EXPECT_NE(swept, std::string::npos) << log;
  EXPECT_LT(swept, log.find("Service ready for io")) << log;
}
