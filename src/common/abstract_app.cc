#include "common/abstract_app.h"

#include <unistd.h>
#include <cerrno>

#include <new>

#include "common/bit_store.h"
#include "common/err_text.h"
#include "common/logger.h"
#include "common/work_info.h"

void AbstractApp::HandleModuleException(std::exception& e) {
  int err = errno;
  std::string module = Thread::GetCurrentThreadName();
  std::string sys = ErrText(err);
  ZLOG_ERR(LogTopic::General, "The module [{}] encountered an unrecoverable error. sys_err={}, exception_msg={}",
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
  // A worker that is gone leaves the list at the next listing; the others
  // keep the order in which they started.
  size_t kept = 0;
  for (size_t i = 0; i < work_infos_.size(); i++) {
    auto p = work_infos_[i].lock();
    if (!p) continue;
    out.push_back(std::move(p));
    if (kept != i) work_infos_[kept] = std::move(work_infos_[i]);
    kept++;
  }
  work_infos_.resize(kept);
  return out;
}

TimerQueue* AbstractApp::GetConfigQueue() {
  ZLOG_ERR(LogTopic::General, "BUG!!! Run here unexpected");
  return nullptr;
}

void AbstractApp::DownloadAndApplyDynamicConfig() { ZLOG_ERR(LogTopic::General, "BUG!!! Run here unexpected"); }

void AbstractApp::StartWorker(Worker*) { ZLOG_ERR(LogTopic::General, "BUG!!! Run here unexpected"); }

void AbstractApp::StartListener(Thread*, uint32_t) { ZLOG_ERR(LogTopic::General, "BUG!!! Run here unexpected"); }

uint32_t AbstractApp::GetHighestBitInFeatures(const uint32_t* values, size_t count) {
  uint32_t highest = 0;
  for (size_t i = 0; i < count; i++) highest = values[i] > highest ? values[i] : highest;
  return highest;
}

void AbstractApp::ConvertFeaturesToBitStore(const uint32_t* values, size_t count, BitStore* store) {
  if (count == 0) {
    store->SetSize(1);
    store->ClearBits();
    return;
  }
  store->SetSize(GetHighestBitInFeatures(values, count) + 1);
  store->ClearBits();
  for (size_t i = 0; i < count; i++) store->SetBit(values[i], true);
}

void AbstractApp::HandleOutOfMemFromNew() {
  int err = errno;
  // Logging formats and allocates, which would call this handler again;
  // only fixed texts and a hand-made number go out.
  std::set_new_handler(nullptr);
  static const char kText[] =
      "Failed to allocate memory via \"new\" operator. Will try to log a backtrace and then "
      "throw a bad_alloc exception...\nLast errno value: ";
  (void)!write(STDERR_FILENO, kText, sizeof(kText) - 1);
  char num[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(err < 0 ? 0 : err);
  do {
    num[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 15);
  char out[18];
  int k = 0;
  while (n > 0) out[k++] = num[--n];
  out[k++] = '\n';
  (void)!write(STDERR_FILENO, out, static_cast<size_t>(k));
  std::set_new_handler(&AbstractApp::HandleOutOfMemFromNew);
  throw std::bad_alloc();
}
