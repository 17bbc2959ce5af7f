#include "cluster/groups/group_creator_base.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "net/server/node_conn_pool.h"
#include "nodes/abstract_node_map.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

GroupCreatorLink& GroupCreatorBase::Link() const { return link != nullptr ? *link : MessageGroupCreatorLink(); }

void GroupCreatorBase::Out(const std::string& line) const { *out << line << std::endl; }

void GroupCreatorBase::Warn(const std::string& line) const { *out << "[WARNING] " << line << std::endl; }

void GroupCreatorBase::Err(const std::string& line) const { *err << line << std::endl; }

size_t GroupCreatorBase::FreeCount() const { return free_osds != nullptr ? free_osds->GetSize() : 0; }

uint32_t GroupCreatorBase::NodeOf(uint16_t osd) const {
  return osd_map != nullptr ? osd_map->GetNodeByOsd(osd) : 0;
}

bool GroupCreatorBase::CheckSizes(LogTopic topic, const char* size_log) const {
  if (member_nodes == nullptr || osd_map == nullptr) return true;
  int64_t reference = 0;
  for (std::shared_ptr<Node> node = member_nodes->RefFirstNode(); node; node = member_nodes->RefNextNode(node)) {
    std::list<uint16_t> osds;
    osd_map->GetOsdsByNode(node->num_id, osds);
    for (uint16_t osd : osds) {
      int64_t free_bytes = 0, total = 0, free_inodes = 0, total_inodes = 0;
      ZarnErr r = Link().StatOsdPath(*node, osd, &free_bytes, &total, &free_inodes, &total_inodes, false,
                                     ExchangeTimeout());
      if (r != ZarnErr_OK) {
        Err("An error occurred when connecting to server: " + node->ToStr() + " Error: " + ZarnErrToStr(r));
        ZLOG(topic, LogFatal, "An error occurred when connecting to server. node={}, err={}", node->ToStr(), r);
        return false;
      }
      if (reference != 0 && total != reference) {
        Warn(
            "Osd size differs. Automatic mode does not take this into account. It is recommended that all "
            "storage "
            "osds have the same size when using automatic mode.");
        ZLOG(topic, LogWarn, "{}", size_log);
        return false;
      }
      reference = total;
    }
  }
  return true;
}

uint16_t GroupCreatorBase::FindNext(const std::vector<uint32_t>& avoid_node_ids, uint16_t pool_id,
                                    bool log_ignored, LogTopic topic) {
  if (member_nodes == nullptr || free_osds == nullptr) return 0;
  std::set<uint16_t> pool_osds;
  if (pool_id != kAnyPool && pools != nullptr) {
    // A pool id that names no pool leaves nothing to count.
    if (std::shared_ptr<Pool> pool = pools->GetPool(pool_id)) pool_osds = pool->osds();
  }
  uint16_t best = 0;
  size_t best_count = 0;
  for (std::shared_ptr<Node> u = member_nodes->RefFirstNode(); u; u = member_nodes->RefNextNode(u)) {
    bool skip = false;
    for (uint32_t id : avoid_node_ids) {
      if (log_ignored) ZLOG_DBG(topic, "ignore_id={}", id);
      std::shared_ptr<Node> avoid = member_nodes->RefNode(id);
      if (avoid && avoid->name == u->name) {
        skip = true;
        break;
      }
    }
    if (skip) continue;
    // Nodes with one name run on one server: count the server's osds.
    std::list<uint16_t> osds;
    for (const std::shared_ptr<Node>& n : member_nodes->RefNodesByName(u->name))
      free_osds->GetOsdsByNode(n->num_id, osds);
    osds.sort();
    if (pool_id != kAnyPool) osds.remove_if([&](uint16_t o) { return pool_osds.count(o) == 0; });
    if (osds.size() > best_count) {
      best_count = osds.size();
      best = osds.front();
    }
  }
  if (best != 0) (void)free_osds->UnmapOsd(best);  // it was just found in the map
  return best;
}

uint32_t GroupCreatorBase::HostAddress(uint32_t node_id) const {
  if (member_nodes == nullptr) return 0;
  std::shared_ptr<Node> node = member_nodes->RefNode(node_id);
  if (!node || !node->conn_pool) return 0;
  for (const NicAddress& nic : node->conn_pool->nic_list()) {
    if (nic.ip.type != IpAddrType_V4) continue;
    uint32_t key = 0;
    memcpy(&key, nic.ip.addr, sizeof(key));
    return key;
  }
  return 0;
}

std::shared_ptr<Node> GroupCreatorBase::MasterMgr() const {
  std::shared_ptr<Node> mgr = mgr_nodes != nullptr ? mgr_nodes->RefFirstNode() : nullptr;
  if (!mgr) ZLOG_WARN(LogTopic::General, "Failed to reference master mgr");
  return mgr;
}

ZarnErr GroupCreatorBase::SendCommand(const SetGroupCommand& cmd, uint16_t& new_group_id) const {
  std::shared_ptr<Node> mgr = MasterMgr();
  if (!mgr) return ZarnErr_InternalError;
  ZarnErr result = ZarnErr_OK;
  uint16_t answer_id = 0;
  if (!Link().SetGroup(*mgr, cmd, ExchangeTimeout(), &result, &answer_id)) return ZarnErr_RpcSendFailed;
  new_group_id = cmd.group_id != 0 ? cmd.group_id : answer_id;
  return result;
}
