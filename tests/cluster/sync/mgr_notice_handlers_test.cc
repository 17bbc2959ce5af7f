// The mgr's notices and its master-switch block request through the live
// environment: a real coresync thread object (not started), a real osd
// store over a scratch directory and a real master-switch job. The mgr is
// 127.0.0.1; 127.0.0.2 is a peer that is no mgr.
#include "cluster/sync/mgr_notice_handlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cluster/sync/core_sync.h"
#include "handler_harness.h"
#include "net/message/ack_msg.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "nic/nic_msgs.h"
#include "nodes/switch_oss_master_job.h"
#include "support/log_capture.h"
#include "support/scratch_osd_store.h"

namespace {

struct NoTasks : CoreSyncTasks {
  bool RunTask(SyncTask) override { return false; }
};

struct MgrNotices : ::testing::Test, HandlerHarness {
  MgrNotices() {
    RegisterMgrNoticeHandlers(factory);
    (void)core->TakeFlags();
    env = MakeLiveMgrNoticeEnv(
        &gate, [this] { return core.get(); }, &job, &osds.store());
    ProcessRegistry::Get().mgr_notices.store(env);
  }
  ~MgrNotices() override { ProcessRegistry::Get().mgr_notices.withdraw(env.get()); }

  // The block request for `osd` from `from`; the code it answered, or -1
  // for no answer.
  int Block(uint16_t osd, const char* from, bool ec = false, bool manual = false) {
    SetOsdBlockMsg msg;
    msg.header.aux16 = osd;
    msg.header.featureFlags = static_cast<uint16_t>((ec ? 0x1 : 0) | (manual ? 0x2 : 0));
    const size_t before = sink.sent.size();
    Deliver(msg, from);
    if (sink.sent.size() == before) return -1;
    std::unique_ptr<NetMessage> answer = Sent(before);
    auto* resp = dynamic_cast<SetOsdBlockRespMsg*>(answer.get());
    return resp != nullptr ? resp->value : -2;
  }

  IoBlockState State(uint16_t osd) {
    std::lock_guard<std::mutex> lk(job->mutex());
    return job->PeekBlockStateLocked(osd);
  }

