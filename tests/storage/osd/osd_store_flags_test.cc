// The needs-resync flags over real osd directories: the file bytes after
// each operation, what went to the mgr and to the peer's server, and the
// periodic checks against a scripted cluster view.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/fault_inject.h"
#include "common/storage_tk_osd.h"
#include "storage/kv/fault_fs.h"
#include "storage/osd/osd_store.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kMaster = 1;  // local, mirror master of 9 / EC master of 7 and 12
constexpr uint16_t kOther = 2;  // local, mirror slave of 8 / EC member
constexpr uint16_t kSlave = 9;

std::string NewOsdDir(const TestDir& d, const std::string& name) {
  std::string p = d / name;
  fs::create_directories(p);
  EXPECT_TRUE(StorageTk::CreateOsdFormatFile(p, 3, nullptr));
  return p;
}

FlagSend Answer(int32_t result) { return FlagSend{FlagSend::kAnswered, result, 77}; }
FlagSend NoTarget() { return FlagSend{FlagSend::kNoTarget, 0, 0}; }
FlagSend SendFailed() { return FlagSend{FlagSend::kSendFailed, 0, 77}; }

OsdPeerState State(uint32_t reach, uint32_t consistency) {
  OsdPeerState s;
  s.reach = reach;
  s.consistency = consistency;
  return s;
}
const OsdPeerState kUpClean = State(0, 0);
const OsdPeerState kUpDirty = State(0, 1);

// The cluster as the hooks see it: groups, maps, states, and what the mgr
// and the peers answer (in order; an empty script answers 0).
struct FakeCluster {
  std::map<uint16_t, std::pair<uint16_t, bool>> mirror = {{kMaster, {kSlave, true}}, {kOther, {8, false}}};
  std::map<uint16_t, std::pair<std::vector<uint16_t>, bool>> ec;
  std::set<uint16_t> unmapped;
  std::map<uint16_t, OsdPeerState> states;
  std::map<uint16_t, OsdPeerState> mgr_states;
  std::deque<FlagSend> mgr_answers, slave_answers;
  std::set<uint16_t> locked_elsewhere;

  std::vector<std::pair<uint16_t, bool>> announced;
  std::vector<uint16_t> informed;
  // Runs on a thread of its own while the first announcement waits for the
  // mgr's answer; `meanwhile_done` tells whether it finished in that time.
  std::function<void()> during_first_announce;
  std::future<void> meanwhile;
  bool meanwhile_done = false;
  std::vector<uint16_t> mgr_asked;
  std::vector<std::pair<uint16_t, uint16_t>> started;
  int unlocks = 0;

  static FlagSend Next(std::deque<FlagSend>& q) {
    if (q.empty()) return Answer(0);
    FlagSend f = q.front();
    q.pop_front();
    return f;
  }

  // The mgr's state download, which the store's own fetch reads.
  OsdStoreHooks StoreHooks() {
    OsdStoreHooks h;
    h.fetch_osd_states = [this](std::list<uint16_t>& ids, std::list<uint8_t>& reach, std::list<uint8_t>& cons) {
      mgr_asked.push_back(0);
      if (mgr_states.empty()) return 2;
      for (const auto& [id, st] : mgr_states) {
        ids.push_back(id);
        reach.push_back(static_cast<uint8_t>(st.reach));
        cons.push_back(static_cast<uint8_t>(st.consistency));
      }
      return 0;
    };
    return h;
  }

