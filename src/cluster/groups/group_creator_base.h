// What the mirror, standby and erasure-coded group creators share: the
// stores they are given (not owned), the operator's output streams, the
// size check of the member osds, the pick of the next free osd and the host
// key of an osd. The creators serve an operator front end on one thread;
// the stores lock themselves and no lock is held across an exchange.
#pragma once

#include <cstdint>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/groups/group_creator_link.h"
#include "common/logger.h"
#include "common/zarn_err.h"
#include "net/server/msg_buf.h"

class AbstractNodeMap;
class Node;
class NodeStoreServers;
class OsdMapper;
class PoolStore;

class GroupCreatorBase {
 public:
  // Every exchange of a creator waits up to the default receive time.
  static RpcTimeoutCfg ExchangeTimeout() { return RpcTimeoutCfg{0, true, false}; }
  // The pool id that limits a pick to no pool (the pool store's invalid id).
  static constexpr uint16_t kAnyPool = 0;

  // Set the groups even when generation ended with a warning (20).
  bool force_create = false;
  // Generate only; never send a command.
  bool dry_run = false;
  // Its first node is taken as the master mgr.
  AbstractNodeMap* mgr_nodes = nullptr;
  PoolStore* pools = nullptr;
  // The servers whose osds are grouped.
  NodeStoreServers* member_nodes = nullptr;
  // Every osd with its node; read only.
  const OsdMapper* osd_map = nullptr;
  // The osds without a group yet; every osd picked leaves it.
  OsdMapper* free_osds = nullptr;
  // Null: the message link.
  GroupCreatorLink* link = nullptr;
  // The operator's lines; each is written with a newline and flushed.
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;

 protected:
  GroupCreatorBase() = default;
  ~GroupCreatorBase() = default;

  GroupCreatorLink& Link() const;
  void Out(const std::string& line) const;
  void Warn(const std::string& line) const;
  void Err(const std::string& line) const;

  // True when every size query of the member osds succeeds and their totals
  // agree. `size_log` is the WARN line of a difference on `topic`.
  bool CheckSizes(LogTopic topic, const char* size_log) const;
  // The lowest free osd of the server with the most free osds (in `pool`
  // when not 0), skipping the servers of `avoid_node_ids`; removed from
  // `free_osds`. 0 when none fits. `log_ignored` logs each avoided id.
  uint16_t FindNext(const std::vector<uint32_t>& avoid_node_ids, uint16_t pool_id, bool log_ignored,
                    LogTopic topic);
  // The node id of `osd` in `osd_map`, 0 when it holds none.
  uint32_t NodeOf(uint16_t osd) const;
  // The IPv4 address (as stored) of the first IPv4 NIC of the node, 0 when
  // it has none or is not a member node.
  uint32_t HostAddress(uint32_t node_id) const;
  // The first node of `mgr_nodes`; logs and answers null when there is none.
  std::shared_ptr<Node> MasterMgr() const;
  // Sends one command; 3 when the exchange failed, 1 without a master mgr,
  // else the answer's result. `new_group_id` takes `cmd.group_id` when that
  // is not 0, else the answer's id; untouched when the exchange failed.
  ZarnErr SendCommand(const SetGroupCommand& cmd, uint16_t& new_group_id) const;
  size_t FreeCount() const;
};
