// The one process-wide log. Any thread may log at any time; each line is one
// formatted write of a line-buffered stream, so lines of different threads
// never interleave. Call sites check the topic threshold before formatting
// (ZLOG does this), so a suppressed line costs a load and a compare.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "common/log_audit.h"
#include "common/zarn_err.h"

enum LogLevel : int {
  LogFatal = 0,
  LogErr = 1,
  LogWarn = 2,
  LogInfo = 3,
  LogDbg = 4,
  LogCtx = 5,
};

enum class LogTopic : uint32_t {
  General = 0,
  States = 1,
  Mirroring = 2,
  WorkQueues = 3,
  Pool = 4,
  Capacity = 5,
  Communication = 6,
  Sessions = 7,
  EventLogger = 8,
  Kv = 9,
  Standby = 10,
  S3 = 11,
  Quota = 12,
  Database = 13,
  Qos = 14,
  Etcd = 15,
  Migrate = 16,
  Disk = 17,
  Recycle = 18,
  IoWarn = 19,
  Topic20 = 20,
  Ec = 21,
  Topic22 = 22,
  Unknown = 23,
};

struct LogTopicName {
  const char* name;
  LogTopic topic;
};

class Logger {
 public:
  static constexpr int kNumTopics = 23;
  static const char* const LogLevelStr[6];
  static const LogTopicName LogTopics[21];

  // Opens `path` for appending (standard output when empty); throws
  // InvalidConfigException "Failed to open <path>" when it cannot.
  Logger(int level, const std::string& path);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  int GetLogLevel(LogTopic topic) const noexcept {
    auto t = static_cast<uint32_t>(topic);
    if (t >= kNumTopics) return -1;
    return levels_[t].load(std::memory_order_relaxed);
  }
  void SetLogLevel(LogTopic topic, int level) noexcept {
    auto t = static_cast<uint32_t>(topic);
    if (t < kNumTopics) levels_[t].store(level, std::memory_order_relaxed);
  }
  void SetAllLogLevels(int level) noexcept {
    for (auto& l : levels_) l.store(level, std::memory_order_relaxed);
  }

  // Control characters in `text` are written escaped (\n, \x1b) and text
  // past kMaxTextBytes is cut with a count, so no request forges or floods
  // lines.
  void Log(LogTopic topic, int level, const char* function, int line, const char* text);
  static constexpr size_t kMaxTextBytes = 8192;
  static std::string SafeText(const char* text);
  void WriteLine(int level, const char* thread_name, const char* function, int line, const char* text);
  void WriteLineUnlocked(int level, const char* thread_name, const char* function, int line, const char* text);
  static long TimeToBuf(unsigned long seconds, char* buf, unsigned long size);

  void WriteBacktrace(int count, char** symbols);
  void LogBacktrace(int count, char** symbols);

  // Descriptor of the log stream, for the async-signal-safe crash path.
  int fd() const noexcept { return fd_; }

  static std::unique_ptr<Logger> logger_;

  // The audit log (log_audit.h). An empty `events` turns it off; a new list
  // while a file is open changes only the filter, whatever `path` says.
  void UpdateLogAuditVec(std::string events, const std::string& path);
  void GetLogAuditInfo(LogAuditInfo* out) const;
  void SetLogAuditNodeID(unsigned short id);
  void WriteAuditLine(const FileEvent* event, const char* text);
  // How the audit path check asks the client module; tests answer instead.
  void SetAuditIoctl(IoctlTk::IoctlFn fn);

 private:
  std::atomic<int> levels_[kNumTopics];
  FILE* file_ = stdout;
  int fd_ = 1;
  pthread_rwlock_t lock_;
  // Apart from the line lock: audit lines never wait for log lines.
  LogAuditInfo audit_;
  mutable std::shared_mutex audit_lock;
  std::mutex audit_update_lock_;  // one audit change at a time
};

// True when the process logger exists and admits `level` on `topic`.
inline bool LogEnabled(LogTopic topic, int level) noexcept {
  Logger* l = Logger::logger_.get();
  return l != nullptr && l->GetLogLevel(topic) >= level;
}

// A line under a given function name: for lines whose function name is part
// of their text (a RocksDB call, a name kept from an older layout).
#define ZLOG_FN(topic, level, function, ...)                                                          \
  do {                                                                                                \
    if (LogEnabled((topic), (level)))                                                                 \
      Logger::logger_->Log((topic), (level), (function), __LINE__, fmt::format(__VA_ARGS__).c_str()); \
  } while (0)

#define ZLOG(topic, level, ...) ZLOG_FN(topic, level, __func__, __VA_ARGS__)

#define ZLOG_ERR(topic, ...) ZLOG(topic, LogErr, __VA_ARGS__)
#define ZLOG_WARN(topic, ...) ZLOG(topic, LogWarn, __VA_ARGS__)
#define ZLOG_INFO(topic, ...) ZLOG(topic, LogInfo, __VA_ARGS__)
#define ZLOG_DBG(topic, ...) ZLOG(topic, LogDbg, __VA_ARGS__)
#define ZLOG_CTX(topic, ...) ZLOG(topic, LogCtx, __VA_ARGS__)
