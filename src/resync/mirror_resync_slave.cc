#include "resync/mirror_resync_slave.h"

#include <utility>

#include "common/logger.h"

namespace {

std::mutex handler_mutex;
std::function<void(std::exception&)>& Handler() {
  static std::function<void(std::exception&)> h;
  return h;
}

}  // namespace

void MirrorResyncSlave::SetExceptionHandler(std::function<void(std::exception&)> handler) {
  std::lock_guard lk(handler_mutex);
  Handler() = std::move(handler);
}

void MirrorResyncSlave::ClearTerminate() {
  std::lock_guard lk(mutex_);
  terminating_ = false;
}

void MirrorResyncSlave::WaitNotRunning() {
  std::unique_lock lk(state_mutex_);
  state_changed_.wait(lk, [this] { return !running_; });
}

bool MirrorResyncSlave::running() {
  std::lock_guard lk(state_mutex_);
  return running_;
}

bool MirrorResyncSlave::getSelfTerminateNotIdle() { return IsTerminating() && exit_when_idle.load() == 0; }

void MirrorResyncSlave::Run() {
  {
    std::lock_guard lk(state_mutex_);
    running_ = true;
    state_changed_.notify_all();
  }
  try {
    ZLOG_DBG(LogTopic::General, "Module started");
    RegSignalHandler();
    Work();
    ZLOG_DBG(LogTopic::General, "Module stopped");
  } catch (std::exception& e) {
    std::function<void(std::exception&)> h;
    {
      std::lock_guard lk(handler_mutex);
      h = Handler();
    }
    if (h) {
      h(e);
    } else {
      ZLOG_ERR(LogTopic::General, "Resync slave failed err={}", e.what());
    }
  }
  std::lock_guard lk(state_mutex_);
  running_ = false;
  state_changed_.notify_all();
}
