#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "cluster/sync/block_links.h"
#include "cluster/sync/client_session_sync.h"
#include "cluster/sync/oss_state_sync.h"
#include "fake_mgr_requester.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_dir.h"

namespace {

TEST(BlockLinks, FlagAndBarrierRules) {
  int barriers = 0;
  BlockLinks links([&] { ++barriers; });
  EXPECT_FALSE(links.IsBlocked(5));
  links.OperateBlockID(0, 0, 5);
  EXPECT_EQ(barriers, 1);
  links.OperateBlockID(0, 0, 5);  // already blocked: one copy, no barrier
  links.OperateBlockID(0, 1, 6);
  EXPECT_EQ(barriers, 1);
  EXPECT_EQ(links.Size(0), 1u);
  EXPECT_TRUE(links.IsBlocked(5));
  EXPECT_TRUE(links.IsBlocked(6));
  EXPECT_FALSE(links.IsBlocked(0));
  links.OperateBlockID(1, 0, 99);  // not blocked: nothing
  EXPECT_EQ(barriers, 1);
  links.OperateBlockID(1, 0, 5);  // set 0 empty, set 1 not: barrier, flag stays
  EXPECT_EQ(barriers, 2);
  EXPECT_TRUE(links.AnyBlocked());
  links.OperateBlockID(1, 1, 6);
  EXPECT_EQ(barriers, 3);
  EXPECT_FALSE(links.AnyBlocked());
  links.OperateBlockID(0, 2, 7);  // another kind changes nothing
  EXPECT_FALSE(links.AnyBlocked());
}

TEST(BlockLinks, HandlerRefusesOtherOperations) {
  BlockLinks links;
  EXPECT_EQ(BlockIOOpMsgEx::Apply(links, BlockIOOpMsg(2, 0, 5)), ZarnErr_InvalidArgument);
  EXPECT_EQ(BlockIOOpMsgEx::Apply(links, BlockIOOpMsg(0, 0, 5)), ZarnErr_OK);
  EXPECT_TRUE(links.IsBlocked(5));
}

TEST(BlockLinks, ConcurrentInitiatorsDoNotWaitOnEachOther) {
  // The first add's barrier waits until the other thread's add is in the
  // set: with the change and the barrier under one lock this would hang.
  BlockLinks* self = nullptr;
  BlockLinks links([&] {
    while (self->Size(0) < 2) std::this_thread::yield();
  });
  self = &links;
  std::thread a([&] { links.OperateBlockID(0, 0, 1); });
  std::thread b([&] { links.OperateBlockID(0, 0, 2); });
  a.join();
  b.join();
  EXPECT_TRUE(links.IsBlocked(1));
  EXPECT_TRUE(links.IsBlocked(2));
}

TEST(BlockLinks, StartupDownload) {
  FakeMgrRequester mgr;
  std::list<uint32_t> k0, k1;
  int32_t result = 0;
  mgr.On<BlockIOOpRespMsg>([&](const NetMessage& r) {
    EXPECT_EQ(static_cast<const BlockIOOpMsg&>(r).op, BlockIOOpMsg::kOpList);
    auto a = std::make_unique<BlockIOOpRespMsg>(result);
    a->kind0.own = k0;
    a->kind1.own = k1;
    return a;
  });
  BlockLinks links;
  EXPECT_TRUE(DownLoadBlockLinkIDs(mgr, links));
  EXPECT_FALSE(links.AnyBlocked());
  k1 = {9};
  EXPECT_TRUE(DownLoadBlockLinkIDs(mgr, links));
  EXPECT_TRUE(links.IsBlocked(9));
  result = 1;
  EXPECT_FALSE(DownLoadBlockLinkIDs(mgr, links));
  mgr.present = false;
  EXPECT_FALSE(DownLoadBlockLinkIDs(mgr, links));
}

struct SessionsFixture {
  TestDir dir;
  SessionEnv env;
  SessionStore store{env};
  int OpenFd(const std::string& name) { return open((dir / name).c_str(), O_CREAT | O_RDWR, 0644); }
  // A session with one file holding the descriptors (w, r).
  void AddSession(uint32_t id, int w, int r) {
    Session* s = store.RefSession(id, true);
    auto* f = new SessionLocalFile(env, "fh" + std::to_string(id), 1, "c", 0, 0);
    f->write_fd = w;
    f->read_fd = r;
    SessionLocalFile* held = s->files.AddAndRefFile(f);
    s->files.UnrefFile(held, false);
    store.UnrefSession(s);
  }
};

bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(ClientSessionSync, UnsortedListRemovesOnlyTheMissingClient) {
  LogCapture log(LogCtx);
  Logger::logger_->SetAllLogLevels(LogCtx);
  SessionsFixture f;
  int fd5 = f.OpenFd("5"), fd7 = f.OpenFd("7"), fd9 = f.OpenFd("9"), fd7r = f.OpenFd("7r");
  f.AddSession(5, fd5, -1);
  f.AddSession(7, fd7, fd7r);
  f.AddSession(9, fd9, fd9);
  EXPECT_EQ(ClientSessionSync::syncClientSessions(f.store, {9, 5}), 1u);
  std::vector<uint32_t> ids;
  f.store.GetAllSessionID(&ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{5, 9}));
  EXPECT_FALSE(FdOpen(fd7));
  EXPECT_FALSE(FdOpen(fd7r));
  EXPECT_TRUE(FdOpen(fd5));
  EXPECT_TRUE(log.Contains("Removing 1 client sessions"));
  EXPECT_TRUE(log.Contains("Closed fd=" + std::to_string(fd7) + " err=0 fh=fh7"));
  // Equal descriptors close once; an empty client task removes nothing.
  ClientSessionSync::DownloadAndSyncClients(f.store, [] { return std::vector<uint32_t>{}; });
  EXPECT_EQ(f.store.GetSize(), 2u);
  EXPECT_EQ(ClientSessionSync::syncClientSessions(f.store, {5}), 1u);
  EXPECT_FALSE(FdOpen(fd9));
  EXPECT_EQ(log.Text().find("Closed fd=" + std::to_string(fd9), log.Text().find("fh=fh9") + 1),
            std::string::npos);
  close(fd5);
}

