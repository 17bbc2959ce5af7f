#include "ec/ec_redo_scheduler.h"

#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "ec/ec_io_helper.h"

ZarnErr ECRedoScheduler::Schedule(uint16_t osd, const std::string& eid, const std::string& dir,
                                  bool require_up_clean) {
  if (!env_.is_local(osd)) {
    ZLOG_WARN(LogTopic::General, "Failed to check local osd={}", osd);
    return ZarnErr_InternalError;
  }
  if (env_.ec_state(osd) != ECState_Master) {
    ZLOG_INFO(LogTopic::General, "Osd={} is not master", osd);
    return ZarnErr_InternalError;
  }
  if (require_up_clean && !env_.up_clean(osd)) {
    ZLOG_WARN(LogTopic::General, "Failed to redo as osd={} is not up+clean", osd);
    return ZarnErr_InternalError;
  }
  std::shared_ptr<MultiWorkQueue> queue = env_.queue_of(osd);
  if (queue == nullptr) {
    ZLOG_WARN(LogTopic::Ec, "No ec redo queue for osd={}", osd);
    return ZarnErr_InternalError;
  }
  // Only shared works are added to a redo queue, so its pending count is
  // the size of that container. A soft bound: the size is read and the lock
  // let go before the work is added, so callers racing here may pass it
  // together.
  if (queue->NrPending() >= env_.max_queued) {
    ZLOG_DBG(LogTopic::Ec, "EC redo queue reach threshold max={}", env_.max_queued);
    return ZarnErr_TryAgain;
  }
  if (!ECIOHelper::InsertInflight(osd, eid)) return ZarnErr_OK;
  ZLOG_DBG(LogTopic::Ec, "Add inflight local_osd={} eid={} chunk_dir_path={}", osd, eid, dir);
  Work* work = env_.make_work(osd, eid, dir);
  if (work == nullptr) {
    ECIOHelper::RemoveInflight(osd, eid);
    ZLOG_WARN(LogTopic::Ec, "No ec redo work for local_osd={} eid={}", osd, eid);
    return ZarnErr_InternalError;
  }
  queue->AddIndirectWork(work, kAnyUser);
  return ZarnErr_OK;
}

ZarnErr ECIOHelper::RedoPrepareDataAsync(uint16_t osd, const std::string& eid, const std::string& dir,
                                         bool require_up_clean) {
  ECRedoScheduler* s = ECRedoScheduler::Current();
  if (s == nullptr) {
    ZLOG_WARN(LogTopic::Ec, "No ec redo scheduler local_osd={} eid={}", osd, eid);
    return ZarnErr_InternalError;
  }
  return s->Schedule(osd, eid, dir, require_up_clean);
}
