// The master-side redo work's refusals before any peer is asked: the local
// osd, its role, its state and switch, the group's osd states, the peers'
// nodes. Each refusal ends the work, logs why and takes the chunk out of
// the in-flight set, so the next caller can queue it again.
#include "ec/redo/ec_redo_prep_data_work.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <thread>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "ec/ec_io_helper.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "nodes/node.h"
#include "nodes/test_nics.h"
#include "storage/osd/osd_consistency_state.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"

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

// A member that takes the connection and the query but never answers,
// and one nobody listens for: the work ends with RpcSendFailed within the
// answer wait it was given, and the chunk is free again.
TEST(ECRedoPrepDataWork, SilentOrUnreachableMemberEndsTheWork) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint16_t silent_port = FreePort();
  addr.sin_port = htons(silent_port);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
  pools.local_nics = std::make_shared<std::list<NicAddress>>(
      std::list<NicAddress>{TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 0, "lo")});
  pools.sync_nics.reset();
  pools.settings.conn_auth_value = 0;
  auto node_at = [&](uint16_t port) {
    std::list<NicAddress> nics{TestNic("127.0.0.1")};
    auto n = std::make_shared<Node>("member", 9, 0, port, nics, nullptr);
    n->type = NODETYPE_Oss;
    n->sync_pool.reset(new NodeConnPool(*n, port, nics, pools.local_nics));
    return n;
  };
  struct Case {
    const char* name;
    uint16_t port;
    const char* line;
  };
  const Case cases[] = {
      {"a member that never answers", silent_port, "Socket exception: "},
      {"a member nobody listens for", FreePort(), "Failed to connect peer="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    GroupMap groups;
    ECGroup g;
    g.k = 2;
    g.m = 1;
    g.master = kMaster;
    g.osds = {1, 3, 2};  // the down osd before the member asked
    groups.PutUncheckedUnlocked(9, g);
    OsdStateStore states(2);
    states.AddIfNotExists(1, kUpClean);
    states.AddIfNotExists(2, kUpClean);
    states.AddIfNotExists(3, CombinedOsdState{OsdReachState_Down, OsdConsistencyState_Clean});
    std::shared_ptr<Node> node = node_at(c.port);
    ChunkHandlerEnv env;
    env.ec_map = &groups;
    env.osd_states = &states;
    env.settings.ec_redo_resp_wait_ms = 300;
    env.osd.is_local = [](uint16_t osd) { return osd == kMaster; };
    env.node_of_osd = [&](uint16_t, ZarnErr* err) {
      *err = ZarnErr_OK;
      return node;
    };
    std::thread holder;
    int held = -1;
    if (c.port == silent_port) holder = std::thread([&] { held = ::accept(listener, nullptr, nullptr); });
    ASSERT_TRUE(ECIOHelper::InsertInflight(kMaster, "S1"));
    ECRedoPrepDataWork work(env, kMaster, "S1", "2D/0/0/ecredo");
    EXPECT_EQ(work.Run(), ZarnErr_RpcSendFailed);
    if (holder.joinable()) holder.join();
    if (held >= 0) ::close(held);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    // The down osd 3 is never asked.
    EXPECT_TRUE(log.Contains("Ignore to send osd=3 is_master=false is_bad=true")) << log.Text();
    EXPECT_TRUE(ECIOHelper::InsertInflight(kMaster, "S1"));
    ECIOHelper::RemoveInflight(kMaster, "S1");
  }
  ::close(listener);
}

}  // namespace
