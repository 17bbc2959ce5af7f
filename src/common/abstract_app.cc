#include "common/abstract_app.h"

#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "common/work_info.h"

void AbstractApp::HandleModuleException(std::exception& e) {
  int err = errno;
  std::string module = Thread::GetCurrentThreadName();
  char buf[128];
  const char* sys = strerror_r(err, buf, sizeof(buf));
  ZLOG_ERR(LogTopic::General,
           "The module [{}] encountered an unrecoverable error. sys_err={}, exception_msg={}",
           module, sys, e.what());
  ZLOG_ERR(LogTopic::General, "Shutting down");
  StopModules();
}

void AbstractApp::AddWorkInfo(const std::shared_ptr<WorkInfo>& info) {
  std::lock_guard<std::mutex> lk(work_infos_mutex_);
  // Records of workers that are gone are dropped here, so the list stays as
  // long as the pools are large.
  std::erase_if(work_infos_, [](const std::weak_ptr<WorkInfo>& w) { return w.expired(); });
  work_infos_.push_back(info);
}

std::vector<std::shared_ptr<WorkInfo>> AbstractApp::LiveWorkInfos() {
  std::lock_guard<std::mutex> lk(work_infos_mutex_);
  std::vector<std::shared_ptr<WorkInfo>> out;
  for (const auto& w : work_infos_) {
    if (auto p = w.lock()) out.push_back(std::move(p));
  }
  return out;
}
