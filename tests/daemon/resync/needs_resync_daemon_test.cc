// The needs-resync flags through the real daemon and the mgr stand-in:
// ".resyncstat" or ".ecresyncstat" seeded before the start, the states the
// stand-in reports and how it answers the announcement, then the flag's
// bytes and what the stand-in received after the daemon's periodic checks.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/net_message_header.h"
#include "storage/osd/osd_consistency_state.h"
#include "storage/osd/preallocated_file.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/process/child_process.h"
#include "support/process/fake_peer_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

std::string Flag(uint8_t v) { return std::string("\x01", 1) + static_cast<char>(v); }

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

std::string EcText(const std::string& path) {
  const std::string img = ReadFileText(path);
  auto t = PreallocatedTextFile::Decode(img.data(), img.size());
  return t ? *t : "<none>";
}

// Osd 101 (this daemon's) is the mirror master of 102, or the erasure-coded
// master of group 7 with member 102, which the stand-in places on a node
// where nothing listens.
TEST(NeedsResyncDaemon, MirrorFlagAgainstTheMgr) {
  enum Layout { kMirrorMaster, kMirrorNone, kEcMaster, kEcMember };
  struct Case {
    const char* name;
    Layout layout;
    std::string seeded;  // mirror: the flag's value as one char; EC: the text
    std::string slave_state;  // 102's row in the state table
    std::string script;  // the stand-in's answers to 1055
    std::string want;  // as `seeded`
    size_t want_1055;  // at least this many announcements...
    bool none_1055;  // ...or none at all
    std::vector<std::string> logs;  // in this order
    bool clean_stop = false;  // a sessions file left by an orderly stop
    bool asks_mgr = false;  // the state download (1049) reached the stand-in
    // 102's node is a scripted peer that takes the direct notice (1055).
    bool peer_told = false;
  } cases[] = {
      {"mark accepted",
       kMirrorMaster,
       "\3",
       "102:0:0",
       "0",
       "\2",
       1,
       false,
       {"Marked slave as needresync master=101"},
       false,
       false,
       true},
      {"mark refused",
       kMirrorMaster,
       "\3",
       "102:0:0",
       "24,24",
       "\3",
       2,
       false,
       {"Mgr dont accept state peer_osd=102 needresync=true"}},
      // No announcement of the mark; the resync that starts right after it
      // finds nobody on the slave's node and tells the mgr "warning".
      {"slave already dirty",
       kMirrorMaster,
       "\3",
       "102:0:1",
       "",
       "\2",
       0,
       false,
       {"Removed mirror needs resync unacked flag. osd_id=101"}},
      // The cluster shows the slave up and dirty while the flag is clear:
      // the mgr's own answer (1049) confirms it, the flag turns 3 and the
      // resync starts; its start notice finds nobody on the slave's node, so
      // the run fails, the mgr is told the slave is in warning, and the flag
      // stays 3 for a later run.
      {"slave dirty, confirmed by the mgr",
       kMirrorMaster,
       std::string(1, '\0'),
       "102:0:1",
       "",
       "\3",
       0,
       false,
       {"States in memory and mirror-need-resync are different. Fetch osd states again master_osd_id=101",
        "Started mirror resync job master_osd_id=101",
        "Failed to notify mirror about resync attempt. Resync will not start. osd_id=101, mirror_osd_id=102"},
       true,
       true},
      {"not a master",
       kMirrorNone,
       "\1",
       "102:0:0",
       "",
       std::string(1, '\0'),
       0,
       true,
       {"Reset needs resync local_osd=101"}},
      {"ec mark accepted",
       kEcMaster,
       "102=3\n",
       "102:0:0",
       "0",
       "102=2\n",
       1,
       false,
       {"Marked slave ec osd need-resync. master_osd_id=101 peer_osd_id=102"},
       false,
       false,
       true},
      {"ec mark refused",
       kEcMaster,
       "102=3\n",
       "102:0:0",
       "24,24",
       "102=3\n",
       2,
       false,
       {"Mgr node didn't accept osd states. local_osd_id=101 peer_osd_id=102, need_resync=true"}},
      {"ec peer already dirty",
       kEcMaster,
       "102=3\n",
       "102:0:1",
       "",
       "102=2\n",
       0,
       true,
       {"Removed needsresync unacked local_osd=101 peer_osd=102"}},
      {"ec peer dirty, confirmed by the mgr",
       kEcMaster,
       "",
       "102:0:1",
       "",
       "102=2\n",
       0,
       true,
       {"Fetch osd states again master_osd=101 slave_osd=102", "Started resync job master_osd=101 slave_osd=102",
        "Removed needsresync unacked local_osd=101 peer_osd=102"},
       true,
       true},
      {"ec not the master",
       kEcMember,
       "102=1\n",
       "102:0:0",
       "",
       "102=0\n",
       0,
       true,
       {"Reset needs resync local_osd=101 peer_osd=102"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ec = c.layout == kEcMaster || c.layout == kEcMember;
    DaemonEnv env(1);
    const std::string path = env.osd(1) + (ec ? "/.ecresyncstat" : "/.resyncstat");
    auto bytes = [&] { return ec ? EcText(path) : ReadFileText(path); };
    if (ec) {
      PreallocatedTextFile f(path);
      ASSERT_TRUE(f.write(c.seeded));
    } else {
      PreallocatedByteFile f(path);
      ASSERT_TRUE(f.write(static_cast<uint8_t>(c.seeded.at(0))));
    }
    if (c.clean_stop) WriteFile(env.osd(1) + "/sessions", "");
    std::unique_ptr<FakePeerProcess> peer;
    uint16_t peer_port = FreePort();
    if (c.peer_told) {
      // A time seen from the peer: the start-up asks it nothing.
      WriteFile(env.osd(1) + "/lastpingpeer", "1");
      std::filesystem::create_directories(env.osd(1) + "/eclastping");
      WriteFile(env.osd(1) + "/eclastping/lastping_102", "1");
      std::filesystem::create_directories(env.dir() / "peer");
      peer = std::make_unique<FakePeerProcess>(ZARN_FAKE_PEER_BIN, env.dir() / "peer",
                                               std::vector<std::string>{"--reply32", "1055=1056:0"});
      ASSERT_TRUE(peer->ready());
      peer_port = peer->port();
    }
    std::vector<std::string> scenario = {"first_osd_id=101", "osd_states=101:0:0," + c.slave_state,
                                         "extra_oss=9:" + std::to_string(peer_port) + ":102"};
    if (c.layout == kMirrorMaster) scenario.push_back("mirror_groups=1:101:102");
    if (c.layout == kEcMaster) scenario.push_back("ec_groups=7:1:1:101:101/102");
    if (c.layout == kEcMember) scenario.push_back("ec_groups=7:1:1:102:102/101");
    if (!c.script.empty()) scenario.push_back("needs_resync_script=" + c.script);
    auto mgr = env.StartStandIn(scenario);
    ASSERT_NE(mgr, nullptr) << env.MgrLog();
    Child d = env.StartOss({"timeout_loop_sleep=1"});
    ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
    size_t at = 0;
    for (const std::string& line : c.logs) {
      ASSERT_TRUE(WaitFor(
          [&] {
            size_t p = env.Log().find(line, at);
            if (p == std::string::npos) return false;
            at = p + line.size();
            return true;
          },
          60s))
          << line << "\n"
          << env.Log();
    }
    if (c.want_1055 > 0) {
      EXPECT_TRUE(WaitFor([&] { return Count(env.MgrLog(), "needs-resync from=") >= c.want_1055; }, 60s))
          << env.MgrLog();
    }
    const std::string want = ec ? c.want : Flag(static_cast<uint8_t>(c.want.at(0)));
    EXPECT_TRUE(WaitFor([&] { return bytes() == want; }, 30s)) << bytes();
    const std::string mgr_log = env.MgrLog();
    if (c.none_1055) {
      EXPECT_EQ(Count(mgr_log, "needs-resync from="), 0u) << mgr_log;
    }
    if (c.want_1055 > 0) {
      // The slave as dirty, with no feature flags and both flag bytes 0.
      EXPECT_NE(mgr_log.find("osds=102:1 features=0x0 publish=0 force=0 master=0"), std::string::npos) << mgr_log;
    }
    if (peer) {
      // The slave's own server: the slave dirty, "do not report" (0x1) and
      // the second flag byte set.
      std::vector<FakePeerProcess::Line> told;
      EXPECT_TRUE(WaitFor(
          [&] {
            told.clear();
            for (const auto& l : peer->Lines("req"))
              if (l.f.at("op") == SetOsdConsistencyStatesMsg::kOpcode) told.push_back(l);
            return !told.empty();
          },
          30s))
          << env.Log();
      if (!told.empty()) {
        const std::string wire = peer->Recorded(told[0].f.at("seq"), "msg");
        SetOsdConsistencyStatesMsg m;
        ASSERT_TRUE(DecodeAnswer(wire, &m));
        EXPECT_EQ(m.header.featureFlags, SetOsdConsistencyStatesMsg::FLAG_NO_NOTIFY);
        EXPECT_TRUE(m.isForce);
        EXPECT_FALSE(m.isPublish);
        EXPECT_EQ(m.osdIds.get(), std::list<uint16_t>{102});
        EXPECT_EQ(m.consistencyStates.get(), std::list<uint8_t>{OsdConsistencyState_Dirty});
      }
    }
    if (c.asks_mgr) {
      EXPECT_NE(mgr_log.find("received opcode=1049 "), std::string::npos) << mgr_log;
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(30s), 0) << env.Log();
  }
}

}  // namespace
