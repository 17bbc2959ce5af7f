#include "cluster/sync/block_links.h"

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/zarn_err.h"

BlockLinks::Set* BlockLinks::Pick(int kind) { return kind == 0 || kind == 1 ? &sets_[kind] : nullptr; }

void BlockLinks::OperateBlockID(int op, int kind, uint32_t link_id) {
  Set* set = Pick(kind);
  if (set == nullptr) return;
  bool run_barrier = false;
  {
    std::lock_guard op_guard(op_lock_);
    if (op == BlockIOOpMsg::kOpAdd) {
      {
        std::unique_lock g(set->lock);
        set->ids.insert(link_id);
      }
      if (!any_.exchange(true, std::memory_order_acq_rel)) run_barrier = true;
      ZLOG_INFO(LogTopic::General, "add block io link id successfully, link_id={}", link_id);
    } else if (op == BlockIOOpMsg::kOpRemove) {
      {
        std::unique_lock g(set->lock);
        if (set->ids.erase(link_id) == 0) {
          g.unlock();
          ZLOG_INFO(LogTopic::General, "Recv to cancel block link not blocked id={} and do nothing", link_id);
          return;
        }
      }
      bool empty0 = Size(0) == 0, empty1 = Size(1) == 0;
      if (empty0 || empty1) run_barrier = true;
      if (empty0 && empty1) any_.store(false, std::memory_order_release);
      ZLOG_INFO(LogTopic::General, "delete block io link id successfully, link_id={}", link_id);
    } else {
      return;
    }
  }
  // Outside op_lock_: a second initiator must never wait on this one while
  // this one waits for it to pass the barrier.
  if (run_barrier && barrier_) barrier_();
}

void BlockLinks::LoadBlockLinkIDs(int kind, const std::list<uint32_t>& ids) {
  Set* set = Pick(kind);
  if (set == nullptr) return;
  std::unique_lock g(set->lock);
  set->ids.insert(ids.begin(), ids.end());
}

bool BlockLinks::IsBlocked(uint32_t link_id) const {
  if (link_id == 0 || !AnyBlocked()) return false;
  for (const Set& s : sets_) {
    std::shared_lock g(s.lock);
    if (s.ids.count(link_id)) return true;
  }
  return false;
}

bool BlockLinks::Contains(int kind, uint32_t link_id) const {
  if (kind != 0 && kind != 1) return false;
  std::shared_lock g(sets_[kind].lock);
  return sets_[kind].ids.count(link_id) != 0;
}

size_t BlockLinks::Size(int kind) const {
  if (kind != 0 && kind != 1) return 0;
  std::shared_lock g(sets_[kind].lock);
  return sets_[kind].ids.size();
}

int32_t BlockIOOpMsgEx::Apply(BlockLinks& links, const BlockIOOpMsg& msg) {
  if (msg.op != kOpAdd && msg.op != kOpRemove) {
    ZLOG_WARN(LogTopic::General, "Received a BlockIOOpMsg, but unknow op");
    return ZarnErr_InvalidArgument;
  }
  links.OperateBlockID(msg.op, msg.kind, msg.link_id);
  return ZarnErr_OK;
}

bool BlockIOOpMsgEx::Process(RespCtx& ctx) {
  int32_t result = ZarnErr_InternalError;
  const BlockIOOpEnv* env = BlockIOOpEnv::Current();
  if (env && env->from_mgr && !env->from_mgr(ctx)) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Refused BlockIOOpMsg from a peer that is no mgr. from={}",
                 ctx.peer_name());
    result = ZarnErr_PermissionDenied;
  } else if (env && env->links) {
    result = Apply(*env->links, *this);
  }
  ctx.SendResponse(BlockIOOpRespMsg(result));
  return true;
}

bool DownLoadBlockLinkIDs(MgrRequester& mgr, BlockLinks& links) {
  if (mgr.MasterMgrText().empty()) {
    ZLOG_WARN(LogTopic::General, "Failed to reference master mgr");
    return false;
  }
  auto answer = mgr.Call<BlockIOOpRespMsg>(BlockIOOpMsg(BlockIOOpMsg::kOpList, 0, 0));
  if (!answer) {
    ZLOG_WARN(LogTopic::General, "Failed to communicate with mgr to get block link ids");
    return false;
  }
  if (answer->result != 0) return false;
  const auto& k0 = answer->kind0.get();
  const auto& k1 = answer->kind1.get();
  if (!k0.empty() || !k1.empty()) {
    links.SetAnyBlocked();
    links.LoadBlockLinkIDs(0, k0);
    links.LoadBlockLinkIDs(1, k1);
  }
  return true;
}
