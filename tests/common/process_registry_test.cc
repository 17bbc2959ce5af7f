// The registry empties its slots users first: the handlers' and jobs' own
// environments go while the chunk handlers' one and the redo scheduler they
// also reach are there, the sync context, the pools' record and the chunk
// handlers' environment while the factory, the settings records and the osd
// stores are, and the seams the osd stores call last. An owner taking its
// object back never empties a slot another owner filled since.
#include "common/process_registry.h"

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Stand-ins for the lent objects; only their addresses are stored.
template <typename T>
T* Fake(int& storage) {
  return reinterpret_cast<T*>(&storage);
}

struct Slot {
  ProcessSlot which;
  std::function<void()> fill;
  std::function<bool()> held;
};

// Every slot in the order Clear() must empty them, each with a stand-in to
// put there and a probe.
std::vector<Slot> InClearOrder(ProcessRegistry& r, int& x) {
  auto slot = [&x](ProcessSlot which, auto& s) {
    using T = std::remove_pointer_t<decltype(s.load())>;
    return Slot{which, [&s, &x] { s = Fake<T>(x); }, [&s] { return s.load() != nullptr; }};
  };
  // A shared slot holds a stand-in it never deletes.
  auto shared = [&x](ProcessSlot which, auto& s) {
    using T = typename std::remove_reference_t<decltype(*s.load())>;
    return Slot{which, [&s, &x] { s.store(std::shared_ptr<T>(Fake<T>(x), [](T*) {})); },
                [&s] { return s.load() != nullptr; }};
  };
  auto abort_check = [&r] {
    r.aws_abort_check.store(std::make_shared<const std::function<bool(uint16_t, uint16_t, bool)>>());
  };
  return {
      slot(ProcessSlot::CidrNames, r.cidr_names),
      slot(ProcessSlot::WorkInfos, r.work_infos),
      slot(ProcessSlot::IoBlockHost, r.io_block_host),
      slot(ProcessSlot::WorkTime, r.work_time),
      shared(ProcessSlot::MgrNotices, r.mgr_notices),
      shared(ProcessSlot::ConfigQueries, r.config_queries),
      shared(ProcessSlot::NicStatus, r.nic_status),
      shared(ProcessSlot::OsdCmds, r.osd_cmds),
      slot(ProcessSlot::PeerStates, r.peer_states),
      slot(ProcessSlot::OsdConsistency, r.osd_consistency),
      slot(ProcessSlot::BlockIO, r.block_io),
      slot(ProcessSlot::ExceededQuota, r.exceeded_quota),
      slot(ProcessSlot::QuotaQueries, r.quota_queries),
      slot(ProcessSlot::StatsQuery, r.stats_query),
      slot(ProcessSlot::Debug, r.debug),
      slot(ProcessSlot::LastPing, r.last_ping),
      slot(ProcessSlot::ECResyncParams, r.ec_resync_params),
      slot(ProcessSlot::BucketLink, r.bucket_link),
      slot(ProcessSlot::Migrate, r.migrate),
      slot(ProcessSlot::TieringCmds, r.tiering_cmds),
      slot(ProcessSlot::ECPeer, r.ec_peer),
      slot(ProcessSlot::MirrorPeer, r.mirror_peer),
      {ProcessSlot::AwsAbortCheck, abort_check, [&r] { return r.aws_abort_check.load() != nullptr; }},
      slot(ProcessSlot::ECRedoScheduler, r.ec_redo_scheduler),
      slot(ProcessSlot::SyncContext, r.sync_context),
      slot(ProcessSlot::ConnPools, r.conn_pools),
      slot(ProcessSlot::ChannelSetupHost, r.channel_setup_host),
      slot(ProcessSlot::ChunkHandlers, r.chunk_handlers),
      slot(ProcessSlot::AckCache, r.ack_cache),
      slot(ProcessSlot::MgrGate, r.mgr_gate),
      slot(ProcessSlot::OssGate, r.oss_gate),
      slot(ProcessSlot::MsgFactory, r.msg_factory),
      slot(ProcessSlot::LocalNode, r.local_node),
      slot(ProcessSlot::NodeStoreHooks, r.node_store_hooks),
      slot(ProcessSlot::SockSettings, r.sock_settings),
      slot(ProcessSlot::OsdKV, r.osd_kv),
      slot(ProcessSlot::RdmaQueries, r.rdma_queries),
      slot(ProcessSlot::QuotaCtl, r.quota_ctl),
  };
}

}  // namespace

TEST(ProcessRegistry, ClearEmptiesUsersBeforeWhatTheyUse) {
  int x = 0;
  ProcessRegistry reg;
  ASSERT_TRUE(reg.Empty());
  const std::vector<Slot> want = InClearOrder(reg, x);
  for (const Slot& s : want) s.fill();

  // At each step exactly the slots up to the one just emptied are empty.
  std::vector<ProcessSlot> seen;
  reg.Clear([&](ProcessSlot s) {
    seen.push_back(s);
    const size_t step = seen.size() - 1;
    for (size_t j = 0; j < want.size(); j++)
      EXPECT_EQ(want[j].held(), j > step) << "after step " << step << " slot " << j;
  });
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(seen[i], want[i].which) << i;
  EXPECT_TRUE(reg.Empty());
}

TEST(ProcessRegistry, EachSlotAloneMakesTheRegistryHoldSomething) {
  int x = 0;
  ProcessRegistry reg;
  for (const Slot& s : InClearOrder(reg, x)) {
    ASSERT_TRUE(reg.Empty());
    s.fill();
    EXPECT_TRUE(s.held()) << static_cast<int>(s.which);
    EXPECT_FALSE(reg.Empty()) << "slot " << static_cast<int>(s.which) << " is not seen by Empty()";
    reg.Clear();
  }
}

TEST(ProcessRegistry, WithdrawEmptiesOnlyTheOwnersObject) {
  int a = 0, b = 0;
  std::atomic<MigrateEnv*> slot{Fake<MigrateEnv>(a)};
  ProcessRegistry::Withdraw(slot, Fake<MigrateEnv>(b));
  EXPECT_EQ(slot.load(), Fake<MigrateEnv>(a)) << "another owner's object stays";
  ProcessRegistry::Withdraw(slot, Fake<MigrateEnv>(a));
  EXPECT_EQ(slot.load(), nullptr);
  ProcessRegistry::Withdraw(slot, Fake<MigrateEnv>(a));
  EXPECT_EQ(slot.load(), nullptr) << "a second withdraw changes nothing";
}

TEST(ProcessRegistry, ASharedSlotWithdrawsOnlyItsOwnersObjectAndReadersKeepTheirCopy) {
  SharedSlot<int> slot;
  auto a = std::make_shared<const int>(1);
  auto b = std::make_shared<const int>(2);
  slot.store(a);
  std::shared_ptr<const int> reader = slot.load();
  slot.withdraw(b.get());
  EXPECT_EQ(slot.load(), a) << "another owner's object stays";
  slot.withdraw(nullptr);
  EXPECT_EQ(slot.load(), a) << "withdrawing nothing empties nothing";
  slot.withdraw(a.get());
  EXPECT_EQ(slot.load(), nullptr);
  // The owner lets go of its object while a request still holds the copy it
  // loaded: that copy stays whole until the request is done.
  std::weak_ptr<const int> gone = a;
  a.reset();
  ASSERT_EQ(*reader, 1);
  reader.reset();
  EXPECT_TRUE(gone.expired());
}