  OsdFlagHooks Hooks() {
    OsdFlagHooks h;
    h.mirror_peer = [this](uint16_t osd, bool* m) -> uint16_t {
      auto it = mirror.find(osd);
      if (it == mirror.end()) return 0;
      *m = it->second.second;
      return it->second.first;
    };
    h.ec_peers = [this](uint16_t osd, bool* m) {
      auto it = ec.find(osd);
      if (it == ec.end()) return std::vector<uint16_t>{};
      *m = it->second.second;
      return it->second.first;
    };
    h.osd_mapped = [this](uint16_t osd) { return unmapped.count(osd) == 0; };
    h.cluster_state = [this](uint16_t osd, OsdPeerState* out) {
      auto it = states.find(osd);
      if (it == states.end()) return false;
      *out = it->second;
      return true;
    };
    h.announce_to_mgr = [this](uint16_t osd, bool dirty) {
      announced.emplace_back(osd, dirty);
      if (during_first_announce) {
        std::function<void()> fn = std::move(during_first_announce);
        during_first_announce = nullptr;
        meanwhile = std::async(std::launch::async, fn);
        meanwhile_done = meanwhile.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      }
      return Next(mgr_answers);
    };
    h.inform_slave = [this](uint16_t slave) {
      informed.push_back(slave);
      return Next(slave_answers);
    };
    h.try_lock_osd = [this](uint16_t osd) { return locked_elsewhere.count(osd) == 0; };
    h.unlock_osd = [this](uint16_t) { ++unlocks; };
    h.start_mirror_resync = [this](uint16_t m) {
      started.emplace_back(m, 0);
      return ZarnErr_NotSupported;
    };
    h.start_ec_resync = [this](uint16_t m, uint16_t p) {
      started.emplace_back(m, p);
      return ZarnErr_OK;
    };
    return h;
  }
};

class OsdFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    osd1_ = NewOsdDir(dir_, "osd1");
    osd2_ = NewOsdDir(dir_, "osd2");
  }
  // Opens both osds; `mirror1` and `ec1`, when given, are osd 1's flag
  // files as they were before the open.
  void Open(std::optional<uint8_t> mirror1 = {}, std::optional<std::string> ec1 = {}) {
    OsdStoreSettings s;
    s.osd_data_dirs = osd1_ + "," + osd2_;
    s.kv_env = fault_.env.get();
    store_ = std::make_unique<OsdStore>(s, cluster_.StoreHooks());
    store_->prepareOsdDirs();
    if (mirror1) {
      PreallocatedByteFile f(osd1_ + "/.resyncstat");
      ASSERT_TRUE(f.write(*mirror1));
    }
    if (ec1) {
      PreallocatedTextFile f(osd1_ + "/.ecresyncstat");
      ASSERT_TRUE(f.write(*ec1));
    }
    ASSERT_TRUE(store_->addOsdDir(kMaster, osd1_, nullptr, nullptr));
    ASSERT_TRUE(store_->addOsdDir(kOther, osd2_, nullptr, nullptr));
    store_->SetFlagHooks(cluster_.Hooks());
  }
  std::string MirrorBytes(const std::string& osd) { return ReadFileText(osd + "/.resyncstat"); }
  static std::string Flag(uint8_t v) { return std::string("\x01", 1) + static_cast<char>(v); }
  std::string EcText(const std::string& osd) {
    std::string img = ReadFileText(osd + "/.ecresyncstat");
    auto t = PreallocatedTextFile::Decode(img.data(), img.size());
    return t ? *t : "<none>";
  }

  TestDir dir_;
  FaultEnv fault_;
  std::string osd1_, osd2_;
  FakeCluster cluster_;
  std::unique_ptr<OsdStore> store_;
};

enum class MirrorOp { Mark, SetTrue, SetFalse };

