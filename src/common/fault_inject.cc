#include "common/fault_inject.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "common/logger.h"

namespace FaultInject {

std::atomic<bool> g_armed{false};

namespace {

constexpr int kShort = -1;  // the `err` of a short write

struct Rule {
  Op op = Op::Write;
  std::string path;  // empty: every file
  bool glob = false;
  int err = EIO;
  uint64_t after = 0;
  uint64_t count = std::numeric_limits<uint64_t>::max();
  int64_t bytes = -1;  // short write size; -1 for half
  uint64_t free = 0;  // statfs
  uint64_t min = 0;  // send: the least length that matches
  uint64_t seen = 0;  // matching calls so far
};

struct State {
  std::mutex mu;
  std::string path;
  bool loaded = false;
  struct timespec mtime {};
  off_t size = -1;
  ino_t ino = 0;
  std::vector<Rule> rules;
  bool kv_drop_unsynced = false;
};

State& S() {
  static State s;
  return s;
}

std::optional<Op> ParseOp(const std::string& v) {
  if (v == "write") return Op::Write;
  if (v == "read") return Op::Read;
  if (v == "fsync") return Op::Fsync;
  if (v == "open") return Op::Open;
  if (v == "statfs") return Op::Statfs;
  if (v == "send") return Op::Send;
  return std::nullopt;
}

std::optional<int> ParseErr(const std::string& v) {
  if (v == "EIO") return EIO;
  if (v == "ENOSPC") return ENOSPC;
  if (v == "EROFS") return EROFS;
  if (v == "ENOENT") return ENOENT;
  if (v == "EPIPE") return EPIPE;
  if (v == "ECONNRESET") return ECONNRESET;
  if (v == "short") return kShort;
  return std::nullopt;
}

bool ParseU64(const std::string& v, uint64_t& out) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long x = strtoull(v.c_str(), nullptr, 10);
  if (errno != 0) return false;
  out = x;
  return true;
}

// A rule line, or nothing (with a WARN) when a word is not understood: a
// mistyped rule must not quietly inject something else.
std::optional<Rule> ParseRule(const std::string& line, int lineno, State& s) {
  std::istringstream in(line);
  std::string word;
  Rule r;
  bool have_op = false;
  bool have_err = false;
  while (in >> word) {
    if (word == "kv_drop_unsynced") {
      s.kv_drop_unsynced = true;
      continue;
    }
    size_t eq = word.find('=');
    std::string key = word.substr(0, eq), val = eq == std::string::npos ? std::string() : word.substr(eq + 1);
    uint64_t n = 0;
    bool ok = eq != std::string::npos;
    if (!ok) {
    } else if (key == "op") {
      auto op = ParseOp(val);
      ok = op.has_value();
      if (ok) r.op = *op;
      have_op = ok;
    } else if (key == "path" || key == "peer") {
      r.path = val;
      r.glob = val.find_first_of("*?[") != std::string::npos;
    } else if (key == "err") {
      auto e = ParseErr(val);
      ok = e.has_value();
      if (ok) r.err = *e;
      have_err = ok;
    } else if (key == "after") {
      ok = ParseU64(val, r.after);
    } else if (key == "count") {
      ok = ParseU64(val, r.count);
    } else if (key == "bytes") {
      ok = ParseU64(val, n) && n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      r.bytes = static_cast<int64_t>(n);
    } else if (key == "free") {
      ok = ParseU64(val, r.free);
    } else if (key == "min") {
      ok = ParseU64(val, r.min);
    } else {
      ok = false;
    }
    if (!ok) {
      ZLOG_WARN(LogTopic::General, "Fault rule ignored line={} word={}", lineno, word);
      return std::nullopt;
    }
  }
  if (!have_op) return std::nullopt;
  if (r.op == Op::Send) {
    // A send fails as a broken connection does, or not at all.
    if (!have_err) r.err = EPIPE;
    if (r.err != EPIPE && r.err != ECONNRESET) {
      ZLOG_WARN(LogTopic::General, "Fault rule ignored line={} word=err: a send fails with EPIPE or ECONNRESET",
                lineno);
      return std::nullopt;
    }
  }
  return r;
}

// Re-reads the rules when the file changed; the caller holds `s.mu`.
void Refresh(State& s) {
  struct stat st {};
  bool exists = ::stat(s.path.c_str(), &st) == 0;
  if (!exists) {
    if (s.loaded && s.size == -1) return;
    s.rules.clear();
    s.kv_drop_unsynced = false;
    s.loaded = true;
    s.size = -1;
    return;
  }
  if (s.loaded && st.st_ino == s.ino && st.st_size == s.size && st.st_mtim.tv_sec == s.mtime.tv_sec &&
      st.st_mtim.tv_nsec == s.mtime.tv_nsec)
    return;
  s.rules.clear();
  s.kv_drop_unsynced = false;
  std::ifstream f(s.path);
  std::string line;
  int lineno = 0;
  while (std::getline(f, line)) {
    ++lineno;
    line = line.substr(0, line.find('#'));
    if (auto r = ParseRule(line, lineno, s)) s.rules.push_back(*r);
  }
  s.loaded = true;
  s.size = st.st_size;
  s.ino = st.st_ino;
  s.mtime = st.st_mtim;
  ZLOG_INFO(LogTopic::General, "Fault rules loaded file={} rules={} kv_drop_unsynced={}", s.path, s.rules.size(),
            s.kv_drop_unsynced);
}

bool PathMatches(const Rule& r, const std::string& path) {
  if (r.path.empty()) return true;
  if (r.glob) return fnmatch(r.path.c_str(), path.c_str(), 0) == 0;
  return path.compare(0, r.path.size(), r.path) == 0;
}

std::string FdPath(int fd) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char buf[4096];
  ssize_t n = readlink(link, buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string AtPath(int dirfd, const char* path) {
  if (path != nullptr && path[0] == '/') return path;
  std::string dir = dirfd == AT_FDCWD ? std::string() : FdPath(dirfd);
  if (dir.empty()) {
    char cwd[4096];
    if (dirfd == AT_FDCWD && getcwd(cwd, sizeof(cwd)) != nullptr) dir = cwd;
  }
  return dir + "/" + (path != nullptr ? path : "");
}

// The rule that fires for this call (counted), copied out of the lock.
std::optional<Rule> Fire(Op op, const std::string& path, uint64_t len = 0) {
  State& s = S();
  std::lock_guard lk(s.mu);
  Refresh(s);
  for (Rule& r : s.rules) {
    if (r.op != op || !PathMatches(r, path) || len < r.min) continue;
    uint64_t n = r.seen++;
    if (n < r.after || n - r.after >= r.count) continue;
    ZLOG_INFO(LogTopic::General, "Fault injected op={} path={} err={}", static_cast<int>(op), path, r.err);
    return r;
  }
  return std::nullopt;
}

}  // namespace

void Arm(const std::string& rules_path) {
  State& s = S();
  {
    std::lock_guard lk(s.mu);
    s.path = rules_path;
    s.loaded = false;
    s.rules.clear();
    s.kv_drop_unsynced = false;
    Refresh(s);
  }
  g_armed.store(true);
  ZLOG_WARN(LogTopic::General, "Fault injection armed: disk calls fail as rules file={} says", rules_path);
}

bool ArmFromEnv() {
  const char* p = getenv(kEnvVar);
  if (p == nullptr || *p == '\0') return false;
  Arm(p);
  return true;
}

void Disarm() {
  g_armed.store(false);
  State& s = S();
  std::lock_guard lk(s.mu);
  s.rules.clear();
  s.kv_drop_unsynced = false;
  s.loaded = false;
}

bool KvDropUnsynced() {
  if (!Armed()) return false;
  State& s = S();
  std::lock_guard lk(s.mu);
  Refresh(s);
  return s.kv_drop_unsynced;
}

ssize_t FaultPwrite(int fd, const void* buf, size_t n, off_t off) {
  auto r = Fire(Op::Write, FdPath(fd));
  if (!r) return ::pwrite(fd, buf, n, off);
  if (r->err != kShort) {
    errno = r->err;
    return -1;
  }
  // A short write still puts its bytes on the disk.
  size_t part = r->bytes >= 0 ? std::min(n, static_cast<size_t>(r->bytes)) : n / 2;
  if (part == 0) return 0;
  return ::pwrite(fd, buf, part, off);
}

ssize_t FaultPread(int fd, void* buf, size_t n, off_t off) {
  auto r = Fire(Op::Read, FdPath(fd));
  if (!r) return ::pread(fd, buf, n, off);
  if (r->err == kShort) {
    size_t part = r->bytes >= 0 ? std::min(n, static_cast<size_t>(r->bytes)) : n / 2;
    return ::pread(fd, buf, part, off);
  }
  errno = r->err;
  return -1;
}

int FaultFsync(int fd) {
  auto r = Fire(Op::Fsync, FdPath(fd));
  if (!r || r->err == kShort) return ::fsync(fd);
  errno = r->err;
  return -1;
}

int FaultFdatasync(int fd) {
  auto r = Fire(Op::Fsync, FdPath(fd));
  if (!r || r->err == kShort) return ::fdatasync(fd);
  errno = r->err;
  return -1;
}

int FaultFstatfs(int fd, struct statfs* st) {
  int rc = ::fstatfs(fd, st);
  if (rc != 0) return rc;
  auto r = Fire(Op::Statfs, FdPath(fd));
  if (r && st->f_bsize > 0) {
    st->f_bfree = std::min<uint64_t>(st->f_blocks, r->free / static_cast<uint64_t>(st->f_bsize));
    st->f_bavail = st->f_bfree;
  }
  return rc;
}

int FaultOpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  auto r = Fire(Op::Open, AtPath(dirfd, path));
  if (!r || r->err == kShort) return ::openat(dirfd, path, flags, mode);
  errno = r->err;
  return -1;
}

int FaultSend(const std::string& peer, uint64_t len) {
  auto r = Fire(Op::Send, peer, len);
  return r ? r->err : 0;
}

}  // namespace FaultInject
