#include "cluster/groups/ec_group_creator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cluster/maps/group_id.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "common/string_tk.h"

namespace {
constexpr const char* kSizeText =
    "Osd size differs. Automatic mode does not take this into account. It is recommended that all storage osds "
    "have the same size when using automatic mode.";
}  // namespace

uint16_t ECGroupCreator::GenerateID(const std::list<uint16_t>* ids) { return GenerateGroupID(ids); }

bool ECGroupCreator::RmOsdsFromExistingECGroups(const std::list<ECGroup>* groups) {
  if (groups == nullptr || free_osds == nullptr) return true;
  for (const ECGroup& g : *groups)
    for (uint16_t osd : g.osds)
      if (!free_osds->UnmapOsd(osd)) return false;
  return true;
}

bool ECGroupCreator::CheckSizeOfOsds() const { return CheckSizes(LogTopic::Ec, kSizeText); }

uint16_t ECGroupCreator::FindNextOsd(std::vector<uint32_t> avoid_node_ids, uint16_t pool_id) {
  return FindNext(avoid_node_ids, pool_id, true, LogTopic::Ec);
}

void ECGroupCreator::ChooseMasterOsd(std::map<uint32_t, uint64_t>* counts, std::vector<uint16_t>& osds,
                                     uint16_t* master) const {
  if (osds.empty()) return;
  // When no host is below the start count the first member stays master.
  uint16_t best = osds.front();
  uint32_t best_key = HostAddress(NodeOf(best));
  uint64_t best_count = 65535;
  for (uint16_t osd : osds) {
    uint32_t key = HostAddress(NodeOf(osd));
    uint64_t count = (*counts)[key];
    if (count < best_count) {
      best = osd;
      best_count = count;
      best_key = key;
    }
  }
  *master = best;
  (*counts)[best_key]++;
}

ZarnErr ECGroupCreator::GenerateECGroups(std::list<uint16_t>* out_ids, std::list<ECGroup>* out_groups,
                                         const std::list<uint16_t>* used_ids, int k, int m) {
  const LogTopic topic = LogTopic::Ec;
  // A mode the arithmetic cannot use would divide by zero below and be
  // refused by every storage server anyway.
  if (k < 1 || m < 1 || static_cast<uint32_t>(k) + static_cast<uint32_t>(m) > ECGroup::kMaxOsds) {
    Err(fmt::format("Invalid erasure code mode: k={} m={}", k, m));
    ZLOG_ERR(topic, "Invalid erasure code mode. k={} m={}", k, m);
    return ZarnErr_InternalError;
  }
  const size_t size = static_cast<size_t>(k + m);
  size_t n = FreeCount();
  if (n < size) {
    Out("No osds without an ec group found. ec groups have not been changed.");
    ZLOG_ERR(topic, "No osds without an ec group found. ec groups have not been changed.");
    return ZarnErr_InternalError;
  }
  ZarnErr result = ZarnErr_OK;
  size_t r = n % size;
  if (r != 0) {
    Warn(fmt::format("Odd number of osds detected. {} osds left without an ec group.", r));
    ZLOG_ERR(topic, "Odd number of osds detected. {} osds left without an ec group", r);
    result = ZarnErr_InvalidArgument;
  }
  if (!CheckSizeOfOsds()) result = ZarnErr_InvalidArgument;
  std::list<uint16_t> ids;
  if (used_ids != nullptr) ids = *used_ids;
  std::map<uint32_t, uint64_t> master_counts;
  uint64_t made = 0;
  for (;;) {
    uint16_t first = FindNextOsd({}, kAnyPool);
    std::shared_ptr<Pool> p = pools != nullptr ? pools->GetPoolByOsdId(first) : nullptr;
    if (!p) {
      Err("Could not add ec group: Requested master osd is not a member of a pool.");
      return ZarnErr_InternalError;
    }
    uint16_t pool = p->GetId();
    std::vector<uint16_t> osds{first};
    std::vector<uint32_t> ignore_nodes{NodeOf(first)};
    bool retried = false;
    while (osds.size() < size) {
      uint16_t next = FindNextOsd(ignore_nodes, pool);
      if (next != 0) {
        ZLOG_INFO(topic, "Find slave_osd_id={} pool_id={}", next, pool);
        osds.push_back(next);
        ignore_nodes.push_back(NodeOf(next));
        retried = false;
        continue;
      }
      ZLOG_INFO(topic, "Clear ignore ids={}, and try again.", fmt::join(ignore_nodes, ","));
      ignore_nodes.clear();
      // Members forced onto a server already in the group are a warning.
      result = ZarnErr_InvalidArgument;
      if (retried) {
        ZLOG_ERR(topic, "No more retry, cur_retry={}", 2);
        break;
      }
      retried = true;
    }
    if (osds.size() < size) {
      std::string text = fmt::format("No enough osd for ec group found, need={} find={}", size, osds.size());
      Err(text);
      ZLOG_ERR(topic, "{}", text);
      return ZarnErr_InvalidArgument;
    }
    uint16_t master = first;
    ChooseMasterOsd(&master_counts, osds, &master);
    uint16_t id = GenerateID(&ids);
    out_ids->push_back(id);
    ECGroup g;
    g.k = static_cast<uint16_t>(k);
    g.m = static_cast<uint16_t>(m);
    g.master = master;
    g.osds = osds;
    out_groups->push_back(std::move(g));
    ids.push_back(id);
    made++;
    ZLOG_INFO(topic, "EC group creation succeeded ecgroup_count:{}", made);
    size_t rem = FreeCount();
    if (rem >= size) continue;
    if (rem > 0) {
      Warn(fmt::format("Storage osd has {} unused, because no slave osd available.", rem));
      ZLOG_ERR(topic, "Oss osd unused, because no second osd available. left={}", rem);
      return ZarnErr_InvalidArgument;
    }
    ZLOG_INFO(topic, "EC group creation succeeded");
    // A warning met on the way (sizes, a retry) stays: such groups are sent
    // only when the operator forces them.
    return result;
  }
}

