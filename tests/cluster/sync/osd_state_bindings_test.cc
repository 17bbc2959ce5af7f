// Osd state's live bindings over a real osd store in a temporary directory
// and real maps: what each hook and view answers from them, and the store's
// own operations through the bound hooks. No mgr and no peer server runs
// here, so every request meets "no target".
#include "cluster/sync/osd_state_bindings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_group_table.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/sync/cluster_view.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/osd_consistency_msg_ex.h"
#include "cluster/sync/peer_state_requests.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "storage/osd/osd_lock_store.h"
#include "storage/osd/osd_store.h"
#include "support/scratch_osd_store.h"

namespace {

constexpr uint16_t kMaster = 1;  // local: mirror master of kSlave, EC master of kMember
constexpr uint16_t kLocal = 2;  // local, in no group
constexpr uint16_t kSlave = 9;  // on node kSlaveNode, which the oss store does not hold
constexpr uint16_t kMember = 12;  // on no node
constexpr uint32_t kSlaveNode = 40;

class OsdStateBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(HasFailure());  // the directories
    // The store's own hooks, made before it as the daemon makes them; they
    // find the store and the maps at each call.
    auto sources = [this] { return OsdStoreSources{scratch_.get(), Maps(), nullptr}; };
    AddLiveOsdStateHooks(hooks_, sources);
    AddLiveLastPingHooks(hooks_, sources);
    scratch_.open({kMaster, kLocal}, hooks_);
    ASSERT_FALSE(HasFailure());
    store_ = scratch_.get();

    for (uint16_t osd : {kMaster, kLocal}) ASSERT_EQ(osds_.MapOsd(osd, 7, 0, nullptr).first, ZarnErr_OK);
    ASSERT_EQ(osds_.MapOsd(kSlave, kSlaveNode, 0, nullptr).first, ZarnErr_OK);
    std::list<uint16_t> promoted;
    ASSERT_TRUE(mirror_.SyncGroupsFromLists({5}, {kMaster}, {kSlave}, 7, nullptr, promoted));
    ECGroup g;
    g.k = 1;
    g.m = 1;
    g.master = kMaster;
    g.osds = {kMaster, kMember};
    ASSERT_TRUE(ec_.SyncECGroupMapFromLists({3}, {g}));
    ASSERT_TRUE(states_.SyncStatesFromLists({kMaster, kSlave}, {OsdReachState_Up, OsdReachState_Up},
                                            {OsdConsistencyState_Clean, OsdConsistencyState_Dirty}, false));
  }

  OsdStateMaps Maps() { return OsdStateMaps{&mirror_, &ec_, &osds_, &states_, &oss_}; }

  ScratchOsdStore scratch_{2, ScratchOsdStore::Unopened{}};
  OsdStoreHooks hooks_;
  OsdStore* store_ = nullptr;  // scratch_'s
  OsdMapper osds_;
  MirrorMapper mirror_;
  ECMapper ec_;
  OsdStateStore states_{NODETYPE_Oss};
  NodeStoreServers oss_{NODETYPE_Oss, true};
};

TEST_F(OsdStateBindingsTest, FlagHooksAnswerFromTheMaps) {
  OsdLockStore locks(std::chrono::milliseconds(1));
  OsdFlagHooks h = MakeLiveOsdFlagHooks(Maps(), &locks, [] { return std::shared_ptr<Node>(); });
  bool is_master = false;
  EXPECT_EQ(h.mirror_peer(kMaster, &is_master), kSlave);
  EXPECT_TRUE(is_master);
  EXPECT_EQ(h.mirror_peer(kSlave, &is_master), kMaster);
  EXPECT_FALSE(is_master);
  EXPECT_EQ(h.ec_peers(kMaster, &is_master), std::vector<uint16_t>{kMember});
  EXPECT_TRUE(is_master);
  EXPECT_TRUE(h.osd_mapped(kSlave));
  EXPECT_FALSE(h.osd_mapped(kMember));
  OsdPeerState st;
  ASSERT_TRUE(h.cluster_state(kSlave, &st));
  EXPECT_TRUE(st.UpDirty());
  EXPECT_FALSE(h.cluster_state(kMember, &st)) << "the state store holds no record of it";
  EXPECT_FALSE(h.start_mirror_resync) << "the resync jobs are the caller's";
  EXPECT_FALSE(h.start_ec_resync);

  // Where each request would go: the node of the slave is known but not
  // held by the oss store, the member has none, and there is no master mgr.
  struct Send {
    const char* what;
    FlagSend got;
    uint32_t node;
  } sends[] = {
      {"announce without a master mgr", h.announce_to_mgr(kSlave, true), 0},
      {"inform a slave whose node is not held", h.inform_slave(kSlave), kSlaveNode},
      {"parameters to a member on no node", h.send_ec_resync_params(kMember, kMaster, true, 5, false), 0},
  };
  for (const Send& s : sends) {
    EXPECT_EQ(s.got.kind, FlagSend::kNoTarget) << s.what;
    EXPECT_EQ(s.got.node, s.node) << s.what;
  }

  ASSERT_TRUE(h.try_lock_osd(kMaster));
  EXPECT_FALSE(h.try_lock_osd(kMaster)) << "the resync lock is held";
  h.unlock_osd(kMaster);
  EXPECT_TRUE(h.try_lock_osd(kMaster));
  h.unlock_osd(kMaster);
}