  NoTasks tasks;
  std::unique_ptr<CoreSync> core = std::make_unique<CoreSync>(&tasks, CoreSyncSettings{});
  ScratchOsdStore osds{1, {1}};
  std::unique_ptr<SwitchOssMasterJob> job =
      std::make_unique<SwitchOssMasterJob>(std::list<uint16_t>{1}, NODETYPE_Oss);
  std::shared_ptr<MgrNoticeEnv> env;
};

template <class Msg>
void Notice(MgrNotices& t, const char* from) {
  Msg msg;
  msg.SetAckId("n1");
  t.Deliver(msg, from);
}

TEST_F(MgrNotices, EachNoticeFromTheMgrRaisesItsFlagAndIsAcknowledgedOthersAreRefused) {
  struct Row {
    const char* name;
    std::function<void(MgrNotices&, const char* from)> send;
    std::function<bool(CoreSync&)> raised;
    // The NIC order's record has no ack id on the wire, so nothing
    // acknowledges it.
    bool acked = true;
  };
  auto nics = [](int32_t type) {
    return [type](MgrNotices& t, const char* from) {
      RefreshNicsStatesMsg msg;
      msg.node_type = type;
      msg.SetAckId("n1");
      t.Deliver(msg, from);
    };
  };
  const Row rows[] = {
      {"osd states", &Notice<RefreshOsdStatesMsg>, [](CoreSync& c) { return c.refresh_osd_states_.load() != 0; }},
      {"capacities", &Notice<PublishCapacitiesMsg>,
       [](CoreSync& c) { return c.publish_capacities_.load() != 0; }},
      {"pools", &Notice<RefreshPoolMsg>, [](CoreSync& c) { return c.refresh_pools_.load() != 0; }},
      {"mgr nics", nics(NODETYPE_Mgr), [](CoreSync& c) { return c.refresh_mgr_nics_.load(); }, false},
      {"mds nics", nics(NODETYPE_Mds), [](CoreSync& c) { return c.refresh_mds_nodes_.load(); }, false},
      {"oss nics", nics(NODETYPE_Oss), [](CoreSync& c) { return c.refresh_oss_nodes_.load(); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sink.sent.clear();
    r.send(*this, "127.0.0.2");
    EXPECT_FALSE(r.raised(*core)) << "a peer that is no mgr";
    EXPECT_TRUE(sink.sent.empty());
    r.send(*this, "127.0.0.1");
    EXPECT_TRUE(r.raised(*core));
    (void)core->TakeFlags();
    if (!r.acked) continue;
    ASSERT_EQ(sink.sent.size(), 1u);
    auto ack = Sent(0);
    ASSERT_EQ(ack->opcode(), AckMsg::kOpcode);
    EXPECT_EQ(static_cast<AckMsg*>(ack.get())->Text(), "n1");
  }
}

TEST_F(MgrNotices, ANoticeBeforeTheCoresyncThreadExistsIsAcknowledgedAndChangesNothing) {
  core.reset();
  RefreshPoolMsg msg;
  msg.SetAckId("n2");
  Deliver(msg, "127.0.0.1");
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(Sent(0)->opcode(), AckMsg::kOpcode);
}

TEST_F(MgrNotices, ABlockRequestMarksTheOsdAndAnswersByTheJobsState) {
  EXPECT_EQ(Block(1, "127.0.0.2"), -1) << "a peer that is no mgr gets no answer";
  EXPECT_FALSE(osds.store().IsMirrorSwitchInProgress(1));

  EXPECT_EQ(Block(1, "127.0.0.1"), ZarnErr_TryAgain);
  EXPECT_TRUE(osds.store().IsMirrorSwitchInProgress(1));
  EXPECT_EQ(State(1), IoBlockState::Requested);
  // Still draining: asked again, the same wait.
  EXPECT_EQ(Block(1, "127.0.0.1"), ZarnErr_TryAgain);
  {
    std::lock_guard<std::mutex> lk(job->mutex());
    job->SetBlockStateLocked(1, IoBlockState::Blocked);
  }
  EXPECT_EQ(Block(1, "127.0.0.1"), ZarnErr_OK);
  EXPECT_EQ(Block(1, "127.0.0.1", false, true), ZarnErr_TryAgain) << "blocked by the other kind of request";
  // The erasure-coded mark is apart from the mirror one.
  EXPECT_FALSE(osds.store().IsECSwitchInProgress(1));
}

// Two block requests for one osd at once: the first is held inside its
// write of the switch mark (before or after the store took it) while the
// second runs whole. Only the first starts a block; the second waits.
TEST_F(MgrNotices, OfTwoBlockRequestsAtOnceOnlyTheFirstStartsABlock) {
  struct Row {
    const char* name;
    IoBlockState start;  // an earlier block done and its mark lifted: Blocked
    bool hold_after_mark;
    const char* second;  // the second request's answer line
  };
  const Row rows[] = {
      {"the second before the mark", IoBlockState::Idle, false, "SetOsdBlock return err=TryAgain at=48"},
      {"the second before the mark, an earlier block done", IoBlockState::Blocked, false,
       "SetOsdBlock return err=TryAgain at=48"},
      {"the second after the mark, an earlier block done", IoBlockState::Blocked, true,
       "SetOsdBlock return err=TryAgain at=29"},
  };
  auto real = env->mark_switching;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    osds.store().SetSwitchInProgress(1, false);
    {
      std::lock_guard<std::mutex> lk(job->mutex());
      job->SetBlockStateLocked(1, r.start);
    }
    sink.sent.clear();
    LogCapture log(LogInfo);
    std::promise<void> inside;
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    int marks = 0;
    env->mark_switching = [&](uint16_t osd, bool ec) {
      if (marks++ != 0) return real(osd, ec);
      bool done = false;
      if (r.hold_after_mark) done = real(osd, ec);
      inside.set_value();
      going.wait();
      return r.hold_after_mark ? done : real(osd, ec);
    };
    std::thread first([&] { Block(1, "127.0.0.1"); });
    inside.get_future().wait();
    EXPECT_EQ(Block(1, "127.0.0.1"), ZarnErr_TryAgain);
    EXPECT_TRUE(log.Contains(r.second)) << log.Text();
    EXPECT_EQ(State(1), r.start) << "the second request left the block as it was";
    go.set_value();
    first.join();
    EXPECT_EQ(marks, 1);
    ASSERT_EQ(sink.sent.size(), 2u);
    std::unique_ptr<NetMessage> sent = Sent(1);
    auto* answer = dynamic_cast<SetOsdBlockRespMsg*>(sent.get());
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->value, ZarnErr_TryAgain);
    EXPECT_TRUE(log.Contains("SetOsdBlock return err=TryAgain at=43")) << log.Text();
    EXPECT_EQ(State(1), IoBlockState::Requested);
    EXPECT_TRUE(osds.store().IsMirrorSwitchInProgress(1));
  }
  env->mark_switching = real;
}

TEST_F(MgrNotices, ABlockRequestWithoutOsdJobOrEnvironmentFails) {
  EXPECT_EQ(Block(9, "127.0.0.1"), ZarnErr_RpcSendFailed) << "an osd the store does not hold";
  EXPECT_EQ(State(9), IoBlockState::Idle) << "and no entry for it in the job";
  job.reset();
  EXPECT_EQ(Block(1, "127.0.0.1"), ZarnErr_RpcSendFailed);
  ProcessRegistry::Get().mgr_notices.withdraw(env.get());
  EXPECT_EQ(Block(1, "127.0.0.1"), -1);
}

}  // namespace
