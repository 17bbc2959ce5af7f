#include "common/abstract_app.h"

#include <cerrno>
#include <cstring>

#include "common/logger.h"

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