TEST_F(OsdFlagsTest, MirrorMarksAndClears) {
  struct Case {
    const char* name;
    uint16_t osd;
    uint8_t before;
    MirrorOp op;
    std::vector<FlagSend> mgr, slave;
    bool want;
    uint8_t after;
    std::vector<std::pair<uint16_t, bool>> announced;
    size_t informed;
    const char* log;
  } cases[] = {
      {"mark accepted",
       kMaster,
       0,
       MirrorOp::Mark,
       {},
       {},
       true,
       2,
       {{kSlave, true}},
       1,
       "Marked slave as needresync master=1"},
      {"already marked", kMaster, 2, MirrorOp::Mark, {}, {}, true, 2, {}, 0, ""},
      {"mark pending", kMaster, 3, MirrorOp::Mark, {}, {}, false, 3, {}, 0, ""},
      {"mgr refuses",
       kMaster,
       0,
       MirrorOp::Mark,
       {Answer(24)},
       {},
       false,
       3,
       {{kSlave, true}},
       0,
       "Mgr dont accept state peer_osd=9 needresync=true"},
      {"no mgr",
       kMaster,
       1,
       MirrorOp::Mark,
       {NoTarget()},
       {},
       false,
       3,
       {{kSlave, true}},
       0,
       "Failed to ref mgr when trying to set needresync for peer=9"},
      {"mgr unreachable",
       kMaster,
       0,
       MirrorOp::Mark,
       {SendFailed()},
       {},
       false,
       3,
       {{kSlave, true}},
       0,
       "Failed to reach mgr osd.master=1"},
      // The mgr holds the mark: a slave that refuses the notice or cannot
      // be found leaves it accepted.
      {"slave refuses",
       kMaster,
       0,
       MirrorOp::Mark,
       {},
       {Answer(15)},
       true,
       2,
       {{kSlave, true}},
       1,
       "Failed to inform mirror needs resync. osd_id=1 mirror_osd_id=9 mirror_node_id=77"},
      {"slave unknown",
       kMaster,
       0,
       MirrorOp::Mark,
       {},
       {NoTarget()},
       true,
       2,
       {{kSlave, true}},
       1,
       "unknown oss node. slave_osd_id=9"},
      {"slave stopped", kMaster, 0, MirrorOp::Mark, {}, {SendFailed()}, true, 2, {{kSlave, true}}, 1, ""},
      {"set again", kMaster, 3, MirrorOp::SetTrue, {}, {}, true, 2, {{kSlave, true}}, 1, ""},
      {"set accepted before", kMaster, 2, MirrorOp::SetTrue, {}, {}, true, 2, {}, 0, ""},
      {"clear from 0",
       kMaster,
       0,
       MirrorOp::SetFalse,
       {},
       {},
       true,
       0,
       {{kSlave, false}},
       0,
       "Mgr accepted state=clean for peer=9"},
      {"clear refused",
       kMaster,
       2,
       MirrorOp::SetFalse,
       {Answer(5)},
       {},
       false,
       1,
       {{kSlave, false}},
       0,
       "needresync=false"},
      // A slave keeps the unacknowledged bit, announces nothing, and the
      // notice refuses a non-master.
      {"not master",
       kOther,
       0,
       MirrorOp::Mark,
       {},
       {},
       false,
       3,
       {},
       0,
       "Osd=2 not master and wont set needresync for peer=8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_ = FakeCluster();
    cluster_.mgr_answers.assign(c.mgr.begin(), c.mgr.end());
    cluster_.slave_answers.assign(c.slave.begin(), c.slave.end());
    store_.reset();
    {
      PreallocatedByteFile f((c.osd == kMaster ? osd1_ : osd2_) + "/.resyncstat");
      ASSERT_TRUE(f.write(c.before));
    }
    Open();
    LogCapture log;
    bool got = c.op == MirrorOp::Mark ? store_->setMirrorNeedsResync(c.osd)
                                      : store_->setMirrorNeedsResync(c.osd, c.op == MirrorOp::SetTrue);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(MirrorBytes(c.osd == kMaster ? osd1_ : osd2_), Flag(c.after));
    EXPECT_EQ(cluster_.announced, c.announced);
    EXPECT_EQ(cluster_.informed.size(), c.informed);
    if (*c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

TEST_F(OsdFlagsTest, UnknownOsdIsAnsweredNotThrown) {
  Open();
  LogCapture log;
  EXPECT_FALSE(store_->setMirrorNeedsResync(5));
  EXPECT_FALSE(store_->setMirrorNeedsResync(5, true));
  EXPECT_FALSE(store_->RmMirrorNeedsResyncUnackedFlag(5));
  EXPECT_FALSE(store_->CheckAndResetMirrorNeedsResync(5));
  EXPECT_FALSE(store_->SetECNeedsResync(5, 7));
  EXPECT_EQ(store_->UpdateConnErrToMirror(5, true), 0);
  EXPECT_EQ(store_->UpdateECConnErrToMirror(5, 7, true), 0);
  EXPECT_FALSE(store_->setMirrorNeedsResyncComm(5));
  EXPECT_TRUE(cluster_.announced.empty());
  EXPECT_TRUE(log.Contains("Invalid osd=5"));
}

// A mark counts only when both bytes reached the disk and were synced; a
// write the disk takes in parts is completed, not counted half done.
TEST_F(OsdFlagsTest, FailedFlagWriteIsNoMark) {
  struct Case {
    std::string rule;
    bool marked;
    std::string bytes;  // empty: not checked (a failed sync leaves them unknown)
  } cases[] = {
      {"op=write err=EIO", false, Flag(0)},
      {"op=write err=ENOSPC", false, Flag(0)},
      {"op=fsync err=EIO", false, ""},
      {"op=write err=short bytes=1 count=1", true, Flag(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    cluster_ = FakeCluster();
    store_.reset();
    Open(uint8_t{0});
    std::ofstream(dir_ / "rules") << c.rule << " path=" << osd1_ << "/.resyncstat\n";
    FaultInject::Arm(dir_ / "rules");
    bool marked = store_->setMirrorNeedsResync(kMaster);
    FaultInject::Disarm();
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(cluster_.announced.size(), c.marked ? 1u : 0u);
    if (!c.bytes.empty()) {
      EXPECT_EQ(MirrorBytes(osd1_), c.bytes);
    }
    // The next try, on a healthy disk, marks.
    EXPECT_TRUE(store_->setMirrorNeedsResync(kMaster));
    EXPECT_EQ(MirrorBytes(osd1_), Flag(2));
  }
  // The mgr's acceptance that cannot be recorded leaves the state pending.
  cluster_ = FakeCluster();
  store_.reset();
  Open(uint8_t{0}, std::string());
  std::ofstream(dir_ / "rules") << "op=write path=" << osd1_ << "/.resyncstat err=EIO after=1\n";
  FaultInject::Arm(dir_ / "rules");
  EXPECT_FALSE(store_->setMirrorNeedsResync(kMaster, true));
  FaultInject::Disarm();
  EXPECT_EQ(MirrorBytes(osd1_), Flag(3));
  EXPECT_EQ(cluster_.announced.size(), 1u);
  EXPECT_TRUE(cluster_.informed.empty());

  cluster_.announced.clear();
  cluster_.ec[kMaster] = {{7}, true};
  std::ofstream(dir_ / "rules") << "op=write path=" << osd1_ << "/.ecresyncstat err=EIO\n";
  FaultInject::Arm(dir_ / "rules");
  EXPECT_FALSE(store_->SetECNeedsResync(kMaster, 7));
  FaultInject::Disarm();
  EXPECT_EQ(EcText(osd1_), "");
  EXPECT_TRUE(cluster_.announced.empty());
}

TEST_F(OsdFlagsTest, ConnectionErrorCounts) {
  Open();
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(store_->UpdateConnErrToMirror(kMaster, true), i);
  EXPECT_EQ(store_->UpdateConnErrToMirror(kMaster, false), 0);
  EXPECT_EQ(store_->UpdateConnErrToMirror(kMaster, true), 1);
  (void)store_->setMirrorNeedsResync(kMaster);
  EXPECT_EQ(store_->UpdateConnErrToMirror(kMaster, true), 1);
  store_->ResetMasterOsdRpcErr({kMaster, 5});
  EXPECT_EQ(store_->UpdateConnErrToMirror(kMaster, true), 1);

  EXPECT_EQ(store_->UpdateECConnErrToMirror(kMaster, 7, false), 0);
  EXPECT_TRUE(store_->GetOsdData(kMaster)->ecConnErrCounts.empty());
  EXPECT_EQ(store_->UpdateECConnErrToMirror(kMaster, 7, true), 1);
  EXPECT_EQ(store_->UpdateECConnErrToMirror(kMaster, 7, true), 2);
  EXPECT_EQ(store_->UpdateECConnErrToMirror(kMaster, 7, false), 0);
  EXPECT_EQ(store_->GetOsdData(kMaster)->ecConnErrCounts.size(), 1u);
  store_->ResetECMasterOsdRpcErr({kMaster});
  EXPECT_TRUE(store_->GetOsdData(kMaster)->ecConnErrCounts.empty());
}

TEST_F(OsdFlagsTest, EcStateText) {
  struct Case {
    std::string before;
    uint16_t peer;
    int want_before;
    int set;
    std::string after;
  } cases[] = {
      {"", 7, 0, 3, "7=3\n"},
      {"7=2\n", 12, 0, 3, "12=3\n7=2\n"},
      {"  7 = 3 \r\n", 7, 3, 2, "7=2\n"},
      {"7=1\n7=3\n", 7, 3, 0, "7=0\n"},
      {"# note\n\n9\n7=2", 7, 2, 1, "7=1\n9\n"},
      {"7=3x\n", 7, 3, 2, "7=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    store_.reset();
    Open(std::nullopt, c.before);
    std::unique_lock lk(store_->storeLock);
    EXPECT_EQ(store_->GetECNeedsResyncStateUnlocked(kMaster, c.peer), c.want_before);
    ASSERT_TRUE(store_->SetECNeedsResyncStateUnlocked(kMaster, c.peer, c.set));
    EXPECT_EQ(EcText(osd1_), c.after);
    EXPECT_EQ(store_->GetECNeedsResyncStateUnlocked(kMaster, c.peer), c.set);
  }
  // More peers than the area holds: that mark fails, nothing escapes.
  std::string big;
  for (int i = 1000; i < 1800; ++i) big += std::to_string(i) + "=0\n";
  store_.reset();
  Open(std::nullopt, big.substr(0, 4091 - (4091 % 7)));
  std::unique_lock lk(store_->storeLock);
  EXPECT_FALSE(store_->SetECNeedsResyncStateUnlocked(kMaster, 60000, 3));
}

enum class EcOp { Mark, SetTrue, SetFalse };

TEST_F(OsdFlagsTest, EcMarksAndClears) {
  struct Case {
    const char* name;
    std::string before;
    uint16_t peer;
    bool master;
    EcOp op;
    std::vector<FlagSend> mgr;
    bool want;
    std::string after;
    std::vector<std::pair<uint16_t, bool>> announced;
    std::vector<uint16_t> informed;
    std::vector<FlagSend> member;  // the member's answers to the notice
  } cases[] = {
      {"mark accepted", "", 7, true, EcOp::Mark, {}, true, "7=2\n", {{7, true}}, {7}, {}},
      {"accepted before", "7=2\n", 7, true, EcOp::Mark, {}, true, "7=2\n", {}, {}, {}},
      {"pending", "7=3\n", 7, true, EcOp::Mark, {}, false, "7=3\n", {}, {}, {}},
      {"mgr refuses", "12=0\n", 7, true, EcOp::Mark, {Answer(24)}, false, "12=0\n7=3\n", {{7, true}}, {}, {}},
      {"set again", "7=3\n", 7, true, EcOp::SetTrue, {}, true, "7=2\n", {{7, true}}, {7}, {}},
      {"clear", "7=2\n", 7, true, EcOp::SetFalse, {}, true, "7=0\n", {{7, false}}, {}, {}},
      {"clear refused", "7=2\n", 7, true, EcOp::SetFalse, {SendFailed()}, false, "7=1\n", {{7, false}}, {}, {}},
      // The mgr holds the mark: a member that cannot be told (stopped, the
      // usual reason for the mark), refuses or is local leaves it accepted.
      {"member stopped", "", 7, true, EcOp::Mark, {}, true, "7=2\n", {{7, true}}, {7}, {SendFailed()}},
      {"member refuses", "", 7, true, EcOp::SetTrue, {}, true, "7=2\n", {{7, true}}, {7}, {Answer(15)}},
      {"member's node unknown", "", 7, true, EcOp::Mark, {}, true, "7=2\n", {{7, true}}, {7}, {NoTarget()}},
      {"local peer", "", kOther, true, EcOp::Mark, {}, true, "2=2\n", {{kOther, true}}, {}, {}},
      {"not master", "", 7, false, EcOp::Mark, {}, false, "7=3\n", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_ = FakeCluster();
    cluster_.ec[kMaster] = {{7, 12, kOther}, c.master};
    cluster_.mgr_answers.assign(c.mgr.begin(), c.mgr.end());
    cluster_.slave_answers.assign(c.member.begin(), c.member.end());
    store_.reset();
    Open(std::nullopt, c.before);
    bool got = c.op == EcOp::Mark ? store_->SetECNeedsResync(kMaster, c.peer)
                                  : store_->SetECNeedsResync(kMaster, c.peer, c.op == EcOp::SetTrue);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(EcText(osd1_), c.after);
    EXPECT_EQ(cluster_.announced, c.announced);
    EXPECT_EQ(cluster_.informed, c.informed);
  }
}

// The mgr may take up to 120 s to answer an announcement: meanwhile the
// store's readers and the other flags go on, and the acceptance is applied
// only over the state it accepted (a clear that came meanwhile stays).
TEST_F(OsdFlagsTest, AnnouncementHoldsNoStoreLock) {
  struct Case {
    const char* name;
    bool ec;  // SetECNeedsResync(1, 7), else setMirrorNeedsResync(1)
    std::function<bool(OsdStore&)> meanwhile;
    bool want, want_meanwhile;
    uint8_t mirror_after;
    std::string ec_after;
    // The mgr's answers (the one to `meanwhile` first) and the slave's.
    std::deque<FlagSend> mgr = {}, slave = {};
  } cases[] = {
      {"mirror: a reader", false,
       [](OsdStore& s) {
         std::string path;
         return s.GetPath(kOther, &path) && s.LocalOsdIDs().size() == 2;
       },
       true, true, 2, ""},
      {"mirror: cleared meanwhile", false, [](OsdStore& s) { return s.setMirrorNeedsResync(kMaster, false); },
       false, true, 0, ""},
      {"mirror: marked again meanwhile", false, [](OsdStore& s) { return s.setMirrorNeedsResync(kMaster, true); },
       true, true, 2, ""},
      // The periodic check wrote the mark pending again and could not
      // announce it; the mgr accepted the first announcement, so a write to
      // the stopped slave goes on, and the pending mark is announced again
      // by the next check.
      {"mirror: marked again meanwhile, not announced, slave stopped",
       false,
       [](OsdStore& s) { return s.setMirrorNeedsResync(kMaster, true); },
       true,
       false,
       3,
       "",
       {SendFailed(), Answer(0)},
       {SendFailed()}},
      // The osd went while the mgr answered: nothing is applied to what is
      // left of it, and the mark is not reported done.
      {"mirror: osd closed meanwhile", false, [](OsdStore& s) { return s.removeOsdDir(kMaster); }, false, true, 3,
       ""},
      {"ec: a reader", true,
       [](OsdStore& s) {
         std::string path;
         return s.GetPath(kOther, &path);
       },
       true, true, 0, "7=2\n"},
      {"ec: another peer meanwhile", true, [](OsdStore& s) { return s.SetECNeedsResync(kMaster, 12); }, true,
       true, 0, "12=2\n7=2\n"},
      {"ec: cleared meanwhile", true, [](OsdStore& s) { return s.SetECNeedsResync(kMaster, 7, false); }, false,
       true, 0, "7=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_ = FakeCluster();
    cluster_.ec[kMaster] = {{7, 12}, true};
    cluster_.mgr_answers = c.mgr;
    cluster_.slave_answers = c.slave;
    store_.reset();
    Open(uint8_t{0}, std::string());
    bool meanwhile = false;
    cluster_.during_first_announce = [&] { meanwhile = c.meanwhile(*store_); };
    LogCapture log;
    const bool got = c.ec ? store_->SetECNeedsResync(kMaster, 7) : store_->setMirrorNeedsResync(kMaster);
    ASSERT_TRUE(cluster_.meanwhile.valid());
    cluster_.meanwhile.get();
    EXPECT_TRUE(cluster_.meanwhile_done) << "blocked while the mgr answered";
    EXPECT_EQ(meanwhile, c.want_meanwhile);
    EXPECT_EQ(got, c.want) << log.Text();
    if (c.ec) {
      EXPECT_EQ(EcText(osd1_), c.ec_after);
    } else {
      EXPECT_EQ(MirrorBytes(osd1_), Flag(c.mirror_after));
    }
  }
}

TEST_F(OsdFlagsTest, PeriodicMirrorCheck) {
  struct Case {
    const char* name;
    uint8_t before;
    std::optional<OsdPeerState> slave;  // the state store's record of 9
    std::optional<OsdPeerState> master;  // ... of 1 (missing: down)
    uint32_t own = 0;  // osd 1's local consistency
    std::optional<OsdPeerState> fresh;  // the mgr's answer for 9
    std::vector<FlagSend> mgr;
    uint8_t after;
    size_t announced;
    bool asked_mgr;
    bool started;
  } cases[] = {
      {"mark announced", 3, kUpClean, kUpClean, 0, {}, {}, 2, 1, false, false},
      {"mark refused", 3, kUpClean, kUpClean, 0, {}, {Answer(24)}, 3, 1, false, false},
      {"slave shown dirty", 3, kUpDirty, kUpClean, 0, {}, {}, 2, 0, false, true},
      {"accepted, resync", 2, kUpDirty, kUpClean, 0, {}, {}, 2, 0, false, true},
      {"mgr confirms", 0, kUpDirty, kUpClean, 0, kUpDirty, {}, 3, 0, true, true},
      {"mgr disagrees", 0, kUpDirty, kUpClean, 0, kUpClean, {}, 0, 0, true, false},
      {"master dirty here", 2, kUpDirty, kUpClean, 1, {}, {}, 2, 0, false, false},
      {"master down", 2, kUpDirty, std::nullopt, 0, {}, {}, 2, 0, false, false},
      // A slave missing from the store counts as dirty: the mark is
      // acknowledged, but nothing starts.
      {"slave missing", 3, std::nullopt, kUpClean, 0, {}, {}, 2, 0, false, false},
      {"slave down dirty", 2, State(2, 1), kUpClean, 0, {}, {}, 2, 0, false, false},
  };
  // A line each case must write, by case name.
  const std::map<std::string, std::string> said = {
      {"mark announced", "Set needs-resync state for mirror osd slave_osd_id=9"},
      // The mirror check says the slave is marked whatever the mark gave.
      {"mark refused", "Set needs-resync state for mirror osd slave_osd_id=9"},
      {"slave shown dirty", "Removed mirror needs resync unacked flag. osd_id=1"},
      {"accepted, resync", "Resync stat indication found for osd master_osd_id=1"},
      {"mgr confirms",
       "States in memory and mirror-need-resync are different. Fetch osd states again master_osd_id=1"},
      {"mgr disagrees", "Osd slave_osd_id=9 mirror_osd_state=up/clean"},
      {"master dirty here", "Osd state isn't good. Won't check mirror osd state master_osd_id=1"},
      {"master down", "Osd=1 is down/clean and won't check mirror osd state"},
      {"slave missing", "Mirror osd state invalid for osd ID slave_osd_id=9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_ = FakeCluster();
    if (c.slave) cluster_.states[kSlave] = *c.slave;
    if (c.master) cluster_.states[kMaster] = *c.master;
    if (c.fresh) cluster_.mgr_states[kSlave] = *c.fresh;
    cluster_.mgr_answers.assign(c.mgr.begin(), c.mgr.end());
    store_.reset();
    Open(c.before);
    store_->GetOsdData(kMaster)->consistencyState = c.own;
    LogCapture log;
    store_->checkMirrorNeedsResync();
    EXPECT_EQ(MirrorBytes(osd1_), Flag(c.after));
    EXPECT_EQ(cluster_.announced.size(), c.announced);
    EXPECT_EQ(!cluster_.mgr_asked.empty(), c.asked_mgr);
    EXPECT_EQ(!cluster_.started.empty(), c.started);
    if (c.started) {
      EXPECT_TRUE(log.Contains("Failed to start mirror resync job master_osd_id=1, err=")) << log.Text();
    }
    if (auto line = said.find(c.name); line != said.end()) {
      EXPECT_TRUE(log.Contains(line->second)) << log.Text();
    }
    // Both osds were locked and let go.
    EXPECT_EQ(cluster_.unlocks, 2);
  }
}

TEST_F(OsdFlagsTest, PeriodicMirrorCheckResetsNonMastersAndSkipsWhatItCannotLock) {
  {
    PreallocatedByteFile f(osd2_ + "/.resyncstat");
    ASSERT_TRUE(f.write(3));
  }
  cluster_.states[kSlave] = kUpDirty;
  cluster_.states[kMaster] = kUpClean;
  cluster_.locked_elsewhere = {kMaster};
  Open(uint8_t{3});
  store_->checkMirrorNeedsResync();
  EXPECT_EQ(MirrorBytes(osd1_), Flag(3));
  EXPECT_EQ(MirrorBytes(osd2_), Flag(0));
  EXPECT_TRUE(cluster_.announced.empty());
  EXPECT_TRUE(cluster_.started.empty());

  // An unmapped slave stops the master's check before anything changes.
  cluster_.locked_elsewhere.clear();
  cluster_.unmapped = {kSlave};
  store_->checkMirrorNeedsResync();
  EXPECT_EQ(MirrorBytes(osd1_), Flag(3));
}

TEST_F(OsdFlagsTest, PeriodicEcCheck) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<OsdPeerState> peer7;
    std::optional<OsdPeerState> fresh7;
    std::vector<FlagSend> mgr;
    std::string after;
    size_t announced;
    bool started;
  } cases[] = {
      {"mark announced", "7=3\n", kUpClean, {}, {}, "7=2\n", 1, false},
      {"mark refused", "7=3\n", kUpClean, {}, {Answer(24)}, "7=3\n", 1, false},
      {"peer shown dirty", "7=3\n", kUpDirty, {}, {}, "7=2\n", 0, true},
      {"mgr confirms", "", kUpDirty, kUpDirty, {}, "7=3\n", 0, true},
      {"mgr disagrees", "", kUpDirty, kUpClean, {}, "", 0, false},
      {"peer missing", "7=3\n", std::nullopt, {}, {}, "7=2\n", 0, false},
  };
  // A line each case must write, by case name; the master has no record in
  // the cluster view, which an EC master does not consult.
  const std::map<std::string, std::string> said = {
      {"mark announced", "Set needs-resync state for slave_osd=7"},
      {"mark refused", "Need resync master_osd=1 slave_osd=7"},
      {"peer shown dirty", "Started resync job master_osd=1 slave_osd=7"},
      {"mgr confirms", "Fetch osd states again master_osd=1 slave_osd=7"},
      {"mgr disagrees", "slave_osd=7 slave_osd_state=up/clean"},
      {"peer missing", "EC osd state invalid for slave_osd=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_ = FakeCluster();
    cluster_.ec[kMaster] = {{7}, true};
    cluster_.ec[kOther] = {{kMaster, 7}, false};
    if (c.peer7) cluster_.states[7] = *c.peer7;
    if (c.fresh7) cluster_.mgr_states[7] = *c.fresh7;
    cluster_.mgr_answers.assign(c.mgr.begin(), c.mgr.end());
    store_.reset();
    {
      PreallocatedTextFile f(osd2_ + "/.ecresyncstat");
      ASSERT_TRUE(f.write("1=2\n7=3\n"));
    }
    Open(std::nullopt, c.before);
    LogCapture log;
    store_->CheckECNeedsResync();
    EXPECT_EQ(EcText(osd1_), c.after);
    EXPECT_EQ(cluster_.announced.size(), c.announced);
    EXPECT_EQ(!cluster_.started.empty(), c.started);
    if (c.started) {
      EXPECT_EQ(cluster_.started[0], std::make_pair(kMaster, uint16_t{7}));
    }
    if (auto line = said.find(c.name); line != said.end()) {
      EXPECT_TRUE(log.Contains(line->second)) << log.Text();
    }
    // A mark the mgr refused ends the peer's step, unlike the mirror check.
    if (!c.mgr.empty()) {
      EXPECT_FALSE(log.Contains("Set needs-resync state for slave_osd=7")) << log.Text();
    }
    // A member's marks are reset locally, never announced.
    EXPECT_EQ(EcText(osd2_), "1=0\n7=0\n");
  }
}

}  // namespace
