#include "cluster/groups/pair_group_creator.h"

#include <fmt/format.h>

#include <utility>

#include "cluster/maps/group_id.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "nodes/node_store_servers.h"

const PairKind kMirrorPairKind = {
    SetGroupCommand::Kind::Mirror,
    false,
    true,
    false,
    "Osd size differs. Automatic mode does not take this into account. It is recommended that all osds have the "
    "same size when the same size when useing automatic mode",
    "No osds without a mirror group found. Mirror groups have not been changed.",
    LogErr,
    "No osds without a mirror group found. Mirror groups have not been changed",
    "Odd number of osds detected. One osd left without a mirror group.",
    LogErr,
    "Odd number of osds detected. One osd left without a mirror group",
    "Could not add mirror group: Requested master osd is not a member of a pool.",
    "No second osd for mirror group found.",
    LogErr,
    "No second osd for mirror group found",
    "",
    LogErr,
    "Created new mirror group using osds, but both osds are located on the same server. master_osd={}, "
    "slave_osd={}",
    LogErr,
    "Oss osd unused, because no second osd available. osd_num_id={}",
    "Mirror mirror group successfully set: groupID ",
    " -> osd IDs ",
    "Set mirror group successfully. new_group_id={}, new_osd_id={}, slave_osd_id={}",
    "Failed to add mirror group: masterOsdID ",
    "; slaveOsdID ",
    "; Error: ",
    "Failed to add mirror group. master_osd_id={}, slave_osd_id={}, err={}",
    "Mirror mirror group with ID ",
    "One of the osds is already mapped to a mirror group.",
};

const PairKind kStandbyPairKind = {
    SetGroupCommand::Kind::Standby,
    true,
    false,
    true,
    nullptr,
    "No osds without a standby group found. standby groups have not been changed.",
    LogFatal,
    "No osds without a standby group found. standby groups have not been changed",
    "Odd number of osds detected. One osd left without a standby group.",
    LogWarn,
    "Odd number of osds detected. One osd left without a standby group",
    "Could not add standby group: Requested master osd is not a member of a pool.",
    "No second osd for standby group found.",
    LogFatal,
    "No second osd for standby group found",
    "Created new standby group using osds ",
    LogWarn,
    "Created new standby group using osds, but both osds are located on the same server. master_osd={}, "
    "slave_osd={}",
    LogWarn,
    "Oss osd unused, because no second osd available. osd_id={}",
    "Set standby group succeefully. group_id: ",
    " -> osd ids ",
    "Set standby group succeefully. group_id={}, osd_ids={}, slave_osd_id={}",
    "Failed to add standby group: master_osd_id ",
    "; slave_osd_id ",
    "; err: ",
    "Failed to add standby group. master_osd_id={}, slave_osd_id={}, err={}",
    "standby group with ID ",
    "One of the osds is already mapped to a standby group.",
};

uint16_t PairGroupCreator::GenerateID(const std::list<uint16_t>* ids) { return GenerateGroupID(ids); }

uint16_t PairGroupCreator::GenerateUniqueID(const OsdMapper* map, const std::list<uint16_t>* ids) const {
  std::set<uint16_t> used;
  if (ids != nullptr) used.insert(ids->begin(), ids->end());
  for (uint32_t c = 1; c <= 65534; c++) {
    auto id = static_cast<uint16_t>(c);
    if (used.count(id) != 0) continue;
    if (map != nullptr && map->GetNodeByOsd(id) != 0) continue;
    return id;
  }
  return 0;
}

bool PairGroupCreator::RmOsdsFromExistingGroups(const std::list<uint16_t>* masters,
                                                const std::list<uint16_t>* seconds) {
  if (masters == nullptr || seconds == nullptr || free_osds == nullptr) return true;
  bool ok = true;
  auto m = masters->begin();
  auto s = seconds->begin();
  for (; ok && m != masters->end() && s != seconds->end(); ++m, ++s) {
    ok = free_osds->UnmapOsd(*m);
    if (ok) ok = free_osds->UnmapOsd(*s);
  }
  return ok;
}

uint16_t PairGroupCreator::FindNextOsd(uint32_t avoid_node_id, uint16_t pool_id) {
  return FindNext({avoid_node_id}, pool_id, false, LogTopic::Mirroring);
}

void PairGroupCreator::choosePair(std::map<uint32_t, uint64_t>* counts, uint16_t* first, uint16_t* second,
                                  bool by_address) const {
  uint32_t k1 = NodeOf(*first);
  uint32_t k2 = NodeOf(*second);
  if (by_address) {
    k1 = HostAddress(k1);
    k2 = HostAddress(k2);
  }
  uint64_t c1 = (*counts)[k1];
  uint64_t c2 = (*counts)[k2];
  if (c2 < c1) {
    std::swap(*first, *second);
    (*counts)[k2]++;
  } else {
    (*counts)[k1]++;
  }
}

bool PairGroupCreator::isRootSlave(uint16_t second) const {
  return kind_.mirror_rules && node_type == NODETYPE_Mds && meta_nodes != nullptr &&
         second == meta_nodes->root_node_id();
}

bool MirrorGroupCreator::CheckSizeOfOsds() const { return CheckSizes(LogTopic::Mirroring, kind_.size_log); }