// The store's own mark of its mirror slave through the bound hooks: the
// mark is written and kept pending, since no mgr took it.
TEST_F(OsdStateBindingsTest, StoreMarksItsSlaveThroughTheBoundHooks) {
  store_->SetFlagHooks(MakeLiveOsdFlagHooks(Maps(), nullptr, [] { return std::shared_ptr<Node>(); }));
  EXPECT_FALSE(store_->setMirrorNeedsResync(kMaster));
  int state = 0;
  ASSERT_TRUE(store_->MirrorNeedsResyncState(kMaster, &state));
  EXPECT_EQ(state, 3) << "marked, not yet taken by the mgr";
}

TEST_F(OsdStateBindingsTest, ViewsReachTheStore) {
  ClusterView view;
  BindOsdStoreViews(view, store_, nullptr);
  using Dirs = std::vector<std::pair<uint16_t, std::string>>;
  EXPECT_EQ(view.local_osds(), (Dirs{{kMaster, scratch_.path(1)}, {kLocal, scratch_.path(2)}}));
  view.sync_osd_store_mirror_groups({5}, {kMaster}, {kSlave});
  view.sync_osd_store_standby_groups({6}, {kLocal}, {30});
  ECGroup g;
  g.master = kMaster;
  g.osds = {kMaster, kMember};
  view.sync_osd_store_ec_groups({3}, {g});
  EXPECT_EQ(store_->MirrorGroupOf(kMaster), 5);
  EXPECT_EQ(store_->StandbyGroupOf(kLocal), 6);
  EXPECT_EQ(store_->ECGroupOf(kMaster), 3);
  ASSERT_TRUE(view.restart_path_lock_sequence);
  view.restart_path_lock_sequence(4);  // no path store: nothing to restart
  EXPECT_TRUE(view.reset_master_osd_rpc_err && view.reset_ec_master_osd_rpc_err &&
              view.check_local_osd_nonblock_for_ec);

  ClusterView bare;
  BindOsdStoreViews(bare, nullptr, nullptr);
  EXPECT_TRUE(bare.local_osds().empty());
  EXPECT_FALSE(bare.sync_osd_store_mirror_groups) << "the downloads skip a hook that is not set";
  EXPECT_FALSE(bare.reset_master_osd_rpc_err);
}

