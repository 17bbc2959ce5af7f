// The osd store's last-ping files. File layout, the same for all four kinds:
// the decimal text of a signed 64-bit count of seconds since the epoch, a
// "-" only before a negative value, no padding, no line end, mode 0664. A
// reader takes the first line that is neither blank nor begins with "#"
// (lines trimmed), as a decimal number; a file without one reads as 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/err_text.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "storage/osd/osd_store.h"

namespace {

constexpr const char* kMirrorFile = "lastpingpeer";
constexpr const char* kECDir = "eclastping";
constexpr const char* kOverrideSuffix = ".override";
// More than any time text; a longer file is read no further.
constexpr size_t kMaxRead = 4096;

std::string MirrorFile(const std::string& dir) { return dir + "/" + kMirrorFile; }
std::string ECFile(const std::string& dir, uint16_t peer) {
  return dir + "/" + kECDir + "/lastping_" + std::to_string(peer);
}
std::string Override(const std::string& file) { return file + kOverrideSuffix; }

std::string DirOf(const std::string& file) {
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the records themselves were synced
  ::close(fd);
}

// Replaces `path` by a file holding exactly `text`: written whole to a
// temporary file beside it, synced, renamed over it. In place, a crash
// between the truncation and the write would leave an empty file, which
// reads as "no time" and loses the record. On failure `path` is as it was,
// and errno tells why.
bool ReplaceFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  SyncDir(DirOf(path));
  return true;
}

// The file's time; 0 for a missing file or one without a number line. False
// (with errno) when it exists but cannot be read.
bool ReadTimeFile(const std::string& path, int64_t* value) {
  *value = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // gone since the caller looked
  std::string text(kMaxRead, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = StringTk::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    *value = StringTk::StrToInt64(line);
    return true;
  }
  return true;
}

// The time of `file`, or of its ".override" while that exists (then
// `*forced`). False, with errno, when the chosen file cannot be read.
bool ReadPreferringOverride(const std::string& file, bool* forced, int64_t* value) {
  *forced = Exists(Override(file));
  return ReadTimeFile(*forced ? Override(file) : file, value);
}

// The forced time first, then the plain file goes: from the first step on
// reads prefer the override, so no crash point shows an older time. False,
// with errno, when the override could not be written (nothing changed);
// `*unlinkErr` is the errno of a failed removal of the plain file, 0 when it
// went (its directory then synced) or was not there.
bool ForceTime(const std::string& file, const std::string& text, int* unlinkErr) {
  *unlinkErr = 0;
  if (!ReplaceFile(Override(file), text)) return false;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    *unlinkErr = errno;
  else
    SyncDir(DirOf(file));
  return true;
}

}  // namespace

OsdStore::LastPingOsd OsdStore::lastPingOsdDir(uint16_t osd, std::string* dir) {
  std::shared_lock lk(storeLock);
  if (downOsdMap.count(osd) != 0) return LastPingOsd::kDown;
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) return LastPingOsd::kUnknown;
  *dir = it->second->path;
  return LastPingOsd::kLocal;
}

void OsdStore::WriteLastPingPeerTime(uint16_t osd) {
  if (newOsdQuestions.Open(osd)) {
    ZLOG_DBG(LogTopic::General, "No last ping peer record while the new osd check is open. osd_id={}", osd);
    return;
  }
  std::string dir;
  switch (lastPingOsdDir(osd, &dir)) {
    case LastPingOsd::kDown:
      ZLOG_WARN(LogTopic::General, "Failed to write last ping peer file, because the osd is down. osd_id={}",
                osd);
      return;
    case LastPingOsd::kUnknown:
      ZLOG_WARN(LogTopic::General, "Failed to write last mirror comm timestamp for unknown osd. osd_id={}", osd);
      return;
    case LastPingOsd::kLocal: break;
  }
  std::unique_lock lk(ecLastPingLock);
  if (!ReplaceFile(MirrorFile(dir), std::to_string(NowSeconds())))
    ZLOG_ERR(LogTopic::General, "Failed to create timestamp file for last mirror comm. osd_id={}, sys_err={}",
             osd, ErrText(errno));
}

