#include "cluster/sync/map_downloads.h"

#include <ctime>
#include <string>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool.h"
#include "cluster/maps/pool_store.h"
#include "cluster/maps/standby_mapper.h"
#include "common/logger.h"
#include "net/server/node_conn_pool.h"
#include "net/sock/node_type.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

namespace MapDownloads {

namespace {

std::list<uint16_t> LocalOsdList(const ClusterView& view) {
  std::list<uint16_t> out;
  for (uint16_t id : view.LocalOsdIds()) out.push_back(id);
  return out;
}

void AfterPromotion(const ClusterView& view, const std::list<uint16_t>& promoted, bool ec) {
  if (promoted.empty()) return;
  if (view.restart_path_lock_sequence) view.restart_path_lock_sequence(PathLockSequenceStart(time(nullptr)));
  auto& reset = ec ? view.reset_ec_master_osd_rpc_err : view.reset_master_osd_rpc_err;
  if (reset) reset(promoted);
}

// One line for the debug log: a pool's osds with their capacity layers,
// the layers grouped by node and the node of each osd, as the pool holds
// them after a download.
std::string DescribePoolOsds(const Pool& pool) {
  const OsdCapacityPools& layers = *pool.osdLayers();
  std::string s = fmt::format("pool_id={}, osds=", pool.GetId());
  const char* sep = "";
  for (uint16_t osd : pool.osds()) {
    s += fmt::format("{}{}", sep, osd);
    sep = ",";
  }
  const std::vector<OsdCapacityPools::Layer> plain = layers.GetLayers();
  const std::vector<OsdCapacityPools::NodeMap> grouped = layers.GetNodeLayers();
  for (size_t t = 0; t < plain.size(); t++) {
    s += fmt::format(", {}=[", OsdCapacityPools::LayerTypeToStr(static_cast<CapacityPoolType>(t)));
    sep = "";
    for (uint16_t osd : plain[t]) {
      s += fmt::format("{}{}", sep, osd);
      sep = ",";
    }
    s += "] by_node=[";
    sep = "";
    if (t < grouped.size())
      for (const auto& [node, osds] : grouped[t]) {
        s += fmt::format("{}{}:", sep, node);
        const char* osd_sep = "";
        for (uint16_t osd : osds) {
          s += fmt::format("{}{}", osd_sep, osd);
          osd_sep = "/";
        }
        sep = ",";
      }
    s += "]";
  }
  s += ", osd_nodes=";
  sep = "";
  for (const auto& [osd, node] : layers.GetOsdToNode()) {
    s += fmt::format("{}{}:{}", sep, osd, node);
    sep = ",";
  }
  return s;
}

}  // namespace

namespace {

void PrintSyncNodesResults(NodeType type, const std::list<uint32_t>& added, const std::list<uint32_t>& removed) {
  if (!added.empty())
    ZLOG_INFO(LogTopic::States, "Added nodes. added_node_size={}, node_type={}", added.size(),
              NodeTypeToStr(type));
  if (!removed.empty())
    ZLOG_INFO(LogTopic::States, "Removed node. removed_node_size={}, node_type={}", removed.size(),
              NodeTypeToStr(type));
}

}  // namespace

bool OssNodes(MgrLink& mgr, NodeStoreServers* oss,
              const std::function<void(const std::shared_ptr<Node>&)>& self_record) {
  std::vector<std::shared_ptr<Node>> nodes;
  ZarnErr err = ZarnErr_RpcSendFailed;
  MgrCall call = mgr.FetchNodes(NODETYPE_Oss, &nodes, nullptr, nullptr, &err);
  if (call == MgrCall::NoMgr) return false;
  if (call != MgrCall::Ok) {
    ZLOG_WARN(LogTopic::General, "Failed to fetch osd nodes. err={}", ZarnErrToStr(err));
    return false;
  }
  if (oss == nullptr) return true;
  std::list<uint32_t> added, removed;
  std::shared_ptr<Node> local = oss->local_node();
  oss->SyncNodes(nodes, added, removed, true, local.get());
  PrintSyncNodesResults(NODETYPE_Oss, added, removed);
  if (self_record && local)
    for (const std::shared_ptr<Node>& n : nodes)
      if (n && n->num_id == local->num_id) {
        self_record(n);
        break;
      }
  return true;
}

bool MdsNodes(MgrLink& mgr, NodeStoreServers* mds) {
  std::vector<std::shared_ptr<Node>> nodes;
  uint32_t root = 0;
  bool mirrored = false;
  ZarnErr err = ZarnErr_RpcSendFailed;
  MgrCall call = mgr.FetchNodes(NODETYPE_Mds, &nodes, &root, &mirrored, &err);
  if (call == MgrCall::NoMgr) return false;
  if (call != MgrCall::Ok) {
    ZLOG_WARN(LogTopic::General, "Failed to fetch client nodes. err={}", ZarnErrToStr(err));
    return false;
  }
  if (mds == nullptr) return true;
  std::list<uint32_t> added, removed;
  mds->SyncNodes(nodes, added, removed, true, nullptr);
  // Kept root ids are only worth a line when the mgr named another one.
  if (!mds->SetRootNodeID(root, false, mirrored) && mds->root_node_id() != root)
    ZLOG_WARN(LogTopic::States, "Failed to set root node id. root_node_id_from_sync={}", root);
  PrintSyncNodesResults(NODETYPE_Mds, added, removed);
  return true;
}

bool Nodes(MgrLink& mgr, NodeStoreServers* oss, NodeStoreServers* mds) {
  return OssNodes(mgr, oss) && MdsNodes(mgr, mds);
}

int64_t PathLockSequenceStart(int64_t now_sec) {
  return static_cast<int64_t>(static_cast<uint64_t>(now_sec) << 32);
}

bool OsdMappings(MgrLink& mgr, const ClusterView& view) {
  ZLOG_DBG(LogTopic::States, "Syncing osd mappings");
  std::list<uint16_t> osds;
  std::list<uint32_t> nodes;
  if (mgr.FetchOsdMappings(&osds, &nodes) != MgrCall::Ok) return false;
  if (view.osd_map == nullptr) return true;
  return view.osd_map->SyncOsdsFromLists(osds, nodes);
}

bool MirrorGroups(MgrLink& mgr, const ClusterView& view) {
  std::list<uint16_t> ids, masters, slaves;
  if (mgr.FetchMirrorGroups(&ids, &masters, &slaves) != MgrCall::Ok) return false;
  if (view.mirror_map != nullptr) {
    std::list<uint16_t> local = LocalOsdList(view);
    std::list<uint16_t> promoted;
    // A refused download (lists of unequal length) leaves every view as it was.
    if (!view.mirror_map->SyncGroupsFromLists(ids, masters, slaves, view.local_node_id, &local, promoted))
      return false;
    AfterPromotion(view, promoted, false);
  }
  if (view.sync_osd_store_mirror_groups) view.sync_osd_store_mirror_groups(ids, masters, slaves);
  return true;
}

bool StandbyGroups(MgrLink& mgr, const ClusterView& view) {
  std::list<uint16_t> ids, masters, standbys;
  if (mgr.FetchStandbyGroups(&ids, &masters, &standbys) != MgrCall::Ok) return false;
  if (view.standby_map != nullptr && !view.standby_map->SyncGroupsFromLists(ids, masters, standbys)) return false;
  if (view.sync_osd_store_standby_groups) view.sync_osd_store_standby_groups(ids, masters, standbys);
  return true;
}

bool ECGroups(MgrLink& mgr, const ClusterView& view) {
  ZLOG_DBG(LogTopic::States, "Syncing ec groups");
  std::list<uint16_t> ids;
  std::list<ECGroup> groups;
  if (mgr.FetchECGroups(&ids, &groups) != MgrCall::Ok) return false;
  if (view.ec_map != nullptr) {
    std::list<uint16_t> promoted;
    if (!view.ec_map->SyncECGroupMapFromLists(ids, groups, LocalOsdList(view), promoted)) return false;
    AfterPromotion(view, promoted, true);
  }
  if (view.sync_osd_store_ec_groups) view.sync_osd_store_ec_groups(ids, groups);
  if (view.check_local_osd_nonblock_for_ec) view.check_local_osd_nonblock_for_ec();
  return true;
}

bool Pools(MgrLink& mgr, const ClusterView& view) {
  std::vector<std::shared_ptr<Pool>> pools;
  MgrCall call = mgr.FetchPools(&pools);
  if (call == MgrCall::NoMgr) return false;
  if (call == MgrCall::Ok && view.pool_store != nullptr) {
    view.pool_store->SyncFromVector(pools);
    if (LogEnabled(LogTopic::Pool, LogDbg))
      for (const auto& pool : pools)
        if (pool) ZLOG_DBG(LogTopic::Pool, "Synced pool. {}", DescribePoolOsds(*pool));
  }
  return true;
}

}  // namespace MapDownloads