TEST_F(OsdStateBindingsTest, ConsistencyEnvReadsAndSetsTheStore) {
  std::shared_ptr<OsdConsistencyEnv> env = MakeLiveOsdConsistencyEnv(store_, nullptr, nullptr, nullptr);
  EXPECT_EQ(env->local_osds(), (std::vector<uint16_t>{kMaster, kLocal}));
  uint32_t epoch = 99;
  EXPECT_TRUE(env->osd_epoch(kMaster, &epoch));
  EXPECT_FALSE(env->osd_epoch(kSlave, &epoch));
  ASSERT_TRUE(env->set_state(kLocal, OsdConsistencyState_Dirty, false, false));
  EXPECT_FALSE(env->set_state(kSlave, OsdConsistencyState_Dirty, false, false));
  EXPECT_EQ(env->get_states({kLocal}), std::vector<OsdConsistencyState>{OsdConsistencyState_Dirty});
  EXPECT_EQ(env->ec_resync_master(kLocal), 0);
  store_->SetECResyncMaster(kLocal, kMaster);
  EXPECT_EQ(env->ec_resync_master(kLocal), kMaster);
  // Without gates every sender is refused.
  const NetMessage::RespCtx ctx{};
  EXPECT_FALSE(env->from_mgr(ctx));
  EXPECT_FALSE(env->from_oss(ctx));
  EXPECT_FALSE(env->from_partner_of(ctx, kLocal));

  std::shared_ptr<OsdConsistencyEnv> bare = MakeLiveOsdConsistencyEnv(nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(bare->local_osds) << "without storage the handlers find no osd";
}

TEST_F(OsdStateBindingsTest, PeerStateEnvReadsMarksAndWritesPings) {
  SyncContext sync;
  sync.oss_nodes = &oss_;
  std::vector<int> queued;
  std::shared_ptr<PeerStateEnv> env =
      MakeLivePeerStateEnv(sync, &states_, store_, [&](void (*)(), int ms) { queued.push_back(ms); });
  EXPECT_EQ(env->view, &sync.view);
  EXPECT_TRUE(env->osd_up(kSlave));
  EXPECT_FALSE(env->osd_up(kMember)) << "an osd the state store does not hold is not up";
  EXPECT_EQ(env->ref_node(kSlaveNode), nullptr);
  int state = -1;
  EXPECT_TRUE(env->mirror_needs_resync(kMaster, &state));
  EXPECT_EQ(state, 0);
  EXPECT_FALSE(env->mirror_needs_resync(kSlave, &state)) << "not in the store";
  EXPECT_TRUE(env->ec_needs_resync(kMaster, kMember, &state));
  EXPECT_EQ(state, 0);
  EXPECT_EQ(store_->ReadLastPingPeerTime(kMaster), 0);
  env->write_last_ping(kMaster);
  EXPECT_GT(store_->ReadLastPingPeerTime(kMaster), 0);
  env->write_ec_last_ping(kMaster, kMember);
  EXPECT_GT(store_->ReadECLastPingPeerTime(kMaster, kMember), 0);
  env->requeue(nullptr, 30000);
  EXPECT_EQ(queued, std::vector<int>{30000});
}

TEST_F(OsdStateBindingsTest, StoreStateHooksAnswerFromTheMaps) {
  EXPECT_EQ(hooks_.mirror_role(kMaster, 5), GroupRole_Master);
  EXPECT_EQ(hooks_.mirror_role(kLocal, 5), GroupRole_None);
  EXPECT_EQ(hooks_.ec_role(kMember, 3), ECState_Member);
  EXPECT_EQ(hooks_.mirror_peer(kMaster), kSlave);
  EXPECT_EQ(hooks_.mirror_peer(kLocal), 0);
  EXPECT_TRUE(hooks_.is_ec_osd(kMember));
  EXPECT_FALSE(hooks_.is_ec_osd(kLocal));
  using Groups = std::map<uint16_t, std::pair<uint16_t, uint16_t>>;
  EXPECT_EQ(hooks_.mirror_groups(), (Groups{{5, {kMaster, kSlave}}}));
  EXPECT_TRUE(hooks_.up_clean(kMaster));
  EXPECT_FALSE(hooks_.up_clean(kSlave)) << "up but dirty";
  // Without a mgr link nothing is published or fetched.
  EXPECT_FALSE(hooks_.publish_osd_state(kMaster, OsdConsistencyState_Dirty));
  CombinedOsdState st;
  EXPECT_FALSE(store_->GetOsdStateFromMgr(kMaster, st));

  // Made before anything exists, as in the daemon: every hook answers "none".
  OsdStoreHooks early;
  AddLiveOsdStateHooks(early, [] { return OsdStoreSources{}; });
  EXPECT_EQ(early.mirror_role(kMaster, 5), 0);
  EXPECT_EQ(early.mirror_peer(kMaster), 0);
  EXPECT_FALSE(early.is_ec_osd(kMember));
  EXPECT_TRUE(early.mirror_groups().empty());
  EXPECT_FALSE(early.up_clean(kMaster));
  std::list<uint16_t> ids;
  std::list<uint8_t> reach, cons;
  EXPECT_EQ(early.fetch_osd_states(ids, reach, cons), 1) << "no master mgr";
}

TEST_F(OsdStateBindingsTest, LastPingHooksFindNoPeerServerAndWriteParameters) {
  int64_t last_ping = -1;
  // A peer whose node is not held yet is asked again; an osd in no group
  // has nobody to ask.
  struct Case {
    const char* what;
    PeerExchange got, want;
  } cases[] = {
      {"ask the mirror peer, whose node is not held", hooks_.check_mirror_ping_peer(kMaster, 1000, &last_ping),
       PeerExchange::kAgain},
      {"ask the EC master, whose node is not held", hooks_.check_ec_ping_peer(kMember, 1000, &last_ping),
       PeerExchange::kAgain},
      {"override the mirror peer of an osd in no group", hooks_.override_mirror_last_ping(kLocal, 0, 1000),
       PeerExchange::kNoPeer},
      {"override at the EC master of an osd in no group", hooks_.override_ec_last_ping_time(kLocal, 0, 1000),
       PeerExchange::kNoPeer},
      {"override at the EC master, whose node is not held", hooks_.override_ec_last_ping_time(kMember, 0, 1000),
       PeerExchange::kAgain},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_FALSE(hooks_.override_ec_last_ping(kMember)) << "override after a disk error, master unreachable";
  EXPECT_FALSE(OverrideECLastPingAfterEio(OsdStateMaps{}, kMember)) << "the same without the hooks";
  EXPECT_EQ(last_ping, -1) << "no answer, nothing read";
  // An EC master keeps no time for itself: it asks nobody.
  EXPECT_EQ(hooks_.check_ec_ping_peer(kMaster, 1000, &last_ping), PeerExchange::kDone);
  EXPECT_EQ(last_ping, 0);

  ASSERT_TRUE(hooks_.write_ec_resyncing_params(kMaster, kMember, true, 77));
  bool found = false, full = false;
  uint16_t peer = 0;
  int64_t since = 0;
  ASSERT_EQ(store_->ReadECResyncingParams(kMaster, found, peer, full, since), 0);
  EXPECT_TRUE(found);
  EXPECT_EQ(peer, kMember);
  EXPECT_TRUE(full);
  EXPECT_EQ(since, 77);
}

}  // namespace
