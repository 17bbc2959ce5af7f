#include "common/logger.h"

#include <cxxabi.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "common/exceptions.h"
#include "common/thread.h"

std::unique_ptr<Logger> Logger::logger_;

const char* const Logger::LogLevelStr[6] = {"FATAL", "ERR", "WARN", "INFO", "DBG", "CTX"};

const LogTopicName Logger::LogTopics[21] = {
    {"general", LogTopic::General},
    {"states", LogTopic::States},
    {"mirroring", LogTopic::Mirroring},
    {"workqueues", LogTopic::WorkQueues},
    {"pool", LogTopic::Pool},
    {"capacity", LogTopic::Capacity},
    {"communication", LogTopic::Communication},
    {"sessions", LogTopic::Sessions},
    {"event-logger", LogTopic::EventLogger},
    {"kv", LogTopic::Kv},
    {"standby", LogTopic::Standby},
    {"s3", LogTopic::S3},
    {"quota", LogTopic::Quota},
    {"database", LogTopic::Database},
    {"qos", LogTopic::Qos},
    {"etcd", LogTopic::Etcd},
    {"migrate", LogTopic::Migrate},
    {"disk", LogTopic::Disk},
    {"recycle", LogTopic::Recycle},
    {"ec", LogTopic::Ec},
    {"unknown", LogTopic::Unknown},
};

namespace {

const char* LevelName(int level) {
  if (level < 0 || level > LogCtx) return "UNKNOWN";
  return Logger::LogLevelStr[level];
}

}  // namespace

Logger::Logger(int level, const std::string& path) {
  for (auto& l : levels_) l.store(level, std::memory_order_relaxed);
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (!path.empty()) {
    FILE* f = fopen(path.c_str(), "a+");
    if (f == nullptr) {
      pthread_rwlock_destroy(&lock_);
      throw InvalidConfigException("Failed to open " + path);
    }
    file_ = f;
    fd_ = fileno(f);
  }
  setvbuf(file_, nullptr, _IOLBF, 0);
}

Logger::~Logger() {
  if (file_ != stdout) fclose(file_);
  pthread_rwlock_destroy(&lock_);
}

long Logger::TimeToBuf(unsigned long seconds, char* buf, unsigned long size) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  size_t n = strftime(buf, size, "%b%d %X", &tm);
  if (size > 0) buf[n < size ? n : size - 1] = '\0';
  return static_cast<long>(n);
}

void Logger::WriteLineUnlocked(int level, const char* thread_name, const char* function, int line,
                               const char* text) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char tbuf[32];
  TimeToBuf(static_cast<unsigned long>(ts.tv_sec), tbuf, sizeof(tbuf));
  fprintf(file_, "[%s] [%s.%09ld %s %s:%i] %s\n", LevelName(level), tbuf, ts.tv_nsec, thread_name,
          function ? function : "", line < 0 ? 0 : line, text ? text : "");
}

void Logger::WriteLine(int level, const char* thread_name, const char* function, int line, const char* text) {
  pthread_rwlock_rdlock(&lock_);
  WriteLineUnlocked(level, thread_name, function, line, text);
  pthread_rwlock_unlock(&lock_);
}

std::string Logger::SafeText(const char* text) {
  std::string out;
  size_t len = strlen(text);
  size_t keep = len < kMaxTextBytes ? len : kMaxTextBytes;
  out.reserve(keep + 32);
  static const char* kHex = "0123456789abcdef";
  for (size_t i = 0; i < keep; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (keep < len) out += "...(cut " + std::to_string(len - keep) + " bytes)";
  return out;
}

void Logger::Log(LogTopic topic, int level, const char* function, int line, const char* text) {
  if (GetLogLevel(topic) < level) return;
  // Lines carry text peers chose (file handles, names): one line per call,
  // whatever it holds, and of bounded length.
  const char* p = text ? text : "";
  bool plain = true;
  size_t n = 0;
  for (; p[n] != '\0'; n++) {
    unsigned char c = static_cast<unsigned char>(p[n]);
    if (c < 0x20 || c == 0x7f || n >= kMaxTextBytes) {
      plain = false;
      break;
    }
  }
  if (plain) {
    WriteLine(level, Thread::GetCurrentThreadName().c_str(), function, line, p);
    return;
  }
  WriteLine(level, Thread::GetCurrentThreadName().c_str(), function, line, SafeText(p).c_str());
}

void Logger::WriteBacktrace(int count, char** symbols) {
  std::string thread_name = Thread::GetCurrentThreadName();
  pthread_rwlock_rdlock(&lock_);
  WriteLineUnlocked(LogErr, thread_name.c_str(), "", 0, "Backtrace:");
  size_t dem_len = 512;
  char* dem = static_cast<char*>(malloc(dem_len));
  for (int i = 0; i < count; i++) {
    char* text = symbols[i];
    char* open = nullptr;
    char* plus = nullptr;
    char* close = nullptr;
    for (char* p = text; *p; p++) {
      if (*p == '(') {
        open = p;
      } else if (*p == '+' && open) {
        plus = p;
      } else if (*p == ')' && plus) {
        close = p;
        break;
      }
    }
    if (close == nullptr) {
      fprintf(file_, "%s\n", text);
      continue;
    }
    *open = '\0';
    *plus = '\0';
    *close = '\0';
    int status = -1;
    char* out = abi::__cxa_demangle(open + 1, dem, &dem_len, &status);
    if (status == 0 && out != nullptr) {
      dem = out;
      fprintf(file_, "%s:%s+%s\n", text, dem, plus + 1);
    } else {
      fprintf(file_, "%s:%s()+%s\n", text, open + 1, plus + 1);
    }
  }
  free(dem);
  pthread_rwlock_unlock(&lock_);
}

void Logger::LogBacktrace(int count, char** symbols) {
  if (symbols == nullptr) {
    Log(LogTopic::General, LogErr, "", -1, "Note: No symbols for backtrace available");
    return;
  }
  WriteBacktrace(count, symbols);
}
