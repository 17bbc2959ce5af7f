// The osd map in etcd: the osd record and the capacity record.
#include "cluster/maps/osd_mapper.h"

#include <mutex>

#include "cluster/maps/map_etcd_calls.h"
#include "cluster/maps/osd_quota_stores.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/pool_store.h"
#include "common/config/serde.h"
#include "common/logger.h"
#include "common/string_tk.h"

void OsdMapper::ExportToStringMapsUnlocked(std::map<std::string, std::string>& osds,
                                           std::map<std::string, std::string>& capacities) const {
  for (const auto& [osd, node] : osdToNode_) osds[StringTk::UIntToHexStr(osd)] = StringTk::UIntToHexStr(node);
  for (const auto& [osd, cap] : capacities_) capacities[StringTk::UIntToHexStr(osd)] = StringTk::UInt64ToStr(cap);
}

void OsdMapper::ImportOsdsUnlocked(const std::map<std::string, std::string>& in) {
  osdToNode_.clear();
  for (const auto& [key, value] : in)
    osdToNode_[static_cast<uint16_t>(StringTk::StrHexToUInt(key))] = StringTk::StrHexToUInt(value);
  const CombinedOsdState fresh(OsdReachState_Pend, OsdConsistencyState_Clean);
  for (const auto& [osd, node] : osdToNode_) {
    if (stateStore_ != nullptr) {
      CombinedOsdState known;
      if (!stateStore_->GetState(osd, known)) {
        ZLOG_WARN(LogTopic::General, "Failed to find osd in osd_state, consistency state is lost. osd={}", osd);
        ZLOG_WARN(LogTopic::General, "Adding default state. osd={}, state={}", osd,
                  OsdStateStore::StateToStr(fresh));
        stateStore_->AddIfNotExists(osd, fresh);
      }
      if (quotaStores_ != nullptr) quotaStores_->AddStore(osd, true);
    }
    if (poolStore_ != nullptr) (void)poolStore_->AddOsd(osd, node, PoolStore::DEFAULT_POOL_ID, true);  // logged
  }
}

void OsdMapper::ImportCapacitiesUnlocked(const std::map<std::string, std::string>& in) {
  capacities_.clear();
  for (const auto& [key, value] : in)
    capacities_[static_cast<uint16_t>(StringTk::StrHexToUInt(key))] = StringTk::StrToUInt64(value);
  capacityTotal_ = 0;
  for (const auto& [osd, cap] : capacities_) capacityTotal_ += cap;
}

ZarnErr OsdMapper::SaveToETCD() {
  std::unique_lock lk(lock_);
  std::map<std::string, std::string> osds, capacities;
  ExportToStringMapsUnlocked(osds, capacities);
  map_etcd::Reply r = map_etcd::Set(client_, &etcd::ETCDClient::osd_map_key, serde::ToStr(osds));
  if (!r.ok()) {
    ZLOG_WARN(LogTopic::General, "Failed to save osd mappings");
    return r.err();
  }
  r = map_etcd::Set(client_, &etcd::ETCDClient::osd_capacity_key, serde::ToStr(capacities));
  if (!r.ok()) {
    ZLOG_WARN(LogTopic::General, "Failed to save osd capacity mappings");
    return r.err();
  }
  changed_ = false;
  return ZarnErr_OK;
}

ZarnErr OsdMapper::LoadFromETCD() {
  std::unique_lock lk(lock_);
  map_etcd::Reply r =
      map_etcd::GetMovingLegacy(client_, &etcd::ETCDClient::osd_map_key, &etcd::ETCDClient::osd_map_legacy_key);
  if (!r.ok()) return r.err();
  if (r.value.empty()) {
    ZLOG_WARN(LogTopic::General, "Found empty osd map file");
    return ZarnErr_OK;
  }
  std::map<std::string, std::string> osds;
  serde::FromBuf(r.value.data(), static_cast<int>(r.value.size()), osds);
  ImportOsdsUnlocked(osds);

  r = map_etcd::Get(client_, &etcd::ETCDClient::osd_capacity_key);
  if (!r.ok()) return r.err();
  if (r.value.empty()) {
    ZLOG_WARN(LogTopic::General, "Found empty osd capacity file");
    return ZarnErr_OK;
  }
  std::map<std::string, std::string> capacities;
  serde::FromBuf(r.value.data(), static_cast<int>(r.value.size()), capacities);
  ImportCapacitiesUnlocked(capacities);
  changed_ = true;
  return ZarnErr_OK;
}