TEST(ClientSessionSync, ReferencedSessionStaysUntilReleased) {
  LogCapture log(LogWarn);
  SessionsFixture f;
  int fd7 = f.OpenFd("7");
  f.AddSession(5, -1, -1);
  f.AddSession(7, fd7, -1);
  Session* held = f.store.RefSession(7, false);
  EXPECT_EQ(ClientSessionSync::syncClientSessions(f.store, {5}), 0u);
  EXPECT_TRUE(log.Contains("Removing 0 client sessions. 1 client sessions can't be removed"));
  EXPECT_TRUE(FdOpen(fd7));
  f.store.UnrefSession(held);
  EXPECT_EQ(ClientSessionSync::syncClientSessions(f.store, {5}), 1u);
  EXPECT_FALSE(FdOpen(fd7));
}

TEST(OssStateSync, ExchangeInterval) {
  EXPECT_EQ(OssStateSync::ExchangeIntervalMs(0, 30), 2000u);
  EXPECT_EQ(OssStateSync::ExchangeIntervalMs(5, 30), 5000u);
}

using std::chrono::milliseconds;

struct Tasks : OssStateSyncTasks {
  bool refresh = false, ec_switch = false;
  int exchanges = 0, downs = 0;
  bool TakeRefreshFlag() override { return std::exchange(refresh, false); }
  bool AnyECSwitchInProgress() override { return ec_switch; }
  void RunExchange(int64_t*) override { ++exchanges; }
  void StopServerSendDownOsd() override { ++downs; }
};

