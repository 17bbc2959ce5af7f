// The redo scheduler's environment of the running daemon: locality through
// the chunk handlers' osd hooks over a real osd store in a temporary
// directory, roles from a real erasure-coded map, states from the state
// store, and the redo queues as the App fills them after the osds register.
#include "ec/redo/live_ec_redo_scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/map_fixture.h"
#include "common/multi_work_queue.h"
#include "common/work.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "storage/osd/osd_store.h"
#include "support/scratch_osd_store.h"

namespace {

constexpr uint16_t kMaster = 1;  // local, master of EC group 7
constexpr uint16_t kMember = 2;

TEST(LiveECRedoScheduler, AsksTheStoresAndTheQueuesAtEachCall) {
  ScratchOsdStore scratch(1, {kMaster});
  ChunkHandlerEnv chunks;
  chunks.osd = MakeChunkOsdHooks(scratch.store());
  MappedOsds osds;
  ECMapper ec(&osds.osd_map, {});
  ASSERT_EQ(ec.MapECGroup(7, 2, 1, kMaster, {kMaster, kMember, 3}, false, nullptr), ZarnErr_OK);
  ASSERT_TRUE(osds.states.SyncStatesFromLists({kMaster, kMember}, {0, 0}, {0, 1}, false));
  std::map<uint16_t, std::shared_ptr<MultiWorkQueue>> queues;

  ECRedoScheduler::Env env = MakeLiveECRedoSchedulerEnv(chunks, ec, osds.states, queues);
  EXPECT_TRUE(env.is_local(kMaster));
  EXPECT_FALSE(env.is_local(kMember));
  EXPECT_EQ(env.ec_state(kMaster), ECState_Master);
  EXPECT_NE(env.ec_state(kMember), ECState_Master);
  EXPECT_TRUE(env.up_clean(kMaster));
  EXPECT_FALSE(env.up_clean(kMember));

  // No queue before the osds register; then the osd's own, and the lowest
  // osd's for an osd without one.
  EXPECT_EQ(env.queue_of(kMaster), nullptr);
  queues[kMaster] = std::make_shared<MultiWorkQueue>(kMaster, 1000);
  queues[5] = std::make_shared<MultiWorkQueue>(5, 1000);
  EXPECT_EQ(env.queue_of(5), queues[5]);
  EXPECT_EQ(env.queue_of(kMaster), queues[kMaster]);
  EXPECT_EQ(env.queue_of(9), queues[kMaster]);

  std::unique_ptr<Work> work(env.make_work(kMaster, "0001A2B3", "1/2/3"));
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->ToStr(), "ECRedoPrepDataWork(local_osd_id=1 eid=0001A2B3 chunk_dir_path=1/2/3)");
}

}  // namespace
