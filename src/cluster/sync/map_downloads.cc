#include "cluster/sync/map_downloads.h"

#include <ctime>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "cluster/maps/standby_mapper.h"
#include "common/logger.h"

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

}  // namespace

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
  if (view.standby_map != nullptr && !view.standby_map->SyncGroupsFromLists(ids, masters, standbys))
    return false;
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
  if (call == MgrCall::Ok && view.pool_store != nullptr) view.pool_store->SyncFromVector(pools);
  return true;
}

}  // namespace MapDownloads
