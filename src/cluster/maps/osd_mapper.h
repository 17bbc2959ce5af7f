// Which node serves each osd of the cluster, and a capacity figure per osd
// with their total. The App owns one; any thread looks up, the coresync
// thread, the mgr's map/unmap handlers and the node store change it. Its
// reader/writer lock comes before the locks of the attached osd state store
// and pool store, which it calls while holding it; the etcd members hold it
// across their etcd calls.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "cluster/maps/etcd_fwd.h"
#include "common/zarn_err.h"

class OsdQuotaStores;
class OsdStateStore;
class PoolStore;

class OsdMapper {
 public:
  explicit OsdMapper(std::shared_ptr<etcd::ETCDClient> client = {});

  void AttachStateStore(OsdStateStore* store);
  void AttachPoolStore(PoolStore* store);
  void AttachQuotaStores(OsdQuotaStores* stores);

  // Maps one osd; a remap of a mapped osd only changes its node. A new osd
  // goes into `pool` of an attached pool store (undone when that refuses) and
  // into the state store as pend/clean. `existed` may be null.
  std::pair<ZarnErr, bool> MapOsd(uint16_t osd, uint32_t node, uint16_t pool, bool* existed);
  bool UnmapOsd(uint16_t osd);
  bool UnmapByNodeID(uint32_t node);

  // Replaces the whole map from two parallel lists; unequal lengths are
  // refused as a whole (ERR line, map untouched, false).
  bool SyncOsdsFromLists(const std::list<uint16_t>& osd_ids, const std::list<uint32_t>& node_ids);

  uint32_t GetNodeByOsd(uint16_t osd) const;
  bool HasOsd(uint16_t osd) const;
  size_t GetSize() const;
  void GetMappingAsLists(std::list<uint16_t>& osd_ids, std::list<uint32_t>& node_ids) const;
  void GetMapping(std::map<uint16_t, uint32_t>& out) const;
  void GetOsdsByNode(uint32_t node, std::list<uint16_t>& out) const;

  // Capacities are opaque figures; an unmapped osd loses its own.
  void SetCapacity(uint16_t osd, uint64_t capacity);
  uint64_t GetCapacity(uint16_t osd) const;
  uint64_t GetCapacityTotal() const;
  std::map<uint16_t, uint64_t> GetCapacities() const;

  // For the map persistence: set by every change of either map.
  bool IsChanged() const;
  void SetChanged(bool changed);

  // Two records in etcd: osd_map_key holds hex osd = hex node (1A=12C),
  // osd_capacity_key hex osd = decimal capacity (1A=1000).
  void ExportToStringMapsUnlocked(std::map<std::string, std::string>& osds,
                                  std::map<std::string, std::string>& capacities) const;
  // Replace the maps from records; the osd import registers every osd with
  // the attached state store (pend/clean when unknown), quota stores and
  // pool store (default pool). Caller holds the lock exclusive.
  void ImportOsdsUnlocked(const std::map<std::string, std::string>& in);
  void ImportCapacitiesUnlocked(const std::map<std::string, std::string>& in);
  [[nodiscard]] ZarnErr SaveToETCD();
  // The osd record moves from osd_map_legacy_key when only that exists. An
  // empty osd record changes nothing and leaves the capacities unread; a
  // failed capacity read keeps the osd map loaded.
  [[nodiscard]] ZarnErr LoadFromETCD();

 private:
  void rmFromStoresUnlocked(uint16_t osd);

  std::shared_ptr<etcd::ETCDClient> client_;
  mutable std::shared_mutex lock_;
  std::map<uint16_t, uint32_t> osdToNode_;
  std::map<uint16_t, uint64_t> capacities_;
  uint64_t capacityTotal_ = 0;
  OsdStateStore* stateStore_ = nullptr;
  PoolStore* poolStore_ = nullptr;
  OsdQuotaStores* quotaStores_ = nullptr;
  bool changed_ = false;
};
