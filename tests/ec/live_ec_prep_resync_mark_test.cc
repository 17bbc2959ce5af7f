// The prepared-write store's resync mark of the running daemon over a real
// osd store in a temporary directory and a real erasure-coded map: a member
// whose master is local is marked at the master, any other local osd turns
// dirty with an early map download, and an osd not open here gets no mark.
#include "ec/live_ec_prep_resync_mark.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/map_fixture.h"
#include "storage/osd/osd_store.h"
#include "support/scratch_osd_store.h"

namespace {

// Osds 1 (master of group 7, members 2 and 3) and 4 (no group) are local;
// 2 is a member of group 7 here too, 9 is nowhere.
class LiveECPrepResyncMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OsdStoreHooks h;
    h.force_map_download = [this] { ++downloads_; };
    scratch_.open({1, 2, 4}, std::move(h));
    ASSERT_EQ(ec_.MapECGroup(7, 2, 1, 1, {1, 2, 3}, false, nullptr), ZarnErr_OK);
  }

  uint32_t State(uint16_t osd) {
    std::shared_ptr<OsdData> d = scratch_.store().GetOsdData(osd);
    std::shared_lock lk(scratch_.store().storeLock);
    return d->consistencyState;
  }
  int PeerMark(uint16_t master, uint16_t peer) {
    std::shared_lock lk(scratch_.store().storeLock);
    return scratch_.store().GetECNeedsResyncStateUnlocked(master, peer);
  }

  int downloads_ = 0;
  ScratchOsdStore scratch_{4, ScratchOsdStore::Unopened{}};  // osd 3 is not local
  MappedOsds osds_;
  ECMapper ec_{&osds_.osd_map, {}};
};

TEST_F(LiveECPrepResyncMarkTest, MarksWhereTheOsdsGroupResyncsIt) {
  ECPrepStatusStore::ResyncMark mark = MakeLiveECPrepResyncMark(scratch_.get(), &ec_);
  ASSERT_EQ(PeerMark(1, 2), 0);
  // The member: marked at its local master (the mgr is not reachable here,
  // so the mark stays unacknowledged), the member itself stays clean.
  (void)mark(2);
  EXPECT_NE(PeerMark(1, 2), 0);
  EXPECT_EQ(State(2), static_cast<uint32_t>(OsdConsistencyState_Clean));
  EXPECT_EQ(downloads_, 0);
  // The master, and an osd in no group: dirty, the maps downloaded early.
  for (uint16_t osd : {1, 4}) {
    EXPECT_TRUE(mark(osd)) << osd;
    EXPECT_EQ(State(osd), static_cast<uint32_t>(OsdConsistencyState_Dirty)) << osd;
  }
  EXPECT_EQ(downloads_, 2);
  EXPECT_FALSE(mark(9));
  EXPECT_FALSE(MakeLiveECPrepResyncMark(nullptr, &ec_)(1));
}

}  // namespace
