// What a group creator sends over the network, behind one interface: the
// size query of one osd to its storage node and one set-group command to
// the master mgr. The real one (MsgGroupCreatorLink) sends messages; unit
// tests answer from tables. Called from the creator's one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "common/zarn_err.h"
#include "net/server/msg_buf.h"

class Node;

// One set-group command as a creator fills it: `kind` picks the message,
// the fields that kind does not carry are ignored.
struct SetGroupCommand {
  enum class Kind { Mirror, Standby, EC };
  Kind kind = Kind::Mirror;
  uint32_t node_type = 0;  // mirror only
  uint16_t group_id = 0;
  uint16_t master = 0;
  uint16_t second = 0;  // mirror slave, standby osd
  uint16_t k = 0;  // EC only
  uint16_t m = 0;
  std::vector<uint16_t> osds;  // EC only, master included
  bool allow_update = false;
};

class GroupCreatorLink {
 public:
  virtual ~GroupCreatorLink() = default;
  // OsdInfo::StatOsdPath's contract: 3 for any transport failure with the
  // out-arguments untouched, else the answer's result with its figures.
  virtual ZarnErr StatOsdPath(Node& node, uint16_t osd, int64_t* free_bytes, int64_t* total_bytes,
                              int64_t* free_inodes, int64_t* total_inodes, bool raw, RpcTimeoutCfg timeout) = 0;
  // False when the exchange failed; otherwise the answer's result and group id.
  virtual bool SetGroup(Node& mgr, const SetGroupCommand& cmd, RpcTimeoutCfg timeout, ZarnErr* result,
                        uint16_t* answer_group_id) = 0;
};

// The link that sends messages through the request library.
GroupCreatorLink& MessageGroupCreatorLink();