ZarnErr PairGroupCreator::GenerateGroups(std::list<uint16_t>* out_ids, std::list<OsdGroup>* out_groups,
                                         const std::list<uint16_t>* used_ids) {
  const LogTopic topic = LogTopic::Mirroring;
  size_t n = FreeCount();
  if (n == 0) {
    Out(kind_.no_free_out);
    ZLOG(topic, kind_.no_free_level, "{}", kind_.no_free_log);
    return ZarnErr_InternalError;
  }
  ZarnErr result = ZarnErr_OK;
  if (n % 2 != 0) {
    Warn(kind_.odd_warn);
    ZLOG(topic, kind_.odd_level, "{}", kind_.odd_log);
    result = ZarnErr_InvalidArgument;
  }
  if (kind_.size_log != nullptr && !CheckSizes(LogTopic::Mirroring, kind_.size_log))
    result = ZarnErr_InvalidArgument;
  std::list<uint16_t> ids;
  if (used_ids != nullptr) ids = *used_ids;
  std::map<uint32_t, uint64_t> master_counts;
  bool root_seen = false;
  size_t left = n;
  while (left >= 2) {
    uint16_t master = FindNextOsd(0, kAnyPool);
    uint16_t pool = kAnyPool;
    if (kind_.pool_rule_always || node_type == NODETYPE_Oss) {
      std::shared_ptr<Pool> p = pools != nullptr ? pools->GetPoolByOsdId(master) : nullptr;
      if (!p) {
        Err(kind_.no_pool_err);
        return ZarnErr_InternalError;
      }
      pool = p->GetId();
    }
    uint16_t second = FindNextOsd(NodeOf(master), pool);
    if (second != 0) {
      bool by_address = !kind_.mirror_rules || node_type == NODETYPE_Mds || node_type == NODETYPE_Oss;
      choosePair(&master_counts, &master, &second, by_address);
    } else {
      second = FindNextOsd(0, pool);
      if (second == 0) {
        Out(kind_.no_second_out);
        ZLOG(topic, kind_.no_second_level, "{}", kind_.no_second_log);
        return ZarnErr_InternalError;
      }
      Warn(fmt::format("{}{} and {}, but both osds are located on the same server.", kind_.same_server_lead,
                       master, second));
      ZLOG(topic, kind_.same_server_level, fmt::runtime(kind_.same_server_log), master, second);
      result = ZarnErr_InvalidArgument;
    }
    if (isRootSlave(second)) root_seen = true;
    uint16_t id = kind_.unique_ids_allowed && unique_ids ? GenerateUniqueID(osd_map, &ids) : GenerateID(&ids);
    out_ids->push_back(id);
    out_groups->push_back(OsdGroup{master, second});
    ids.push_back(id);
    left = FreeCount();
    if (left < 2 && root_seen)
      for (OsdGroup& g : *out_groups) std::swap(g.master, g.slave);
  }
  if (left == 0) return result;
  uint16_t o = FindNextOsd(0, kAnyPool);
  Warn(fmt::format("Storage osd with osdNumID {} unused, because no second osd available.", o));
  ZLOG(topic, kind_.one_left_level, fmt::runtime(kind_.one_left_log), o);
  return ZarnErr_InvalidArgument;
}

ZarnErr PairGroupCreator::AddGroupComm(uint16_t master, uint16_t second, uint16_t group_id,
                                       uint16_t& new_group_id) const {
  SetGroupCommand cmd;
  cmd.kind = kind_.command;
  cmd.node_type = node_type;
  cmd.master = master;
  cmd.second = second;
  cmd.group_id = group_id;
  cmd.allow_update = true;
  return SendCommand(cmd, new_group_id);
}

int PairGroupCreator::AddGroup(uint16_t master, uint16_t second, uint16_t group_id) {
  if (isRootSlave(second)) std::swap(master, second);
  uint16_t new_id = 0;
  ZarnErr r = AddGroupComm(master, second, group_id, new_id);
  if (r == ZarnErr_OK) {
    Out(fmt::format("{}{}{}{}, {}", kind_.set_out, new_id, kind_.set_mid, master, second));
    ZLOG_INFO(LogTopic::General, fmt::runtime(kind_.set_log), new_id, master, second);
    return 0;
  }
  std::string text;
  if (r == ZarnErr_UknownNode || r == ZarnErr_UnknownOsd)
    text = ZarnErrToStr(r);
  else if (r == ZarnErr_AlreadyExist)
    text = fmt::format("{}{} already exists.", kind_.exists_text, group_id);
  else if (r == ZarnErr_InUse)
    text = kind_.in_use_text;
  else
    text = "Internal error (Please check metadata server log).";
  Err(fmt::format("{}{}{}{}{}{}", kind_.fail_err, master, kind_.fail_mid, second, kind_.fail_tail, text));
  ZLOG_ERR(LogTopic::General, fmt::runtime(kind_.fail_log), master, second, text);
  return 1;
}

bool PairGroupCreator::CreateGroups(ZarnErr generate_result, const std::list<uint16_t>* ids,
                                    const std::list<OsdGroup>* groups) {
  if (generate_result != ZarnErr_OK && !(generate_result == ZarnErr_InvalidArgument && force_create)) return true;
  if (dry_run) return true;
  if (ids == nullptr || groups == nullptr) return true;
  auto id = ids->begin();
  auto g = groups->begin();
  for (; id != ids->end() && g != groups->end(); ++id, ++g)
    if (AddGroup(g->master, g->slave, *id) != 0) return false;
  return true;
}