ZarnErr ECGroupCreator::AddGroupComm(uint16_t master, const std::vector<uint16_t>& osds, uint16_t k, uint16_t m,
                                     uint16_t group_id, uint16_t& new_group_id) const {
  SetGroupCommand cmd;
  cmd.kind = SetGroupCommand::Kind::EC;
  cmd.group_id = group_id;
  cmd.k = k;
  cmd.m = m;
  cmd.master = master;
  cmd.osds = osds;
  cmd.allow_update = false;
  return SendCommand(cmd, new_group_id);
}

int ECGroupCreator::AddGroup(uint16_t master, const std::vector<uint16_t>& osds, uint16_t k, uint16_t m,
                             uint16_t group_id) {
  uint16_t new_id = 0;
  ZarnErr r = AddGroupComm(master, osds, k, m, group_id, new_id);
  std::string list = StringTk::UInt16VecToStr(&osds);
  if (r == ZarnErr_OK) {
    Out(fmt::format("Erasure code group successfully set: groupID {} -> OSD IDs {}; {}", new_id, master, list));
    return 0;
  }
  std::string text;
  if (r == ZarnErr_UknownNode || r == ZarnErr_UnknownOsd)
    text = ZarnErrToStr(r);
  else if (r == ZarnErr_AlreadyExist)
    text = fmt::format("Erasure code group with ID {} already exists.", group_id);
  else if (r == ZarnErr_InUse)
    text = "One of the targets is already mapped to a erasure code group.";
  else
    text = "Internal error.";
  Err(fmt::format("Failed to add erasure code group: masterOsdID {}; groupOsdIDs {}; Error: {}", master, list,
                  text));
  return 1;
}

bool ECGroupCreator::CreateECGroups(ZarnErr generate_result, const std::list<uint16_t>* ids,
                                    const std::list<ECGroup>* groups) {
  if (generate_result != ZarnErr_OK && !(generate_result == ZarnErr_InvalidArgument && force_create)) return true;
  if (dry_run) return true;
  if (ids == nullptr || groups == nullptr) return true;
  auto id = ids->begin();
  auto g = groups->begin();
  for (; id != ids->end() && g != groups->end(); ++id, ++g) {
    ZLOG_DBG(LogTopic::Ec, "Create ec groups, ec_group_id={}, group={}", *id,
             fmt::format("(mode={}+{} master_osd={} group_osds={})", g->k, g->m, g->master,
                         StringTk::UInt16VecToStr(&g->osds)));
    if (AddGroup(g->master, g->osds, g->k, g->m, *id) != 0) return false;
  }
  return true;
}
