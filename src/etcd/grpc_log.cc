#include "etcd/grpc_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/logger.h"

namespace etcd {
namespace {

std::once_flag g_open_once;
FILE* g_file = nullptr;
std::mutex g_write_mutex;

}  // namespace

std::string GrpcLogPath() {
  const char* root = std::getenv("ZARN_HOST_ROOT");
  std::string path = "/var/log/grpc_default.log";
  return root != nullptr && *root != '\0' ? std::string(root) + path : path;
}

void SetGrpcLog() {
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  gpr_set_log_function(CustomLogFunction);
}

void CustomLogFunction(gpr_log_func_args* args) {
  std::call_once(g_open_once, [] { g_file = std::fopen(GrpcLogPath().c_str(), "a"); });
  if (g_file == nullptr) {
    ZLOG_WARN(LogTopic::General, "Unable to open log file: {}", GrpcLogPath());
    return;
  }
  std::lock_guard<std::mutex> lk(g_write_mutex);
  std::fprintf(g_file, "%s:%d %d: %ld: %s\n", args->file, args->line, static_cast<int>(args->severity),
               static_cast<long>(syscall(SYS_gettid)), args->message);
  std::fflush(g_file);
}

}  // namespace etcd
