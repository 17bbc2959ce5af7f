// The osd store's timer jobs over a real store on a timer queue that runs on
// a manual clock: the capacity figures appear after the first second, and
// each run takes the full ratios the configuration holds then.
#include "cluster/sync/osd_store_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/config/config_fixture.h"
#include "common/timer_queue.h"
#include "storage/osd/fs_detector.h"
#include "support/manual_clock.h"
#include "support/scratch_osd_store.h"

namespace {

using std::chrono::milliseconds;

// Moves the clock on in steps of `step` until `done` holds (or a real-time
// bound passes, which fails the caller's assertion).
template <class Done>
bool AdvanceUntil(ManualClock& clock, milliseconds step, Done done) {
  for (int i = 0; i < 3000 && !done(); i++) {
    clock.Advance(step);
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

TEST(OsdStoreJobs, CapacityRunsReadTheFullRatiosAtEachRun) {
  ScratchOsdStore osds(1, {1});
  ConfigFixture f;
  std::unique_ptr<Config> c = f.Make({});
  ManualClock clock;
  TimerQueue timer(2, 3, milliseconds(10000), clock);
  TimerQueue detector_queue(2, 2, milliseconds(10000), clock);
  OsdStore& store = osds.store();
  EXPECT_TRUE(store.OsdInfoList().empty());

  std::unique_ptr<FileSystemDetector> detector = StartOsdStoreJobs(store, *c, timer, &detector_queue, 0);
  EXPECT_NE(detector, nullptr);
  ASSERT_TRUE(AdvanceUntil(clock, milliseconds(500), [&] { return store.OsdInfoList().size() == 1; }));
  EXPECT_EQ(store.OsdInfoList().front().osdID, 1);
  EXPECT_FALSE(store.CheckOsdFull(1, false));

  // Any used byte is over a ratio this small.
  ASSERT_EQ(c->space_full_ratio.SetStr("0.001", nullptr), ZarnErr_OK);
  EXPECT_TRUE(AdvanceUntil(clock, milliseconds(1000), [&] { return store.CheckOsdFull(1, false); }));

  timer.TerminateSelf();
  timer.Join();
  detector_queue.TerminateSelf();
  detector_queue.Join();
  // Without a detector queue no detector is made.
  TimerQueue other(1, 1, milliseconds(10000), clock);
  EXPECT_EQ(StartOsdStoreJobs(store, *c, other, nullptr, 0), nullptr);
  other.TerminateSelf();
  other.Join();
}

}  // namespace
