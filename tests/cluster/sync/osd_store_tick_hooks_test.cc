// The osd store's tick hooks over a real osd store in a temporary directory,
// real maps, a real session store and real queues: each answers from the
// objects its sources give at the call, and "none" while they are missing.
#include "cluster/sync/osd_store_tick_hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_group_table.h"
#include "cluster/maps/standby_mapper.h"
#include "common/multi_work_queue.h"
#include "storage/chunk/chunk_settings.h"
#include "storage/chunk/chunk_store.h"
#include "storage/chunk/session.h"
#include "storage/chunk/session_env.h"
#include "storage/chunk/session_store.h"
#include "storage/osd/osd_store.h"
#include "support/scratch_osd_store.h"

namespace {

class OsdStoreTickHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddLiveOsdStoreTickHooks(hooks_, [this] { return sources_; });
    std::list<uint16_t> promoted;
    ASSERT_TRUE(mirror_.SyncGroupsFromLists({5}, {1}, {9}, 7, nullptr, promoted));
    ASSERT_TRUE(standby_.SyncGroupsFromLists({6}, {2}, {30}));
    store_.store().syncStandbyGroupMap({6}, {2}, {30});
    // Osd 1 is in groups 3 and 4; the lower id is its group.
    ECGroup a;
    a.k = 2;
    a.m = 1;
    a.master = 11;
    a.osds = {11, 1, 12};
    ECGroup b = a;
    b.k = 1;
    b.master = 1;
    b.osds = {1, 13};
    ASSERT_TRUE(ec_.SyncECGroupMapFromLists({4, 3}, {b, a}));
    session_env_.chunk_store = &chunks_;
    session_env_.settings = &chunk_settings_;
  }

  void FillSources() {
    sources_.store = &store_.store();
    sources_.mirror = &mirror_;
    sources_.ec = &ec_;
    sources_.standby = &standby_;
    sources_.sessions = &sessions_;
    sources_.osd_queues = &osd_queues_;
    sources_.control_queue = &control_;
  }

  ScratchOsdStore store_{2, {1, 2}};
  MirrorMapper mirror_;
  ECMapper ec_;
  StandbyMapper standby_{nullptr};
  ChunkSettings chunk_settings_;
  ChunkStore chunks_{chunk_settings_};
  SessionEnv session_env_;
  SessionStore sessions_{session_env_};
  MultiWorkQueue control_{0, 0};
  std::map<uint16_t, std::shared_ptr<MultiWorkQueue>> osd_queues_{{1, std::make_shared<MultiWorkQueue>(1, 0)}};
  OsdStoreTickSources sources_;
  OsdStoreHooks hooks_;
};

// Made before the store and the maps, every hook answers "none" or does
// nothing until its object is there.
TEST_F(OsdStoreTickHooksTest, HooksBeforeTheirObjectsAnswerNone) {
  OsdStoreHooks& h = hooks_;
  h.force_map_download();
  h.refresh_osd_states();
  bool change = true;
  EXPECT_FALSE(h.check_mount_state(1, true, &change));
  h.queue_mount_work(1, true);
  EXPECT_EQ(h.ec_group(1), 0);
  uint16_t master = 0, k = 0;
  std::vector<uint16_t> osds;
  EXPECT_FALSE(h.ec_group_of(1, &master, &k, &osds));
  EXPECT_EQ(h.mirror_peer_state(1), 0);
  EXPECT_EQ(h.standby_state(2, 6), 0);
  EXPECT_EQ(h.standby_role(2), 0);
  EXPECT_TRUE(h.session_ids().empty());
  h.drop_session_files(5, 1, 0);

  // The maps alone do not give the capacity report's role: the group comes
  // from the store's view.
  sources_.standby = &standby_;
  EXPECT_EQ(h.standby_state(2, 6), GroupRole_Master);
  EXPECT_EQ(h.standby_role(2), 0);
}

TEST_F(OsdStoreTickHooksTest, RolesAndGroupsFromTheMaps) {
  FillSources();
  OsdStoreHooks& h = hooks_;
  EXPECT_EQ(h.mirror_peer_state(1), GroupRole_Master);
  EXPECT_EQ(h.mirror_peer_state(2), GroupRole_None);
  EXPECT_EQ(h.standby_state(30, 6), GroupRole_Slave);
  EXPECT_EQ(h.standby_role(2), GroupRole_Master);
  EXPECT_EQ(h.standby_role(1), 0) << "in no standby group of the store";
  EXPECT_NE(h.ec_group(13), 0);
  EXPECT_EQ(h.ec_group(2), 0);

  struct {
    uint16_t osd;
    bool found;
    uint16_t master, k;
    std::vector<uint16_t> osds;
  } cases[] = {
      {1, true, 11, 2, {11, 1, 12}},  // in groups 3 and 4: group 3's
      {13, true, 1, 1, {1, 13}},
      {2, false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    uint16_t master = 0, k = 0;
    std::vector<uint16_t> osds;
    EXPECT_EQ(h.ec_group_of(c.osd, &master, &k, &osds), c.found) << c.osd;
    EXPECT_EQ(master, c.master) << c.osd;
    EXPECT_EQ(k, c.k) << c.osd;
    EXPECT_EQ(osds, c.osds) << c.osd;
  }
}

// The mount work goes on the osd's own queue, on the control queue for an
// osd without one, and nowhere without a store.
TEST_F(OsdStoreTickHooksTest, MountWorkOnTheOsdsQueue) {
  FillSources();
  hooks_.queue_mount_work(1, true);
  EXPECT_EQ(osd_queues_.at(1)->NrPending(), 1u);
  EXPECT_EQ(control_.NrPending(), 0u);
  hooks_.queue_mount_work(2, false);
  EXPECT_EQ(control_.NrPending(), 1u);
  sources_.store = nullptr;
  hooks_.queue_mount_work(2, false);
  EXPECT_EQ(control_.NrPending(), 1u);
}

TEST_F(OsdStoreTickHooksTest, SessionFilesOfOneOsdAndType) {
  FillSources();
  Session* s = sessions_.RefSession(5, true);
  ASSERT_NE(s, nullptr);
  for (auto [fh, osd, type] : {std::tuple{"a", 1, 0}, {"b", 1, 1}, {"c", 2, 0}}) {
    SessionLocalFile* f = s->files.AddAndRefFile(new SessionLocalFile(
        session_env_, fh, static_cast<uint16_t>(osd), fh, O_RDWR, static_cast<uint32_t>(type)));
    s->files.UnrefFile(f, false);
  }
  sessions_.UnrefSession(s);
  EXPECT_EQ(hooks_.session_ids(), std::vector<uint32_t>{5});

  hooks_.drop_session_files(5, 1, 0);
  hooks_.drop_session_files(8, 1, 0);  // no such session: passed over
  s = sessions_.RefSession(5, false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->files.GetSize(), 2u);
  EXPECT_EQ(s->files.GetRefCount("a@1"), -1) << "the file of osd 1 and type 0 is gone";
  sessions_.UnrefSession(s);
}

}  // namespace
