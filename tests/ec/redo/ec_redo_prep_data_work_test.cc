// The master-side redo work's refusals before any peer is asked: the local
// osd, its role, its state and switch, the group's osd states, the peers'
// nodes. Each refusal ends the work, logs why and takes the chunk out of
// the in-flight set, so the next caller can queue it again.
#include "ec/redo/ec_redo_prep_data_work.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "ec/ec_io_helper.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "nodes/node.h"
#include "storage/osd/osd_consistency_state.h"
#include "support/log_capture.h"

namespace {

constexpr uint16_t kMaster = 1;
const CombinedOsdState kUpClean{OsdReachState_Up, OsdConsistencyState_Clean};

class GroupMap : public ECMapper {
 public:
  using ECMapper::PutUncheckedUnlocked;
};

TEST(ECRedoPrepDataWork, RefusesBeforeAskingAnyPeer) {
  struct Case {
    const char* name;
    uint16_t osd;  // the local osd the work runs for
    bool local = true;
    bool switching = false;
    CombinedOsdState master_state;
    int bad = 0;  // osds 2.. down or in warning
    bool state_missing = false;  // osd 6 has no state
    ZarnErr want;
    const char* line;
  };
  const Case cases[] = {
      {"not a local osd", kMaster, false, false, kUpClean, 0, false, ZarnErr_RpcSendFailed,
       "Failed to check local osd osd_id=1"},
      {"a member, not the master", 2, true, false, kUpClean, 0, false, ZarnErr_RpcSendFailed,
       "Osd is not master osd_id=2"},
      {"master not up and clean",
       kMaster,
       true,
       false,
       {OsdReachState_Up, OsdConsistencyState_Dirty},
       0,
       false,
       ZarnErr_RpcSendFailed,
       "Failed to redo as state not up clean osd_id=1"},
      {"group master switching", kMaster, true, true, kUpClean, 0, false, ZarnErr_RpcSendFailed,
       "Group master is switching group osd_id=1"},
      {"an osd of the group without a state", kMaster, true, false, kUpClean, 0, true, ZarnErr_RpcSendFailed,
       "Failed to get osd state osd_id=6"},
      {"more than m osds down or in warning", kMaster, true, false, kUpClean, 3, false, ZarnErr_RpcSendFailed,
       "ec group invalid osd_id=1 parity_node_nums=2 bad_count=3"},
      {"a peer without a node", kMaster, true, false, kUpClean, 2, false, ZarnErr_UknownNode,
       "Failed to ref node. peer_osd=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    GroupMap groups;
    ECGroup g;
    g.k = 4;
    g.m = 2;
    g.master = kMaster;
    g.osds = {1, 2, 3, 4, 5, 6};
    groups.PutUncheckedUnlocked(9, g);
    OsdStateStore states(2);
    states.AddIfNotExists(kMaster, c.master_state);
    for (uint16_t o = 2; o <= 6; ++o) {
      if (o == 6 && c.state_missing) continue;
      CombinedOsdState st{OsdReachState_Up, OsdConsistencyState_Clean};
      if (o - 2 < c.bad)
        st = (o % 2 == 0) ? CombinedOsdState{OsdReachState_Down, OsdConsistencyState_Clean}
                          : CombinedOsdState{OsdReachState_Up, OsdConsistencyState_Warning};
      states.AddIfNotExists(o, st);
    }
    ChunkHandlerEnv env;
    env.ec_map = &groups;
    env.osd_states = &states;
    env.osd.is_local = [&](uint16_t osd) { return c.local && osd == c.osd; };
    env.osd.ec_switch_in_progress = [&](uint16_t) { return c.switching; };
    env.node_of_osd = [&](uint16_t, ZarnErr* err) -> std::shared_ptr<Node> {
      *err = ZarnErr_UknownNode;
      return nullptr;
    };
    ASSERT_TRUE(ECIOHelper::InsertInflight(c.osd, "R1"));
    ECRedoPrepDataWork work(env, c.osd, "R1", "2D/0/0/ecredo");
    EXPECT_EQ(work.Run(), c.want);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    EXPECT_TRUE(log.Contains("Finished redo prepare data local_osd_id=" + std::to_string(c.osd) + " eid=R1"));
    EXPECT_TRUE(work.redo_ops().empty());
    // The chunk is free again.
    EXPECT_TRUE(ECIOHelper::InsertInflight(c.osd, "R1"));
    ECIOHelper::RemoveInflight(c.osd, "R1");
  }
}

}  // namespace
