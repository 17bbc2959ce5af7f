// Requests addressed to an osd rather than a node: the target is resolved
// through a group map (mirror, standby or erasure-coded) to an osd and then
// to its node, an osd whose known state cannot take the request is not sent
// to, and the exchange goes through MsgLib's calls with one retry. For an
// erasure-coded group one request goes to every slave before any answer is
// collected, so the slaves work in parallel while the calling thread polls
// them in turn. Everything runs on the calling thread; the maps and stores
// are not owned and are read under their own locks, one lookup at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cluster/maps/osd_state.h"
#include "common/zarn_err.h"
#include "net/rpc/msg_lib.h"

class ECMapper;
class MirrorMapper;
class NodeStoreServers;
class OsdMapper;
class OsdStateStore;
class StandbyMapper;

// The target of SendReqToOsd and of the fan-out.
struct ReqRespOsd {
  struct State {
    OsdReachState reach = OsdReachState_Pend;
    OsdConsistencyState consistency = OsdConsistencyState_Dirty;
  };

  // A group id of the first map set below; the osd itself when none is.
  uint16_t id = 0;
  OsdMapper* osd_mapper = nullptr;
  NodeStoreServers* oss_nodes = nullptr;
  // When set, the target's state is tested before sending.
  OsdStateStore* state_store = nullptr;
  // Out: the target's state, written only when the store knows the osd.
  State state;
  // Only the first non-null of the three is used.
  MirrorMapper* mirror_mapper = nullptr;
  StandbyMapper* standby_mapper = nullptr;
  ECMapper* ec_mapper = nullptr;
  // With a mirror or standby map: the group's second osd instead of its master.
  bool to_slave = false;
};

// One slave's entry of a fan-out. `osd` is the caller's target with `id` the
// slave osd and no erasure-coded map; its `state` carries the slave's state
// back. `args` is a copy of the caller's record with `no_resp` set, sharing
// its request; it holds the answer when `err` is 0, and between the send and
// the final receive the node's reference (`node_ref`), so the pool of the
// held connection outlives the exchange even if the node leaves meanwhile.
struct ECResp {
  std::unique_ptr<ReqRespOsd> osd;
  std::unique_ptr<ReqRespArgs> args;
  ZarnErr err = ZarnErr_OK;
  // The slave's position in the rotated member list.
  int32_t idx = 0;
};

enum ECSendType : int {
  ECSendType_All = 0,
  // Positions below k of the rotated list (the data members).
  ECSendType_Data = 1,
  // Positions from k on (the parity members).
  ECSendType_Parity = 2,
};

namespace MsgLib {

// Resolves, gates and sends, with one retry that resolves afresh; the
// answer is in `args`. With `no_resp` the connection stays in `args->sock`
// (and the node in `args->node_ref`) for RecvResp. 16 is reported as 3.
[[nodiscard]] ZarnErr SendReqToOsd(ReqRespOsd* osd, ReqRespArgs* args);

// The answer on `args->sock` for osd `osd->id` after a `no_resp` send. With
// `tolerate_timeout` an answer whose first byte has not come within the
// record's wait gives 22 with the connection kept for another try; once an
// answer has begun it is read whole with at least the default wait. A node
// that left since the send ends the exchange with 5, its connection dropped.
[[nodiscard]] ZarnErr RecvResp(ReqRespOsd* osd, ReqRespArgs* args, bool tolerate_timeout);

// Sends `args->req` to the members of erasure-coded group `osd->id` other
// than its master (rotated left by `start`, filtered by `type`), then polls
// the waiting ones 1 ms each in turn within the wait of `args->timeout`.
// Appends one entry per addressed slave to `results`, sorted by `idx`.
// `before_send` runs with the slave's record copy and idx before each send.
// A missing map or group, or a group record that does not hold k + m >= 1
// members, logs ERR and adds nothing.
void SendReqToEcSlaves(ReqRespOsd* osd, ReqRespArgs* args, std::vector<ECResp>& results, ECSendType type,
                       std::function<void(ReqRespArgs*, int)> before_send, int start);

}  // namespace MsgLib
