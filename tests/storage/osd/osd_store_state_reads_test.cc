// Osd state's locked reads over real osd directories: what each answers for
// an osd with flag files, one without, and one not open here, called with no
// lock of the store held (as the registration, the peer state jobs and the
// osd commands call them).
#include <gtest/gtest.h>

#include <list>
#include <mutex>
#include <string>

#include "storage/osd/osd_store.h"
#include "support/scratch_osd_store.h"

namespace {

constexpr uint16_t kFlagged = 1;  // mirror flag 2, EC peer 7 marked 3, standby device mounted
constexpr uint16_t kPlain = 2;  // no flag file written, no standby device
constexpr uint16_t kUnknown = 9;  // not open here

class OsdStoreStateReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(HasFailure());  // the directories
    {
      PreallocatedByteFile mirror(scratch_.path(1) + "/.resyncstat");
      ASSERT_TRUE(mirror.write(2));
      PreallocatedTextFile ec(scratch_.path(1) + "/.ecresyncstat");
      ASSERT_TRUE(ec.write("7=3\n"));
    }
    scratch_.open({kFlagged, kPlain});
    ASSERT_FALSE(HasFailure());
    store_ = scratch_.get();
    std::shared_ptr<OsdData> d = store_->GetOsdData(kFlagged);
    ASSERT_TRUE(d);
    std::unique_lock lk(store_->storeLock);
    d->standbyMounted = true;
  }

  // Opened once the flag files are in place: the store reads them as it adds an osd.
  ScratchOsdStore scratch_{2, ScratchOsdStore::Unopened{}};
  OsdStore* store_ = nullptr;  // scratch_'s
};

TEST_F(OsdStoreStateReadsTest, EachReadAnswersForItsOsd) {
  struct Case {
    uint16_t osd;
    bool known;
    int mirror;
    int ec_of_7;
    bool mounted;
  } cases[] = {
      {kFlagged, true, 2, 3, true},
      {kPlain, true, 0, 0, false},
      {kUnknown, false, -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osd);
    int mirror = -1;
    EXPECT_EQ(store_->MirrorNeedsResyncState(c.osd, &mirror), c.known);
    EXPECT_EQ(mirror, c.mirror) << "an unknown osd leaves the answer untouched";
    EXPECT_EQ(store_->GetECNeedsResyncState(c.osd, 7), c.ec_of_7);
    EXPECT_EQ(store_->GetECNeedsResyncState(c.osd, 12), 0) << "a peer without a mark";
    EXPECT_EQ(store_->IsStandbyMounted(c.osd), c.mounted);
  }
}

TEST_F(OsdStoreStateReadsTest, OsdDirsAreACopyInConfiguredOrder) {
  std::list<std::string> dirs = store_->OsdDirs();
  EXPECT_EQ(dirs, (std::list<std::string>{scratch_.path(1), scratch_.path(2)}));
  dirs.clear();
  EXPECT_EQ(store_->OsdDirs().size(), 2u) << "the caller's copy is its own";
}

// A mark written under storeLock exclusive is what the read sees next.
TEST_F(OsdStoreStateReadsTest, ReadsSeeTheLastWrite) {
  {
    std::unique_lock lk(store_->storeLock);
    ASSERT_TRUE(store_->SetECNeedsResyncStateUnlocked(kPlain, 7, 1));
  }
  EXPECT_EQ(store_->GetECNeedsResyncState(kPlain, 7), 1);
}

}  // namespace
