// The cluster's maps and node stores as one daemon builds them, and the sync
// context over them: the wiring between the objects, shown through their
// own operations, and what the context reaches.
#include "cluster/sync/cluster_maps.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/pool_store.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/node_msgs.h"
#include "common/config/config_fixture.h"
#include "common/socket_tk.h"
#include "nodes/node.h"
#include "nodes/node_store_clients.h"
#include "nodes/node_store_servers.h"
#include "support/scratch_osd_store.h"

namespace {

std::shared_ptr<Node> OssNode(uint32_t id, const char* ip) {
  NicAddress nic;
  nic.name = "eth0";
  EXPECT_TRUE(SocketTk::IpstrToAddr(ip, &nic.ip));
  return std::make_shared<Node>("oss" + std::to_string(id), id, 8003, 8004, std::list<NicAddress>{nic}, nullptr);
}

// Osd 3 is served by node 12: the oss store finds the node through the osd
// map, a removed node takes its osds out of the map, and their states leave
// the state store with them.
TEST(ClusterMaps, ObjectsAreWiredToEachOther) {
  ClusterMaps maps;
  ASSERT_EQ(maps.osd_mapper->MapOsd(3, 12, 0, nullptr).first, ZarnErr_OK);
  ASSERT_TRUE(maps.oss_nodes->AddNode(OssNode(12, "10.0.0.12")));
  ASSERT_TRUE(
      maps.osd_state_store->SyncStatesFromLists({3}, {OsdReachState_Up}, {OsdConsistencyState_Clean}, false));
  ZarnErr err = ZarnErr_OK;
  std::shared_ptr<Node> node = maps.oss_nodes->RefNodeByOsdID(3, maps.osd_mapper_view.get(), &err);
  ASSERT_NE(node, nullptr) << err;
  EXPECT_EQ(node->num_id, 12u);

  ASSERT_TRUE(maps.oss_nodes->DelNode(12));
  EXPECT_EQ(maps.osd_mapper->GetNodeByOsd(3), 0u) << "the removed node's osd left the map";
  EXPECT_FALSE(maps.osd_state_store->IsStateUpClean(3)) << "and its state the state store";
}

TEST(ClusterMaps, StoresByNodeType) {
  ClusterMaps maps;
  ASSERT_TRUE(maps.oss_nodes->AddNode(OssNode(12, "10.0.0.12")));
  struct {
    uint32_t type;
    NodeStoreServers* store;
    size_t owners;
  } cases[] = {
      {NODETYPE_Mgr, maps.mgr_nodes.get(), 0},
      {NODETYPE_Mds, maps.mds_nodes.get(), 0},
      {NODETYPE_Oss, maps.oss_nodes.get(), 1},
      {NODETYPE_Client, nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maps.servers(c.type), c.store) << c.type;
    EXPECT_EQ(maps.PoolOwnersOf(c.type).size(), c.owners) << c.type;
  }
}

TEST(ClusterMaps, SyncContextReachesTheMapsStoreAndSetting) {
  ClusterMaps maps;
  ScratchOsdStore osds(1, {1});
  ConfigFixture fixture;
  std::unique_ptr<Config> config = fixture.Make({"cluster_addr=10.0.0.1,10.0.0.2"});
  std::unique_ptr<SyncContext> ctx = MakeLiveSyncContext(maps, nullptr, &osds.store(), nullptr, *config);
  EXPECT_EQ(ctx->mgr_nodes, maps.mgr_nodes.get());
  EXPECT_EQ(ctx->mds_nodes, maps.mds_nodes.get());
  EXPECT_EQ(ctx->oss_nodes, maps.oss_nodes.get());
  EXPECT_EQ(ctx->view.osd_map, maps.osd_mapper.get());
  EXPECT_EQ(ctx->view.mirror_map, maps.mirror_mapper.get());
  EXPECT_EQ(ctx->view.standby_map, maps.standby_mapper.get());
  EXPECT_EQ(ctx->view.ec_map, maps.ec_mapper.get());
  EXPECT_EQ(ctx->view.pool_store, maps.pool_store.get());
  using Dirs = std::vector<std::pair<uint16_t, std::string>>;
  EXPECT_EQ(ctx->view.local_osds(), (Dirs{{1, osds.path(1)}}));

  // A received list replaces the setting only when it is as long and new.
  struct {
    const char* received;
    bool replaced;
    const char* after;
  } cases[] = {
      {"10.0.0.1", false, "10.0.0.1,10.0.0.2"},
      {"10.0.0.1,10.0.0.2", false, "10.0.0.1,10.0.0.2"},
      {"10.0.0.1,10.0.0.2,10.0.0.3", true, "10.0.0.1,10.0.0.2,10.0.0.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctx->cluster_addr(c.received), c.replaced) << c.received;
    EXPECT_EQ(config->ClusterAddr(), c.after) << c.received;
  }
}

}  // namespace