TEST(OssStateSync, CycleDecision) {
  Tasks t;
  ManualClock clock(milliseconds(1000));
  OssStateSync s(&t, OssStateSyncSettings{}, clock);
  int64_t fetch = 0, last = 0;
  s.RunCycle(&fetch, &last);
  EXPECT_EQ(t.exchanges, 0);
  t.refresh = true;
  s.RunCycle(&fetch, &last);
  EXPECT_EQ(t.exchanges, 1);
  EXPECT_EQ(last, 1000);
  clock.Advance(milliseconds(1999));  // 2999
  s.RunCycle(&fetch, &last);
  EXPECT_EQ(t.exchanges, 1);
  t.ec_switch = true;
  s.RunCycle(&fetch, &last);
  EXPECT_EQ(t.exchanges, 2);
  t.ec_switch = false;
  clock.Advance(milliseconds(2000));
  s.RunCycle(&fetch, &last);
  EXPECT_EQ(t.exchanges, 3);
}

TEST(OssStateSync, StopSendsDownOnlyWhenConfigured) {
  for (bool down : {false, true}) {
    Tasks t;
    OssStateSyncSettings st;
    st.enable_down_when_stop = [down] { return down; };
    OssStateSync s(&t, st);
    s.Start();
    s.TerminateSelf();
    s.Join();
    EXPECT_EQ(t.downs, down ? 1 : 0);
  }
}

TEST(OssStateSync, TheThreadRunsACycleEveryThirdOfTheLoopSleep) {
  Tasks t;
  t.refresh = true;
  ManualClock clock;
  OssStateSync s(&t, OssStateSyncSettings{}, clock);  // 3 s loop sleep
  s.Start();
  ASSERT_TRUE(clock.WaitForWaiterUntil(clock.Now() + milliseconds(1000)));
  clock.Advance(milliseconds(999));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(t.exchanges, 0);
  clock.Advance(milliseconds(1));
  // Sleeping again means the cycle ran; the clock's lock orders the counts.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(t.exchanges, 1);
  s.TerminateSelf();
  s.Join();
  EXPECT_EQ(t.exchanges, 1);
}

struct Steps : OsdStateExchangeSteps {
  bool mgr = true, fetch_ok = true, publish_ok = false;
  int fetches = 0, pends = 0;
  bool HasMasterMgr() override { return mgr; }
  bool Fetch() override {
    ++fetches;
    return fetch_ok;
  }
  bool ApplyAndPublish() override { return publish_ok; }
  void MarkAllPend() override { ++pends; }
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(OsdStateExchange, RefusedPublicationTriesTenTimesAndWarnsOnce) {
  LogCapture log(LogWarn);
  Steps st;
  ManualClock clock(milliseconds(100));
  OsdStateExchange x(
      &st, [] { return 15u; }, clock);
  int64_t last_fetch = 0;
  x.updateOsdStatesAndMirrorGroups(&last_fetch);
  x.updateOsdStatesAndMirrorGroups(&last_fetch);
  EXPECT_EQ(st.fetches, 20);
  EXPECT_EQ(last_fetch, 100);
  EXPECT_EQ(Count(log.Text(), "Failed to push local osd states to mgr"), 1u);
  st.publish_ok = true;
  x.updateOsdStatesAndMirrorGroups(&last_fetch);
  EXPECT_EQ(st.fetches, 21);
}

TEST(OsdStateExchange, UnreachableMgrFallsToPendAfterTimeout) {
  LogCapture log(LogWarn);
  Steps st;
  st.fetch_ok = false;
  ManualClock clock(milliseconds(14000));
  OsdStateExchange x(
      &st, [] { return 15u; }, clock);
  int64_t last_fetch = 0;
  x.updateOsdStatesAndMirrorGroups(&last_fetch);
  EXPECT_EQ(st.pends, 0);
  clock.Advance(milliseconds(2000));  // 16000
  x.updateOsdStatesAndMirrorGroups(&last_fetch);
  EXPECT_EQ(st.pends, 1);
  EXPECT_EQ(st.fetches, 2);  // a failed download ends the attempts
  EXPECT_EQ(Count(log.Text(), "Failed to fetch osd states retry=15000ms"), 1u);
  st.mgr = false;
  x.updateOsdStatesAndMirrorGroups(&last_fetch);
  EXPECT_TRUE(log.Contains("Failed to reference master mgr"));
  EXPECT_EQ(st.fetches, 2);
}

}  // namespace
