// The caller's wait on a worker barrier, driven by hand: markers are plain
// references to the state that count and let go when the case says so.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/block_barrier.h"

void PrintTo(BarrierEnd e, std::ostream* os) {
  *os << (e == BarrierEnd::kComplete ? "complete" : e == BarrierEnd::kStopped ? "stopped" : "markers gone");
}

namespace {

// What happens to the posted markers, and when.
enum class Marker {
  kRanBeforeWait,  // counted and dropped before the caller waits
  kRunsAtWayOutCheck,  // counts and drops while the caller checks its ways out
  kGoneAtWayOutCheck,  // dropped unrun while the caller checks its ways out
  kStaysPending,  // never runs and stays referenced
};

struct Case {
  const char* what;
  std::vector<Marker> markers;
  bool stop;  // the stop flag is set at the first way-out check
  BarrierEnd end;
};

void RunMarker(const std::shared_ptr<BlockBarrier>& state, std::shared_ptr<BlockBarrier>& ref) {
  {
    std::lock_guard<std::mutex> lk(state->mutex);
    state->done++;
    state->cond.notify_all();
  }
  ref.reset();
}

}  // namespace

TEST(BlockBarrier, WaitEndsAsTheMarkersDecide) {
  const Case cases[] = {
      {"nothing posted", {}, false, BarrierEnd::kComplete},
      {"every marker ran before the wait",
       {Marker::kRanBeforeWait, Marker::kRanBeforeWait},
       false,
       BarrierEnd::kComplete},
      // The last marker counts and lets go between the caller's count check
      // and its reference check: that is a completed barrier, not a lost one.
      {"last marker runs while the caller looks at the references",
       {Marker::kRanBeforeWait, Marker::kRunsAtWayOutCheck},
       false,
       BarrierEnd::kComplete},
      {"only marker runs while the caller looks at the references",
       {Marker::kRunsAtWayOutCheck},
       false,
       BarrierEnd::kComplete},
      {"a marker went away unrun",
       {Marker::kRanBeforeWait, Marker::kGoneAtWayOutCheck},
       false,
       BarrierEnd::kMarkersGone},
      {"stop while a marker is pending", {Marker::kStaysPending}, true, BarrierEnd::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = std::make_shared<BlockBarrier>();
    std::vector<std::shared_ptr<BlockBarrier>> refs(c.markers.size(), state);
    for (size_t i = 0; i < c.markers.size(); i++)
      if (c.markers[i] == Marker::kRanBeforeWait) RunMarker(state, refs[i]);
    int checks = 0;
    auto stop = [&] {
      if (checks++ == 0) {
        for (size_t i = 0; i < c.markers.size(); i++) {
          if (c.markers[i] == Marker::kRunsAtWayOutCheck) RunMarker(state, refs[i]);
          if (c.markers[i] == Marker::kGoneAtWayOutCheck) refs[i].reset();
        }
      }
      return c.stop;
    };
    EXPECT_EQ(WaitBarrier(state, static_cast<uint32_t>(c.markers.size()), stop), c.end);
    EXPECT_LE(checks, 1);
  }
}