int64_t OsdStore::ReadLastPingPeerTime(uint16_t osd, bool* overrideUsed) {
  if (overrideUsed != nullptr) *overrideUsed = false;
  std::string dir;
  switch (lastPingOsdDir(osd, &dir)) {
    case LastPingOsd::kDown:
      ZLOG_WARN(LogTopic::General, "Failed to read last ping peer file. The osd is down. osd_id={}", osd);
      return 0;
    case LastPingOsd::kUnknown:
      ZLOG_WARN(LogTopic::General, "Failed to read last mirror comm timestamp for unknown osd. osd_id={}", osd);
      return 0;
    case LastPingOsd::kLocal: break;
  }
  std::shared_lock lk(ecLastPingLock);
  bool forced = false;
  int64_t value = 0;
  const bool read = ReadPreferringOverride(MirrorFile(dir), &forced, &value);
  if (overrideUsed != nullptr) *overrideUsed = forced;
  if (!read) {
    ZLOG_WARN(LogTopic::General, "Failed to read last ping peer file. The osd is down. osd_id={} err={}", osd,
              ErrText(errno));
    return 0;
  }
  return value;
}

ZarnErr OsdStore::OverrideLastPingPeerTime(uint16_t osd, int64_t timestamp) {
  std::string dir;
  switch (lastPingOsdDir(osd, &dir)) {
    case LastPingOsd::kDown:
      ZLOG_WARN(LogTopic::General, "Failed to override last ping peer file, the osd is down. osd_id={}", osd);
      return ZarnErr_UnknownOsd;
    case LastPingOsd::kUnknown:
      ZLOG_WARN(LogTopic::General, "Failed to override last mirror comm for unknown osd. osd_id={}", osd);
      return ZarnErr_UnknownOsd;
    case LastPingOsd::kLocal: break;
  }
  std::unique_lock lk(ecLastPingLock);
  const std::string text = std::to_string(timestamp);
  int unlinkErr = 0;
  if (!ForceTime(MirrorFile(dir), text, &unlinkErr)) {
    ZLOG_ERR(LogTopic::General, "Failed to override timestamp for last mirror comm. osd_id={}, sys_err={}", osd,
             ErrText(errno));
    return ZarnErr_UnknownOsd;
  }
  if (unlinkErr != 0)
    ZLOG_WARN(LogTopic::General, "Failed to unlink timestamp file for last mirror comm. osd_id={}, sys_err={}",
              osd, ErrText(unlinkErr));
  ZLOG_INFO(LogTopic::General,
            "Override timestamp for last mirror comm successfully. osd_id={}, timestamp={}, write_result={}", osd,
            text, text.size());
  return ZarnErr_OK;
}

void OsdStore::RemoveLastPingPeerTimeOverrideFile(uint16_t osd) {
  std::string dir;
  switch (lastPingOsdDir(osd, &dir)) {
    case LastPingOsd::kDown:
      ZLOG_WARN(LogTopic::General, "Failed to remove last ping peer override file. The osd is down. osd_id={}",
                osd);
      return;
    case LastPingOsd::kUnknown:
      ZLOG_WARN(LogTopic::General, "Failed to remove last mirror comm override file for unknown osd. osd_id={}",
                osd);
      return;
    case LastPingOsd::kLocal: break;
  }
  std::unique_lock lk(ecLastPingLock);
  if (::unlink(Override(MirrorFile(dir)).c_str()) != 0 && errno != ENOENT)
    ZLOG_WARN(LogTopic::General, "Failed to unlink override file for last mirror comm. osd_id={}, sys_err={}",
              osd, ErrText(errno));
}

void OsdStore::WriteECLastPingPeerTime(uint16_t osd, uint16_t peer) {
  if (newOsdQuestions.Open(osd)) {
    ZLOG_DBG(LogTopic::General,
             "No ec last ping peer record while the new osd check is open. osd_id={} peer_osd_id={}", osd, peer);
    return;
  }
  std::string dir;
  switch (lastPingOsdDir(osd, &dir)) {
    case LastPingOsd::kDown:
      ZLOG_WARN(LogTopic::General,
                "Failed to write ec last ping peer file, because the osd is down. osd_id={} peer_osd_id={}", osd,
                peer);
      return;
    case LastPingOsd::kUnknown:
      ZLOG_WARN(LogTopic::General,
                "Failed to write ec last ping peer file for unknown osd. osd_id={} peer_osd_id={}", osd, peer);
      return;
    case LastPingOsd::kLocal: break;
  }
  std::unique_lock lk(ecLastPingLock);
  if (!ReplaceFile(ECFile(dir, peer), std::to_string(NowSeconds())))
    ZLOG_ERR(LogTopic::General, "Failed to create timestamp file for last mirror comm. osd_id={}, sys_err={}",
             osd, ErrText(errno));
}

