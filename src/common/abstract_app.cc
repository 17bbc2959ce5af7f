#include "common/abstract_app.h"

#include <cerrno>

#include "common/err_text.h"
#include "common/logger.h"

void AbstractApp::HandleModuleException(std::exception& e) {
  int err = errno;
  std::string module = Thread::GetCurrentThreadName();
  std::string sys = ErrText(err);
  ZLOG_ERR(LogTopic::General, "The module [{}] encountered an unrecoverable error. sys_err={}, exception_msg={}",
           module, sys, e.what());
  ZLOG_ERR(LogTopic::General, "Shutting down");
  StopModules();
}

void AbstractApp::StartWorker(Worker*) { ZLOG_ERR(LogTopic::General, "BUG!!! Run here unexpected"); }

void AbstractApp::StartListener(Thread*, uint32_t) { ZLOG_ERR(LogTopic::General, "BUG!!! Run here unexpected"); }
