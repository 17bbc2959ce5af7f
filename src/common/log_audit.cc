#include "common/log_audit.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "common/exceptions.h"
#include "common/logger.h"
#include "common/storage_tk.h"

const char* FileEventTypeToStr(FileEventType type) {
  static const char* const kNames[] = {"FLUSH", "TRUNCATE", "SETATTR", "CLOSE_WRITE", "CREATE",   "MKDIR",
                                       "MKNOD", "SYMLINK",  "RMDIR",   "UNLINK",      "HARDLINK", "RENAME"};
  if (type < sizeof(kNames) / sizeof(kNames[0])) return kNames[type];
  return "Unknown type";
}

LogAuditInfo::~LogAuditInfo() {
  if (file != stdout) fclose(file);
}

void LogAuditInfo::Uninit() {
  if (file != stdout) {
    fflush(file);
    fclose(file);
  }
  file = stdout;
  path.clear();
  events.clear();
}

bool LogAuditInfo::CheckLogPath(const std::string& log_path) const {
  const std::string dir = StorageTk::GetPathDirname(log_path);
  int fd = open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ZLOG_FN(LogTopic::General, LogErr, "", "Failed to create audit log file as {} does not exist", dir);
    return false;
  }
  IoctlTk tk(fd, ioctl_fn);
  IoctlEntryInfo info;
  bool inside = tk.GetEntryInfo(info);
  close(fd);
  if (inside) {
    ZLOG_FN(LogTopic::General, LogErr, "", "Failed to create audit log file as {} is in zarn cluster", dir);
    return false;
  }
  return true;
}

void LogAuditInfo::Init(const std::string& new_events, const std::string& new_path,
                        std::unique_lock<std::shared_mutex>& lock) {
  FILE* opened = stdout;
  if (!new_path.empty()) {
    if (!CheckLogPath(new_path)) return;
    opened = fopen(new_path.c_str(), "a+");
    if (opened == nullptr) throw InvalidConfigException("Failed to open " + new_path);
  }
  lock.lock();
  if (file != stdout) fclose(file);
  file = opened;
  setvbuf(file, nullptr, _IOLBF, 0);
  path = new_path;
  events = new_events;
}

// ---- the Logger's audit members ----

void Logger::UpdateLogAuditVec(std::string events, const std::string& path) {
  // One change at a time: two callers seeing "no file yet" would each open
  // one, and the first would leak.
  std::lock_guard update(audit_update_lock_);
  if (audit_.file == stdout) {
    std::unique_lock lock(audit_lock, std::defer_lock);
    audit_.Init(events, path, lock);
    return;
  }
  std::unique_lock lock(audit_lock);
  if (!events.empty()) {
    audit_.events = std::move(events);
    return;
  }
  audit_.Uninit();
}

void Logger::GetLogAuditInfo(LogAuditInfo* out) const {
  std::shared_lock lock(audit_lock);
  out->events = audit_.events;
  out->path = audit_.path;
}

void Logger::SetLogAuditNodeID(unsigned short id) { audit_.node_id.store(id, std::memory_order_relaxed); }

void Logger::SetAuditIoctl(IoctlTk::IoctlFn fn) {
  std::lock_guard update(audit_update_lock_);
  audit_.ioctl_fn = std::move(fn);
}

void Logger::WriteAuditLine(const FileEvent* event, const char* text) {
  std::shared_lock lock(audit_lock);
  const char* name = FileEventTypeToStr(static_cast<FileEventType>(event->type));
  if (audit_.events.find(name) == std::string::npos) return;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  char time_text[64];
  TimeToBuf(static_cast<unsigned long>(now.tv_sec), time_text, sizeof(time_text));
  unsigned node = audit_.node_id.load(std::memory_order_relaxed);
  if (event->has_process) {
    fprintf(audit_.file, "[mds_id:%u] [%s.%09ld] event=%s, %s, uid=%s, gid=%s, comm=%s, pid=%d\n", node,
            time_text, now.tv_nsec, name, text, event->uid.c_str(), event->gid.c_str(), event->comm.c_str(),
            event->pid);
  } else {
    fprintf(audit_.file, "[mds_id:%u] [%s.%09ld] event=%s, %s\n", node, time_text, now.tv_nsec, name, text);
  }
}
