// The EC group map in etcd: the group record, the snapshot of planned
// master switches, and the shape index.
#include "cluster/maps/ec_mapper.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "cluster/maps/map_etcd_calls.h"
#include "cluster/maps/pool_store.h"
#include "common/logger.h"
#include "common/string_tk.h"

void ECMapper::ExportToStringMapUnlocked(std::map<std::string, std::string>& out) const {
  for (const auto& [id, g] : groups_) {
    // Two commas between the master and the first osd: readers drop empty
    // fields, and the record has always been written this way.
    std::string value = StringTk::UIntToHexStr(g.k) + "," + StringTk::UIntToHexStr(g.m) + "," +
                        StringTk::UIntToHexStr(g.master) + ",";
    for (uint16_t osd : g.osds) value += "," + StringTk::UIntToHexStr(osd);
    out[StringTk::UIntToHexStr(id)] = value;
  }
}

void ECMapper::ImportFromStringMapUnlocked(std::map<std::string, std::string>& in) {
  groups_.clear();
  for (const auto& [key, value] : in) {
    uint16_t id = static_cast<uint16_t>(StringTk::StrHexToUInt(key));
    std::vector<std::string> fields;
    StringTk::explode(value, ',', &fields);
    ECGroup g;
    bool whole = false;
    if (fields.size() >= 3) {
      g.k = static_cast<uint16_t>(StringTk::StrHexToUInt(fields[0]));
      g.m = static_cast<uint16_t>(StringTk::StrHexToUInt(fields[1]));
      whole = fields.size() >= 3 + static_cast<size_t>(g.k) + g.m;
    }
    if (!whole) {
      ZLOG_ERR(LogTopic::General, "Corrupt importMap supplied");
      groups_[id] = ECGroup{};
      continue;
    }
    g.master = static_cast<uint16_t>(StringTk::StrHexToUInt(fields[2]));
    for (size_t i = 3; i < 3 + static_cast<size_t>(g.k) + g.m; i++)
      g.osds.push_back(static_cast<uint16_t>(StringTk::StrHexToUInt(fields[i])));
    uint16_t master = g.master;
    groups_[id] = std::move(g);
    if (poolStore_ == nullptr) continue;
    // Failures are logged.
    if (auto pool = poolStore_->GetPoolByOsdId(master)) (void)poolStore_->AddECGroup(id, pool->GetId(), true);
  }
}

ZarnErr ECMapper::SaveToETCD() {
  std::unique_lock lk(lock_);
  map_etcd::Record record;
  ExportToStringMapUnlocked(record);
  map_etcd::Reply r = map_etcd::SetRecord(client_, &etcd::ETCDClient::oss_ec_key, record);
  if (r.ok()) {
    changed_ = false;
    return ZarnErr_OK;
  }
  ZLOG_ERR(LogTopic::General, "Failed to save oss ec group mappings, err={}", r.status.ToStr());
  return r.err();
}

ZarnErr ECMapper::LoadFromETCD() {
  std::unique_lock lk(lock_);
  return map_etcd::UseRecord(map_etcd::Get(client_, &etcd::ETCDClient::oss_ec_key),
                             [this](map_etcd::Record& record) {
                               ImportFromStringMapUnlocked(record);
                               changed_ = true;
                             });
}

ZarnErr ECMapper::SaveSnapshotToETCD(NodeType type, std::string& switches) {
  if (type != NODETYPE_Oss) return ZarnErr_InternalError;
  std::unique_lock lk(lock_);
  map_etcd::Record snapshot;
  MakeSnapshotMapUnlocked(switches, snapshot);
  map_etcd::Reply r = map_etcd::SetRecord(client_, &etcd::ETCDClient::oss_ec_snapshot_key, snapshot);
  if (!r.ok()) {
    ZLOG_ERR(LogTopic::General, "Failed to save oss ec group mappings snapshot, err={}", r.status.ToStr());
    return r.err();
  }
  SyncSnapshotUnlocked(snapshot);
  return ZarnErr_OK;
}

ZarnErr ECMapper::LoadSnapshotFromETCD(NodeType type) {
  std::unique_lock lk(lock_);
  if (type != NODETYPE_Oss) return ZarnErr_InternalError;
  return map_etcd::UseRecord(map_etcd::Get(client_, &etcd::ETCDClient::oss_ec_snapshot_key),
                             [this](map_etcd::Record& snapshot) { SyncSnapshotUnlocked(snapshot); });
}

void ECMapper::MakeSnapshotMapUnlocked(const std::string& switches,
                                       std::map<std::string, std::string>& out) const {
  std::vector<std::string> items;
  StringTk::explode(switches, ',', &items);
  std::map<uint16_t, uint16_t> chosen;
  for (const std::string& item : items) {
    size_t colon = item.find(':');
    if (colon == std::string::npos) {
      ZLOG_INFO(LogTopic::General, "Invalid arg. switch={}", item);
      continue;
    }
    uint16_t group = static_cast<uint16_t>(StringTk::StrToUInt(item.substr(0, colon)));
    uint16_t osd = static_cast<uint16_t>(StringTk::StrToUInt(item.substr(colon + 1)));
    auto it = groups_.find(group);
    if (it == groups_.end() ||
        std::find(it->second.osds.begin(), it->second.osds.end(), osd) == it->second.osds.end()) {
      ZLOG_INFO(LogTopic::General, "Ignore invalid. switch={}", item);
      continue;
    }
    chosen[group] = osd;
  }
  for (const auto& [id, g] : groups_) {
    uint16_t master = g.master;
    if (auto it = chosen.find(id); it != chosen.end()) {
      ZLOG_INFO(LogTopic::General, "Switching group: {} into snapshot, (master: {}=>{})", id, g.master,
                it->second);
      master = it->second;
    } else {
      ZLOG_DBG(LogTopic::General, "Save group: {} into snapshot, (master: {})", id, g.master);
    }
    out[StringTk::UIntToStr(id)] = StringTk::UIntToStr(master);
  }
}

void ECMapper::SyncSnapshotUnlocked(std::map<std::string, std::string>& in) {
  snapshotMasters_.clear();
  for (const auto& [key, value] : in)
    snapshotMasters_[static_cast<uint16_t>(StringTk::StrToUInt(key))] =
        static_cast<uint16_t>(StringTk::StrToUInt(value));
}

std::map<uint16_t, uint16_t> ECMapper::GetSnapshotMasters() const {
  std::shared_lock lk(lock_);
  return snapshotMasters_;
}

void ECMapper::ExportToPatternMap(std::map<std::string, std::vector<unsigned short>>& out) const {
  std::shared_lock lk(lock_);
  out.clear();
  for (const auto& [id, g] : groups_)
    out[StringTk::UIntToStr(g.k) + "," + StringTk::UIntToStr(g.m)].push_back(id);
}
