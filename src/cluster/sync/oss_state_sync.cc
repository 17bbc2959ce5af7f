#include "cluster/sync/oss_state_sync.h"

#include <time.h>

#include <chrono>
#include <exception>

#include "common/logger.h"

void OsdStateExchange::updateOsdStatesAndMirrorGroups(int64_t* last_fetch_ms) {
  ZLOG_DBG(LogTopic::States, "Start to update osd state");
  if (!steps_->HasMasterMgr()) {
    ZLOG_WARN(LogTopic::States, "Failed to reference master mgr");
    return;
  }
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (!steps_->Fetch()) {
      const uint32_t pending = pending_s_() * 1000u;
      if (!fetch_failure_logged_) {
        ZLOG_WARN(LogTopic::States, "Failed to fetch osd states retry={}ms", pending);
        fetch_failure_logged_ = true;
      }
      const uint32_t elapsed = static_cast<uint32_t>(clock_->NowMs() - *last_fetch_ms);
      ZLOG_INFO(LogTopic::States, "Exchange ok elapsed_ms={}", elapsed);
      if (elapsed > pending) {
        ZLOG_WARN(LogTopic::States, "Failed to fetch osd states and set all to NA");
        steps_->MarkAllPend();
      }
      break;
    }
    *last_fetch_ms = clock_->NowMs();
    fetch_failure_logged_ = false;
    if (steps_->ApplyAndPublish()) {
      push_failure_logged_ = false;
      return;
    }
  }
  if (!push_failure_logged_) {
    ZLOG_WARN(LogTopic::States, "Failed to push local osd states to mgr");
    push_failure_logged_ = true;
  }
}

uint32_t OssStateSync::ExchangeIntervalMs(unsigned interval_update_osd_states, unsigned osd_down_timeout_sec) {
  if (interval_update_osd_states != 0) return interval_update_osd_states * 1000u;
  return osd_down_timeout_sec * 1000u / 15u;
}

void OssStateSync::RunCycle(int64_t* last_fetch_ms, int64_t* last_exchange_ms) {
  const int64_t cycle_start = clock_->NowMs();
  const uint32_t interval =
      ExchangeIntervalMs(settings_.interval_update_osd_states(), settings_.osd_down_timeout_sec());
  bool run = tasks_->TakeRefreshFlag();
  if (!run) run = tasks_->AnyECSwitchInProgress();
  if (!run) run = static_cast<uint32_t>(cycle_start - *last_exchange_ms) >= interval;
  if (run) {
    tasks_->RunExchange(last_fetch_ms);
    *last_exchange_ms = clock_->NowMs();
  }
  const int64_t elapsed = clock_->NowMs() - cycle_start;
  if (elapsed >= 1000) ZLOG_INFO(LogTopic::General, "elapsed_ms={}", elapsed);
}

void OssStateSync::SyncLoop() {
  const auto period = std::chrono::milliseconds(settings_.timeout_loop_sleep_s * 1000u / 3u);
  int64_t last_fetch = clock_->NowMs();
  int64_t last_exchange = last_fetch;
  for (;;) {
    bool stop;
    {
      std::unique_lock<std::mutex> lk(mutex_);
      // One timed wait: a notify or a spurious wake ends it early.
      if (!terminating_) clock_->WaitUntil(cond_, lk, clock_->Now() + period);
      stop = terminating_;
    }
    if (stop) {
      if (settings_.enable_down_when_stop()) tasks_->StopServerSendDownOsd();
      return;
    }
    RunCycle(&last_fetch, &last_exchange);
  }
}

void OssStateSync::Run() {
  RegSignalHandler();
  try {
    SyncLoop();
  } catch (const std::exception& e) {
    // The application's module-failure handler takes over from here.
    ZLOG_ERR(LogTopic::States, "Module failed err={}", e.what());
    if (settings_.on_failure) settings_.on_failure(e);
    return;
  }
  ZLOG_DBG(LogTopic::States, "Module stopped");
}
