// The cluster as one storage server knows it: the maps of the osds and
// their groups, the pools, the osd states and the node stores of the mgr,
// metadata, storage and client nodes, which the mgr's downloads, pushes and
// heartbeats fill. Built wired to each other: the oss store finds the node
// of an osd through the osd map (and a removed node's osds leave the map),
// the osd map drops the states of the osds it unmaps, and the pool store
// reads the group maps. The application owns one from start-up to exit;
// each object guards itself, so any thread may use them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class Config;
class ConnPoolOwner;
class MgrLink;
class OsdStore;
class SyncedStoragePaths;
struct SyncContext;
class ECMapper;
class MirrorMapper;
class NodeStoreClients;
class NodeStoreServers;
class OsdMapper;
class OsdMapperNodeView;
class OsdStateStore;
class PoolStore;
class StandbyMapper;

struct ClusterMaps {
  ClusterMaps();
  ~ClusterMaps();
  ClusterMaps(const ClusterMaps&) = delete;
  ClusterMaps& operator=(const ClusterMaps&) = delete;

  // The mgr, mds or oss store; null for another node type.
  NodeStoreServers* servers(uint32_t node_type) const;
  // The nodes of that store (none for another type), for the socket
  // connection detector.
  std::vector<std::shared_ptr<ConnPoolOwner>> PoolOwnersOf(uint32_t node_type) const;

  // Deleted in reverse order: the node stores before the maps they look up,
  // the pool store before the maps it refers to.
  std::unique_ptr<OsdMapper> osd_mapper;
  std::unique_ptr<OsdMapperNodeView> osd_mapper_view;
  std::unique_ptr<MirrorMapper> mirror_mapper;
  std::unique_ptr<ECMapper> ec_mapper;
  std::unique_ptr<StandbyMapper> standby_mapper;
  // The mds mirror groups.
  std::unique_ptr<MirrorMapper> meta_mirror_mapper;
  std::unique_ptr<PoolStore> pool_store;
  std::unique_ptr<OsdStateStore> osd_state_store;
  std::unique_ptr<NodeStoreServers> mgr_nodes;
  std::unique_ptr<NodeStoreServers> mds_nodes;
  std::unique_ptr<NodeStoreServers> oss_nodes;
  std::unique_ptr<NodeStoreClients> client_nodes;
};

// The sync threads' context over `maps`: the mgr link, the node stores, the
// view's maps, its reach into `store` and `paths` (BindOsdStoreViews; either
// may be null) and the mgr address lists offered to `config`'s cluster_addr.
// The caller adds this node's id, heartbeat, NIC lists and directory
// descriptors. Everything given outlives the context.
std::unique_ptr<SyncContext> MakeLiveSyncContext(ClusterMaps& maps, MgrLink* mgr, OsdStore* store,
                                                 SyncedStoragePaths* paths, Config& config);
