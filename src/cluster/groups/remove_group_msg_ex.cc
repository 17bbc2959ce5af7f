#include "cluster/groups/remove_group_msg_ex.h"

#include <fcntl.h>

#include <vector>

#include <fmt/format.h>

#include "cluster/groups/chunk_dir_check.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_gate.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "net/sock/node_type.h"

namespace {

const ClusterView* View() {
  const SyncContext* sync = CoreSync::Context();
  return sync != nullptr ? &sync->view : nullptr;
}

bool IsLocal(const ClusterView& view, uint16_t osd) {
  return osd != 0 && view.local_node_id != 0 && view.osd_map != nullptr &&
         view.osd_map->GetNodeByOsd(osd) == view.local_node_id;
}

// Walks the member's directory of `kind` with a descriptor of the walk's
// own: the osd store's descriptor (and its duplicates) share one directory
// offset, which a walk must not move. 0, 13 or 1.
int CheckMemberDir(const ClusterView& view, uint16_t osd, OsdFDType kind, uint16_t group_id, LogTopic topic) {
  int own = -1;
  if (view.osd_dir_fd) {
    UniqueFd dir = view.osd_dir_fd(osd, kind);
    if (dir.get() >= 0) own = openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (own < 0) {
    ZLOG_ERR(topic, "Failed to open directory file descriptor. group_id={}", group_id);
    return ZarnErr_InternalError;
  }
  return CheckChunkDirRemovable(own, topic);
}

// A NotEmpty walk lets the removal go on under `force`; every other
// failure is the answer.
bool Blocks(int res, bool force) { return res != ZarnErr_OK && !(res == ZarnErr_NotEmpty && force); }

}  // namespace

bool RemoveECGroupMsgEx::Process(RespCtx& ctx) {
  // Giving up a group's directory is the mgr's decision alone; another
  // sender gets no answer.
  if (!MgrGate::AdmitByInstance(ctx, "RemoveECGroupMsg")) return true;
  const ClusterView* view = View();
  ECGroup group;
  if (view != nullptr && view->ec_map != nullptr) view->ec_map->GetGroup(groupId, &group);
  if (LogEnabled(LogTopic::Ec, LogInfo)) {
    const std::string text = fmt::format("(mode={}+{} master_osd={} group_osds={})", group.k, group.m,
                                         group.master, StringTk::UInt16VecToStr(&group.osds));
    ZLOG_INFO(LogTopic::Ec, "Received a RemoveECGroupMsg group={} from={}", text, ctx.peer_name());
  }
  auto answer = [&ctx](int res) { ctx.SendResponse(RemoveECGroupRespMsg(static_cast<ZarnErr>(res))); };
  // Every local member is checked: two members of one group may share this
  // node, and each holds its own column's chunk files.
  std::vector<uint16_t> local;
  if (view != nullptr)
    for (uint16_t osd : group.osds)
      if (IsLocal(*view, osd)) local.push_back(osd);
  if (local.empty()) {
    ZLOG_WARN(LogTopic::Ec, "Group isn't mapped on this osd. group_id={}", groupId);
    answer(ZarnErr_InternalError);
    return true;
  }
  for (uint16_t osd : local) {
    const int res = CheckMemberDir(*view, osd, OsdFDType::kEcFD, groupId, LogTopic::Ec);
    if (res != ZarnErr_OK) ZLOG_ERR(LogTopic::Ec, "Failed to check ec dir removeable, res={}", res);
    if (Blocks(res, force)) {
      answer(res);
      return true;
    }
  }
  if (!checkOnly && (view->ec_map == nullptr || !view->ec_map->UnmapECGroup(groupId))) {
    answer(ZarnErr_InternalError);
    return true;
  }
  answer(ZarnErr_OK);
  return true;
}

bool RemoveMirrorGroupMsgEx::Process(RespCtx& ctx) {
  if (!MgrGate::AdmitByInstance(ctx, "RemoveMirrorGroupMsg")) return true;
  auto answer = [&ctx](int res) { ctx.SendResponse(RemoveMirrorGroupRespMsg(static_cast<ZarnErr>(res))); };
  if (nodeType != static_cast<uint32_t>(NODETYPE_Oss)) {
    answer(ZarnErr_InternalError);
    return true;
  }
  const ClusterView* view = View();
  OsdGroup group;
  if (view != nullptr && view->mirror_map != nullptr) group = view->mirror_map->group(groupId);
  uint16_t member = 0;
  if (view != nullptr) {
    if (IsLocal(*view, group.master))
      member = group.master;
    else if (IsLocal(*view, group.slave))
      member = group.slave;
  }
  if (member == 0) {
    ZLOG_WARN(LogTopic::Mirroring, "Group isn't mapped on this osd. group_id={}", groupId);
    answer(ZarnErr_InternalError);
    return true;
  }
  const int res = CheckMemberDir(*view, member, OsdFDType::kReplicaFD, groupId, LogTopic::Mirroring);
  if (Blocks(res, force)) {
    answer(res);
    return true;
  }
  if (!checkOnly && !view->mirror_map->UnmapGroup(groupId, view->local_node_id)) {
    answer(ZarnErr_InternalError);
    return true;
  }
  answer(ZarnErr_OK);
  return true;
}

bool RemoveStandbyGroupMsgEx::Process(RespCtx& ctx) {
  if (!MgrGate::AdmitByInstance(ctx, "RemoveStandbyGroupMsg")) return true;
  auto answer = [&ctx](int res) { ctx.SendResponse(RemoveStandbyGroupRespMsg(static_cast<ZarnErr>(res))); };
  const ClusterView* view = View();
  OsdGroup group;
  if (view != nullptr && view->standby_map != nullptr) group = view->standby_map->group(groupId);
  const bool master_local = view != nullptr && IsLocal(*view, group.master);
  const bool standby_local = !master_local && view != nullptr && IsLocal(*view, group.slave);
  if (!master_local && !standby_local) {
    ZLOG_WARN(LogTopic::Mirroring, "Group isn't mapped on this osd. group_id={}", groupId);
    answer(ZarnErr_InternalError);
    return true;
  }
  // The standby osd holds no chunk directory of the group's own.
  if (master_local) {
    const int res = CheckMemberDir(*view, group.master, OsdFDType::kStandbyFD, groupId, LogTopic::Mirroring);
    if (Blocks(res, force)) {
      answer(res);
      return true;
    }
  }
  if (!checkOnly && !view->standby_map->UnmapStandby(groupId)) {
    answer(ZarnErr_InternalError);
    return true;
  }
  answer(ZarnErr_OK);
  return true;
}
