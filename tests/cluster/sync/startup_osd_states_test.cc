// The start-up decision and the new-osd check over a real osd store in a
// temporary directory and a real state store.
#include "cluster/sync/startup_osd_states.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <stdexcept>
#include <vector>

#include "cluster/maps/osd_state_store.h"
#include "nodes/node.h"
#include "storage/osd/osd_store.h"
#include "support/scratch_osd_store.h"

namespace {

constexpr uint16_t kFirst = 1;
constexpr uint16_t kSecond = 2;
constexpr uint16_t kRemote = 9;  // reported by the mgr, not local

class StartupOsdStatesTest : public ::testing::Test {
 protected:
  void Open(OsdStoreHooks hooks = {}) {
    scratch_.open({kFirst, kSecond}, std::move(hooks));
    ASSERT_FALSE(HasFailure());
    store_ = scratch_.get();
  }

  ScratchOsdStore scratch_{2, ScratchOsdStore::Unopened{}};
  OsdStore* store_ = nullptr;  // scratch_'s
  OsdStateStore states_{NODETYPE_Oss};
};

// Whatever the store decides, the lists and the state store say the same
// afterwards, and an osd that is not local keeps what the mgr reported.
TEST_F(StartupOsdStatesTest, DecisionsReachTheListsAndTheStateStore) {
  Open();
  const std::list<uint16_t> ids{kFirst, kSecond, kRemote};
  std::list<uint8_t> reach{OsdReachState_Up, OsdReachState_Up, OsdReachState_Up};
  std::list<uint8_t> consistency{OsdConsistencyState_Clean, OsdConsistencyState_Dirty, OsdConsistencyState_Clean};
  DecideStartupOsdStates(*store_, states_, ids, reach, consistency);
  ASSERT_EQ(reach.size(), ids.size());
  ASSERT_EQ(consistency.size(), ids.size());
  auto r = reach.begin();
  auto c = consistency.begin();
  for (auto i = ids.begin(); i != ids.end(); ++i, ++r, ++c) {
    SCOPED_TRACE(*i);
    CombinedOsdState held;
    ASSERT_TRUE(states_.GetState(*i, held));
    EXPECT_EQ(held.reachState, *r);
    EXPECT_EQ(held.consistencyState, *c);
  }
  EXPECT_EQ(reach.back(), OsdReachState_Up);
  EXPECT_EQ(consistency.back(), OsdConsistencyState_Clean);
}

// A fresh osd asks its mirror peer for the last ping; one whose question
// throws leaves the other asked and the check finished.
TEST_F(StartupOsdStatesTest, NewOsdCheckGoesOnPastAFailingOsd) {
  std::vector<uint16_t> asked;
  OsdStoreHooks hooks;
  hooks.check_mirror_ping_peer = [&asked](uint16_t osd, int64_t*) -> bool {
    asked.push_back(osd);
    if (osd == kFirst) throw std::runtime_error("peer gone");
    return false;
  };
  Open(std::move(hooks));
  EXPECT_TRUE(CheckAndSetNewOsdsResync(*store_));
  EXPECT_EQ(asked, (std::vector<uint16_t>{kFirst, kSecond}));
}

}  // namespace
