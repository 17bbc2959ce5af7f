#include "cluster/sync/cluster_maps.h"

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/pool_store.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/node_msgs.h"
#include "cluster/sync/osd_state_bindings.h"
#include "common/config/config.h"
#include "nodes/node.h"
#include "nodes/node_store_clients.h"
#include "nodes/node_store_servers.h"

ClusterMaps::ClusterMaps()
    : osd_mapper(std::make_unique<OsdMapper>()),
      osd_mapper_view(std::make_unique<OsdMapperNodeView>(osd_mapper.get())),
      mirror_mapper(std::make_unique<MirrorMapper>(osd_mapper.get(), nullptr)),
      ec_mapper(std::make_unique<ECMapper>(osd_mapper.get(), nullptr)),
      standby_mapper(std::make_unique<StandbyMapper>(osd_mapper.get(), nullptr)),
      meta_mirror_mapper(std::make_unique<MirrorMapper>(osd_mapper.get(), nullptr)),
      pool_store(std::make_unique<PoolStore>(mirror_mapper.get(), ec_mapper.get(), standby_mapper.get(),
                                             osd_mapper.get(), false)),
      osd_state_store(std::make_unique<OsdStateStore>(NODETYPE_Oss)),
      mgr_nodes(std::make_unique<NodeStoreServers>(NODETYPE_Mgr, true)),
      mds_nodes(std::make_unique<NodeStoreServers>(NODETYPE_Mds, true)),
      oss_nodes(std::make_unique<NodeStoreServers>(NODETYPE_Oss, false)),
      client_nodes(std::make_unique<NodeStoreClients>(true)) {
  oss_nodes->AttachOsdMapper(osd_mapper_view.get());
  osd_mapper->AttachStateStore(osd_state_store.get());
}

ClusterMaps::~ClusterMaps() = default;

NodeStoreServers* ClusterMaps::servers(uint32_t node_type) const {
  switch (node_type) {
    case NODETYPE_Mds: return mds_nodes.get();
    case NODETYPE_Oss: return oss_nodes.get();
    case NODETYPE_Mgr: return mgr_nodes.get();
    default: return nullptr;
  }
}

std::vector<std::shared_ptr<ConnPoolOwner>> ClusterMaps::PoolOwnersOf(uint32_t node_type) const {
  std::vector<std::shared_ptr<ConnPoolOwner>> owners;
  if (NodeStoreServers* store = servers(node_type))
    for (auto& n : store->RefAllNodes()) owners.push_back(std::move(n));
  return owners;
}

std::unique_ptr<SyncContext> MakeLiveSyncContext(ClusterMaps& maps, MgrLink* mgr, OsdStore* store,
                                                 SyncedStoragePaths* paths, Config& config) {
  auto ctx = std::make_unique<SyncContext>();
  ctx->mgr = mgr;
  ctx->mgr_nodes = maps.mgr_nodes.get();
  ctx->mds_nodes = maps.mds_nodes.get();
  ctx->oss_nodes = maps.oss_nodes.get();
  Config* c = &config;
  // Only the UDP server's thread offers lists, so read and replace need no
  // common lock.
  ctx->cluster_addr = [c](const std::string& received) {
    if (!GetAllMgrIpRespMsgEx::Replaces(c->ClusterAddr(), received)) return false;
    c->SetClusterAddr(received);
    return true;
  };
  ClusterView& view = ctx->view;
  BindOsdStoreViews(view, store, paths);
  view.osd_map = maps.osd_mapper.get();
  view.mirror_map = maps.mirror_mapper.get();
  view.standby_map = maps.standby_mapper.get();
  view.ec_map = maps.ec_mapper.get();
  view.pool_store = maps.pool_store.get();
  return ctx;
}
