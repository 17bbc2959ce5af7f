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
    uint64_t* now = &now_;
    scratch_.open({kFirst, kSecond}, std::move(hooks), [now](OsdStoreSettings& s) {
      s.peer_ask_wait_ms = kFirstWait;
      s.now_ms = [now] { return *now; };
    });
    ASSERT_FALSE(HasFailure());
    store_ = scratch_.get();
  }

  static constexpr int kFirstWait = 3000;
  uint64_t now_ = 5000;  // the store's clock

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
  hooks.check_mirror_ping_peer = [&asked](uint16_t osd, int, int64_t*) -> PeerExchange {
    asked.push_back(osd);
    if (osd == kFirst) throw std::runtime_error("peer gone");
    return PeerExchange::kNoPeer;
  };
  Open(std::move(hooks));
  EXPECT_TRUE(CheckAndSetNewOsdsResync(*store_));
  EXPECT_EQ(asked, (std::vector<uint16_t>{kFirst, kSecond}));
}

// Partners that start too answer nobody yet: the pass spends the first wait
// once in all, the osds after that ask in the background only, and every
// unanswered check stays open. A stop ends the pass before the next osd.
TEST_F(StartupOsdStatesTest, PartnersThatStartTooHoldThePassForOneWaitInAll) {
  struct Case {
    const char* name;
    int took_ms;  // how long each unanswered question took
    std::vector<int> want_waits;
  } cases[] = {
      {"the first question takes the whole wait", kFirstWait, {kFirstWait}},
      {"each takes a third of it", kFirstWait / 3, {kFirstWait, kFirstWait - kFirstWait / 3}},
      {"answered at once", 0, {kFirstWait, kFirstWait}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> waits;
    OsdStoreHooks hooks;
    hooks.check_mirror_ping_peer = [&](uint16_t, int wait, int64_t*) {
      waits.push_back(wait);
      now_ += static_cast<uint64_t>(c.took_ms);
      return PeerExchange::kAgain;
    };
    Open(std::move(hooks));
    EXPECT_TRUE(CheckAndSetNewOsdsResync(*store_));
    EXPECT_EQ(waits, c.want_waits);
    EXPECT_TRUE(store_->NewOsdCheckOpen(kFirst));
    EXPECT_TRUE(store_->NewOsdCheckOpen(kSecond));
  }

  int asked = 0;
  OsdStoreHooks hooks;
  hooks.check_mirror_ping_peer = [&](uint16_t, int, int64_t*) {
    ++asked;
    return PeerExchange::kAgain;
  };
  Open(std::move(hooks));
  int polls = 0;
  EXPECT_FALSE(CheckAndSetNewOsdsResync(*store_, [&] { return ++polls > 1; }));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(store_->NewOsdCheckOpen(kSecond));
}

}  // namespace
