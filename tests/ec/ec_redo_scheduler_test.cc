// The redo scheduling of prepared EC writes over a real work queue without
// workers: which osds may queue a redo, the one-work-per-chunk guard of the
// in-flight set, the full-queue refusal, and a call with no scheduler.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/multi_work_queue.h"
#include "common/process_registry.h"
#include "common/work.h"
#include "ec/ec_io_helper.h"
#include "ec/ec_redo_scheduler.h"

namespace {

constexpr uint16_t kMaster = 7;
constexpr uint16_t kMember = 8;
constexpr uint16_t kRemote = 9;
constexpr uint16_t kDown = 10;  // a master that is not up and clean

class NoteWork : public Work {
 public:
  void Process(char*, uint32_t, char*, uint32_t) override {}
};

struct Harness {
  std::shared_ptr<MultiWorkQueue> queue = std::make_shared<MultiWorkQueue>(kMaster, 1000);
  std::vector<std::string> made;  // "osd:eid:dir" per work made
  bool can_make = true;

  ECRedoScheduler::Env Env(uint64_t max_queued = ECRedoScheduler::kMaxQueued) {
    ECRedoScheduler::Env e;
    e.is_local = [](uint16_t osd) { return osd != kRemote; };
    e.ec_state = [](uint16_t osd) { return osd == kMember ? ECState_Member : ECState_Master; };
    e.up_clean = [](uint16_t osd) { return osd != kDown; };
    e.queue_of = [this](uint16_t) { return queue; };
    e.make_work = [this](uint16_t osd, const std::string& eid, const std::string& dir) -> Work* {
      if (!can_make) return nullptr;
      made.push_back(std::to_string(osd) + ":" + eid + ":" + dir);
      return new NoteWork();
    };
    e.max_queued = max_queued;
    return e;
  }
};

TEST(ECRedoScheduler, WhoMayQueueARedo) {
  struct Case {
    const char* name;
    uint16_t osd;
    bool require_up_clean;
    ZarnErr want;
  };
  const Case cases[] = {
      {"master up and clean", kMaster, true, ZarnErr_OK},
      {"osd that is not local", kRemote, true, ZarnErr_InternalError},
      {"member, not the master", kMember, true, ZarnErr_InternalError},
      {"master not up and clean", kDown, true, ZarnErr_InternalError},
      {"master not up and clean, state not required", kDown, false, ZarnErr_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ECRedoScheduler s(h.Env());
    const std::string eid = std::string("W") + std::to_string(c.osd) + (c.require_up_clean ? "r" : "n");
    EXPECT_EQ(s.Schedule(c.osd, eid, "0/1", c.require_up_clean), c.want);
    const bool queued = c.want == ZarnErr_OK;
    EXPECT_EQ(h.queue->NrPending(), queued ? 1u : 0u);
    ASSERT_EQ(h.made.size(), queued ? 1u : 0u);
    if (queued) {
      EXPECT_EQ(h.made[0], std::to_string(c.osd) + ":" + eid + ":0/1");
    }
    // A refused call leaves the chunk free for a later one.
    EXPECT_EQ(ECIOHelper::InsertInflight(c.osd, eid), !queued);
    ECIOHelper::RemoveInflight(c.osd, eid);
  }
}

TEST(ECRedoScheduler, OneWorkPerChunkUntilItEnds) {
  Harness h;
  ECRedoScheduler s(h.Env());
  EXPECT_EQ(s.Schedule(kMaster, "D1", "0/1", true), ZarnErr_OK);
  EXPECT_EQ(s.Schedule(kMaster, "D1", "0/1", true), ZarnErr_OK);
  EXPECT_EQ(h.queue->NrPending(), 1u);
  // Another chunk, and the same chunk name on another osd, are separate.
  EXPECT_EQ(s.Schedule(kMaster, "D2", "0/1", true), ZarnErr_OK);
  EXPECT_EQ(s.Schedule(kDown, "D1", "0/1", false), ZarnErr_OK);
  EXPECT_EQ(h.queue->NrPending(), 3u);
  // The work's end takes the chunk out of the set: the next call queues.
  ECIOHelper::RemoveInflight(kMaster, "D1");
  EXPECT_EQ(s.Schedule(kMaster, "D1", "0/1", true), ZarnErr_OK);
  EXPECT_EQ(h.queue->NrPending(), 4u);
  for (const char* eid : {"D1", "D2"}) ECIOHelper::RemoveInflight(kMaster, eid);
  ECIOHelper::RemoveInflight(kDown, "D1");
}

TEST(ECRedoScheduler, FullQueueRefusesBeforeTheInflightTest) {
  Harness h;
  ECRedoScheduler s(h.Env(2));
  EXPECT_EQ(s.Schedule(kMaster, "F1", "0/1", true), ZarnErr_OK);
  EXPECT_EQ(s.Schedule(kMaster, "F2", "0/1", true), ZarnErr_OK);
  EXPECT_EQ(s.Schedule(kMaster, "F3", "0/1", true), ZarnErr_TryAgain);
  // Even a chunk already in flight is told to try again.
  EXPECT_EQ(s.Schedule(kMaster, "F1", "0/1", true), ZarnErr_TryAgain);
  EXPECT_EQ(h.queue->NrPending(), 2u);
  EXPECT_TRUE(ECIOHelper::InsertInflight(kMaster, "F3"));
  for (const char* eid : {"F1", "F2", "F3"}) ECIOHelper::RemoveInflight(kMaster, eid);
}

TEST(ECRedoScheduler, NothingToRunTheRedo) {
  // No work can be made: refused, and the chunk is not left in flight.
  Harness h;
  h.can_make = false;
  ECRedoScheduler s(h.Env());
  EXPECT_EQ(s.Schedule(kMaster, "N1", "0/1", true), ZarnErr_InternalError);
  EXPECT_TRUE(ECIOHelper::InsertInflight(kMaster, "N1"));
  ECIOHelper::RemoveInflight(kMaster, "N1");
  // No queue for the osd.
  Harness q;
  ECRedoScheduler::Env e = q.Env();
  e.queue_of = [](uint16_t) { return std::shared_ptr<MultiWorkQueue>(); };
  ECRedoScheduler none(std::move(e));
  EXPECT_EQ(none.Schedule(kMaster, "N2", "0/1", true), ZarnErr_InternalError);
  EXPECT_TRUE(q.made.empty());
  // The static entry point goes through the lent scheduler only.
  ASSERT_EQ(ECRedoScheduler::Current(), nullptr);
  EXPECT_EQ(ECIOHelper::RedoPrepareDataAsync(kMaster, "N3", "0/1", true), ZarnErr_InternalError);
  Harness i;
  ECRedoScheduler installed(i.Env());
  std::atomic<ECRedoScheduler*>& slot = ProcessRegistry::Get().ec_redo_scheduler;
  slot = &installed;
  EXPECT_EQ(ECIOHelper::RedoPrepareDataAsync(kMaster, "N3", "0/1", true), ZarnErr_OK);
  EXPECT_EQ(i.queue->NrPending(), 1u);
  ECRedoScheduler other(i.Env());
  ProcessRegistry::Withdraw(slot, &other);  // not the lent one: no effect
  EXPECT_EQ(ECRedoScheduler::Current(), &installed);
  ProcessRegistry::Withdraw(slot, &installed);
  EXPECT_EQ(ECRedoScheduler::Current(), nullptr);
  ECIOHelper::RemoveInflight(kMaster, "N3");
}

}  // namespace
