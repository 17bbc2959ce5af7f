#include "cluster/groups/set_group_msg_ex.h"

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_gate.h"
#include "common/logger.h"
#include "net/sock/node_type.h"

namespace {

const ClusterView* View() {
  const SyncContext* sync = CoreSync::Context();
  return sync != nullptr ? &sync->view : nullptr;
}

// Exactly one answer: the acknowledgement when one was asked for (the map's
// result then stays with this node), else the kind's answer.
template <class Resp>
void Answer(const AcknowledgeableMsg& msg, NetMessage::RespCtx& ctx, ZarnErr result, uint16_t group_id) {
  if (msg.AcknowledgeIfRequested(ctx)) return;
  ctx.SendResponse(Resp(result, result == ZarnErr_OK ? group_id : 0));
}

}  // namespace

bool SetECGroupMsgEx::Process(RespCtx& ctx) {
  // A group command rearranges where chunks of every file of the group
  // live: only the mgr may send one, and a refusal is not answered.
  if (!MgrGate::AdmitByInstance(ctx, "SetECGroupMsg")) return true;
  ZLOG_INFO(LogTopic::Ec, "Received a set ec group msg. group_id={}, from={}", groupId, ctx.peer_name());
  const ClusterView* view = View();
  uint16_t answer_id = 0;
  ZarnErr res = ZarnErr_InternalError;
  if (view != nullptr && view->ec_map != nullptr)
    res = view->ec_map->MapECGroup(groupId, k, m, masterOsdId, osdIds, allowUpdate, &answer_id);
  Answer<SetECGroupRespMsg>(*this, ctx, res, answer_id);
  return true;
}

bool SetMirrorGroupMsgEx::Process(RespCtx& ctx) {
  if (!MgrGate::AdmitByInstance(ctx, "SetMirrorGroupMsg")) return true;
  ZLOG_INFO(LogTopic::Mirroring, "Received a set mgroup msg. from={}", ctx.peer_name());
  // Groups of other node types (metadata mirrors) are not this map's.
  if (nodeType != static_cast<uint32_t>(NODETYPE_Oss)) {
    Answer<SetMirrorGroupRespMsg>(*this, ctx, ZarnErr_OK, groupId);
    return true;
  }
  const ClusterView* view = View();
  uint16_t answer_id = 0;
  ZarnErr res = ZarnErr_InternalError;
  if (view != nullptr && view->mirror_map != nullptr)
    res = view->mirror_map->MapGroup(groupId, masterOsdId, slaveOsdId, view->local_node_id, allowUpdate,
                                     &answer_id);
  Answer<SetMirrorGroupRespMsg>(*this, ctx, res, answer_id);
  return true;
}

bool SetStandbyGroupMsgEx::Process(RespCtx& ctx) {
  if (!MgrGate::AdmitByInstance(ctx, "SetStandbyGroupMsg")) return true;
  ZLOG_INFO(LogTopic::Standby, "Received a SetStandbyGroupMsg. from={}", ctx.peer_name());
  const ClusterView* view = View();
  uint16_t answer_id = 0;
  ZarnErr res = ZarnErr_InternalError;
  if (view != nullptr && view->standby_map != nullptr)
    res = view->standby_map->MapStandby(groupId, masterOsdId, standbyOsdId, allowUpdate, &answer_id);
  Answer<SetStandbyGroupRespMsg>(*this, ctx, res, answer_id);
  return true;
}
