// The registry empties its slots users first: the sync context, the pools'
// record and the handlers' environments go while the factory, the settings
// records and the osd stores they may still reach are there.
#include "common/process_registry.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

// Stand-ins for the lent objects; only their addresses are stored.
template <typename T>
T* Fake(int& storage) {
  return reinterpret_cast<T*>(&storage);
}

}  // namespace

TEST(ProcessRegistry, ClearEmptiesUsersBeforeWhatTheyUse) {
  int x = 0;
  ProcessRegistry reg;
  ASSERT_TRUE(reg.Empty());
  reg.sync_context = Fake<SyncContext>(x);
  reg.conn_pools = Fake<NodeConnPoolEnv>(x);
  reg.channel_setup_host = Fake<ServerHost>(x);
  reg.chunk_handlers = Fake<ChunkHandlerEnv>(x);
  reg.ack_cache = Fake<AckCache>(x);
  reg.mgr_gate = Fake<MgrGate>(x);
  reg.oss_gate = Fake<OssGate>(x);
  reg.msg_factory = Fake<AbstractNetMessageFactory>(x);
  reg.local_node = Fake<const ConnPoolOwner>(x);
  reg.node_store_hooks = Fake<NodeStoreHooks>(x);
  reg.sock_settings = Fake<SockSettings>(x);
  reg.osd_kv = Fake<OsdKVRegistry>(x);
  EXPECT_FALSE(reg.Empty());

  struct Step {
    ProcessSlot slot;
    bool osd_kv_left, sock_left, factory_left;
  };
  std::vector<Step> seen;
  reg.Clear([&](ProcessSlot s) {
    seen.push_back({s, reg.osd_kv.load() != nullptr, reg.sock_settings.load() != nullptr,
                    reg.msg_factory.load() != nullptr});
  });
  const std::vector<Step> want = {
      {ProcessSlot::SyncContext, true, true, true},      {ProcessSlot::ConnPools, true, true, true},
      {ProcessSlot::ChannelSetupHost, true, true, true}, {ProcessSlot::ChunkHandlers, true, true, true},
      {ProcessSlot::AckCache, true, true, true},         {ProcessSlot::MgrGate, true, true, true},
      {ProcessSlot::OssGate, true, true, true},          {ProcessSlot::MsgFactory, true, true, false},
      {ProcessSlot::LocalNode, true, true, false},       {ProcessSlot::NodeStoreHooks, true, true, false},
      {ProcessSlot::SockSettings, true, false, false},   {ProcessSlot::OsdKV, false, false, false},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(seen[i].slot, want[i].slot) << i;
    EXPECT_EQ(seen[i].osd_kv_left, want[i].osd_kv_left) << i;
    EXPECT_EQ(seen[i].sock_left, want[i].sock_left) << i;
    EXPECT_EQ(seen[i].factory_left, want[i].factory_left) << i;
  }
  EXPECT_TRUE(reg.Empty());
}