int64_t OsdStore::ReadECLastPingPeerTime(uint16_t osd, uint16_t peer, bool* overrideUsed) {
  if (overrideUsed != nullptr) *overrideUsed = false;
  std::string dir;
  switch (lastPingOsdDir(osd, &dir)) {
    case LastPingOsd::kDown:
      ZLOG_WARN(LogTopic::General, "Failed to read last ping peer file. The osd is down. osd_id={}", osd);
      return 0;
    case LastPingOsd::kUnknown:
      ZLOG_WARN(LogTopic::General, "Failed to read last ping peer file for unknown osd. osd_id={}", osd);
      return 0;
    case LastPingOsd::kLocal: break;
  }
  std::shared_lock lk(ecLastPingLock);
  bool forced = false;
  int64_t value = 0;
  const bool read = ReadPreferringOverride(ECFile(dir, peer), &forced, &value);
  if (overrideUsed != nullptr) *overrideUsed = forced;
  // An unreadable file is this request's failure, answered as "no time";
  // it must not escape to the worker, which would stop the daemon.
  if (!read) {
    ZLOG_WARN(LogTopic::General, "Failed to read ec last ping peer file. osd_id={} peer_osd_id={} err={}", osd,
              peer, ErrText(errno));
    return 0;
  }
  return value;
}

ZarnErr OsdStore::OverrideECLastPingPeerTime(uint16_t osd, uint16_t peer, int64_t timestamp) {
  std::string dir;
  switch (lastPingOsdDir(osd, &dir)) {
    case LastPingOsd::kDown:
      ZLOG_WARN(LogTopic::General, "Failed to override local_osd={} is down", osd);
      return ZarnErr_UnknownOsd;
    case LastPingOsd::kUnknown:
      ZLOG_WARN(LogTopic::General, "Failed to override local_osd={} is unknown", osd);
      return ZarnErr_UnknownOsd;
    case LastPingOsd::kLocal: break;
  }
  std::unique_lock lk(ecLastPingLock);
  const std::string text = std::to_string(timestamp);
  int unlinkErr = 0;
  if (!ForceTime(ECFile(dir, peer), text, &unlinkErr)) {
    ZLOG_ERR(LogTopic::General, "Failed to create timestamp file local_osd={} peer_osd={} err={}", osd, peer,
             ErrText(errno));
    return ZarnErr_UnknownOsd;
  }
  if (unlinkErr != 0)
    ZLOG_WARN(LogTopic::General, "Failed to unlink ec timestamp file local_osd={} peer_osd={} err={}", osd, peer,
              ErrText(unlinkErr));
  ZLOG_INFO(LogTopic::General, "Written timestamp local_osd={} peer_osd={} timestamp={} bytes={}", osd, peer,
            text, text.size());
  return ZarnErr_OK;
}

void OsdStore::RemoveECLastPingPeerTimeOverrideFile(uint16_t osd, uint16_t peer) {
  std::string dir;
  switch (lastPingOsdDir(osd, &dir)) {
    case LastPingOsd::kDown:
      ZLOG_WARN(
          LogTopic::General,
          "Failed to remove ec last ping peer override file. The osd is down. local_osd_id={} peer_osd_id={}",
          osd, peer);
      return;
    case LastPingOsd::kUnknown:
      ZLOG_WARN(LogTopic::General, "Failed to remove last ec comm override file for unknown osd. local_osd_id={}",
                osd);
      return;
    case LastPingOsd::kLocal: break;
  }
  std::unique_lock lk(ecLastPingLock);
  if (::unlink(Override(ECFile(dir, peer)).c_str()) != 0 && errno != ENOENT)
    ZLOG_WARN(LogTopic::General,
              "Failed to unlink override file for last ec comm. local_osd_id={} peer_osd_id={} sys_err={}", osd,
              peer, ErrText(errno));
}
