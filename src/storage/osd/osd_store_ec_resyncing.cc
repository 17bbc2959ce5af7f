// The ".ecresyncing" record of an erasure-coded osd: the parameters of the
// rebuild its group's master will run. `ecResyncParamsLock` serialises every
// reader and writer of these files; storeLock is held only for the path
// lookup and the down-osd check, never together with it.
// One record, little-endian, no padding:
//   u8 full resync, i64 start time, u16 master osd, u32 N, N bytes of the
//   write's local time "%Y-%m-%d %H:%M:%S", NUL        (N + 16 bytes, 35 today)
// An empty file is no record. A record is replaced whole through a synced
// temporary file and a rename, so a crash leaves the old record or the new
// one, never an empty file that would forget a pending full resync.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "common/fault_inject.h"
#include "common/logger.h"
#include "storage/osd/osd_store.h"

namespace {

constexpr const char kResyncingName[] = "/.ecresyncing";
constexpr const char kResyncingTemp[] = "/.ecresyncing.tmp";
constexpr size_t kRecordMax = 64;
constexpr size_t kFixed = 1 + 8 + 2 + 4;

template <class T>
void PutLE(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
}

template <class T>
T GetLE(const char* p) {
  uint64_t v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<T>(v);
}

bool WriteAllAndSync(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = FaultInject::Pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return FaultInject::Fsync(fd) == 0;
}

bool SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = FaultInject::Fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

bool OsdStore::WriteECResyncingParams(uint16_t osd, uint16_t peer, bool isFullResync, int64_t resyncStartTs) {
  std::string dir;
  if (!GetPath(osd, &dir)) {
    ZLOG_WARN(LogTopic::General, "Failed to write resync-param for unknown osd osd_id={} peer_osd_id={}", osd, peer);
    return false;
  }
  std::unique_lock lk(ecResyncParamsLock);
  char when[64] = {0};
  time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  size_t n = strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm_now);
  std::string record;
  PutLE<uint8_t>(record, isFullResync ? 1 : 0);
  PutLE<int64_t>(record, resyncStartTs);
  PutLE<uint16_t>(record, peer);
  PutLE<uint32_t>(record, static_cast<uint32_t>(n));
  record.append(when, n);
  record.push_back('\0');
  if (record.size() > kRecordMax) {
    ZLOG_WARN(LogTopic::General,
              "Failed to encode resync-param osd_id={} peer_osd_id={} is_fullresync={} resync_start_ts={}", osd, peer,
              isFullResync, resyncStartTs);
    return false;
  }
  const std::string temp = dir + kResyncingTemp;
  int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0664);
  if (fd < 0) {
    ZLOG_ERR(LogTopic::General,
             "Failed to open resync-param file osd_id={} peer_osd_id={} is_fullresync={} resync_start_ts={} "
             "sys_err={}",
             osd, peer, isFullResync, resyncStartTs, strerror(errno));
    return false;
  }
  bool ok = WriteAllAndSync(fd, record);
  int err = errno;
  ::close(fd);
  if (ok && ::rename(temp.c_str(), (dir + kResyncingName).c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    ZLOG_WARN(LogTopic::General,
              "Failed to write resync-param osd_id={} peer_osd_id={} is_fullresync={} resync_start_ts={} sys_err={}",
              osd, peer, isFullResync, resyncStartTs, strerror(err));
    return false;
  }
  // The rename is durable only with its directory.
  if (!SyncDir(dir)) {
    ZLOG_WARN(LogTopic::General,
              "Failed to write resync-param osd_id={} peer_osd_id={} is_fullresync={} resync_start_ts={} sys_err={}",
              osd, peer, isFullResync, resyncStartTs, strerror(errno));
    return false;
  }
  ZLOG_INFO(LogTopic::General, "Write resync-param success osd_id={} peer_osd_id={}", osd, peer);
  return true;
}

int OsdStore::ReadECResyncingParams(uint16_t osd, bool& found, uint16_t& peer, bool& isFullResync,
                                    int64_t& resyncStartTs) {
  found = false;
  {
    std::unique_lock lk(storeLock);
    if (downOsdMap.count(osd) != 0) {
      ZLOG_WARN(LogTopic::General, "Failed to read resync-param the osd is down osd_id={}", osd);
      return 1;
    }
  }
  std::string dir;
  if (!GetPath(osd, &dir)) {
    ZLOG_WARN(LogTopic::General, "Failed to read resync-param file from unknown osd. osd_id={}", osd);
    return 1;
  }
  const std::string path = dir + kResyncingName;
  std::shared_lock lk(ecResyncParamsLock);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    ZLOG_WARN(LogTopic::General, "Failed to open resync-param file file_path={} sys_err={} osd_id={}", path,
              strerror(err), osd);
    return err == ENOENT ? 0 : 1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ZLOG_WARN(LogTopic::General, "Failed to stat resync-param file file_path={} sys_err={} osd_id={}", path,
              strerror(errno), osd);
    ::close(fd);
    return 1;
  }
  if (st.st_size == 0) {
    ZLOG_INFO(LogTopic::General, "Stat resync-param file is empty file={} osd_id={}", path, osd);
    ::close(fd);
    return 0;
  }
  // No record is longer than kRecordMax: a larger file is damaged, and only
  // that much is ever read from it.
  char buf[kRecordMax + 1];
  const size_t want = std::min(static_cast<size_t>(st.st_size), sizeof(buf));
  ssize_t got;
  do {
    got = FaultInject::Pread(fd, buf, want, 0);
  } while (got < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (got <= 0) {
    ZLOG_WARN(LogTopic::General, "Failed to read resync-param file file_path={} sys_err={} local_osd_id={}", path,
              got < 0 ? strerror(err) : "empty", osd);
    return 1;
  }
  const size_t size = static_cast<size_t>(got);
  bool ok = size >= kFixed && size <= kRecordMax;
  uint32_t textLen = ok ? GetLE<uint32_t>(buf + 11) : 0;
  ok = ok && textLen <= kRecordMax && kFixed + textLen + 1 <= size && buf[kFixed + textLen] == '\0';
  if (!ok) {
    ZLOG_WARN(LogTopic::General, "Failed to decode resync-param data file_path={} data_size={} local_osd_id={}", path,
              size, osd);
    return 1;
  }
  isFullResync = buf[0] != 0;
  resyncStartTs = GetLE<int64_t>(buf + 1);
  peer = GetLE<uint16_t>(buf + 9);
  found = true;
  ZLOG_INFO(LogTopic::General,
            "Load interrupt resync-param local_osd_id={} peer_osd_id={} interrupt_is_fullresyc={} "
            "interrupt_resync_ts={} interrupt_peer_osd_id={} interrupt_resync_create_ts={}",
            osd, peer, isFullResync, resyncStartTs, peer, std::string(buf + kFixed, textLen));
  return 0;
}

bool OsdStore::SetECPeerResyncParams(uint16_t osd, uint16_t peer, bool isFullResync, int64_t resyncStartTs,
                                     bool isCleanup) {
  FlagSend r = flagHooks.send_ec_resync_params
                   ? flagHooks.send_ec_resync_params(peer, osd, isFullResync, resyncStartTs, isCleanup)
                   : FlagSend{};
  switch (r.kind) {
    case FlagSend::kNoTarget:
      ZLOG_WARN(LogTopic::Ec, "Failed to ref node local_osd={} peer_osd={}", osd, peer);
      return false;
    case FlagSend::kSendFailed:
      ZLOG_WARN(LogTopic::Ec, "Failed to send msg local_osd={} peer_osd={} err={}", osd, peer,
                ZarnErrToStr(static_cast<ZarnErr>(r.result)));
      return false;
    case FlagSend::kAnswered: break;
  }
  if (r.result != 0) {
    ZLOG_WARN(LogTopic::Ec, "Failed to set peer resync-param local_osd={} peer_osd={} err={}", osd, peer,
              ZarnErrToStr(static_cast<ZarnErr>(r.result)));
    return false;
  }
  return true;
}

void OsdStore::RemoveECResyncingParamsFile(uint16_t osd) {
  ZLOG_INFO(LogTopic::General, "Delete resync-param file osd_id={}", osd);
  {
    // A down osd keeps its record for the recovery that follows.
    std::unique_lock lk(storeLock);
    if (downOsdMap.count(osd) != 0) {
      ZLOG_WARN(LogTopic::General, "Failed to resync-param file. the osd is down. local_osd_id={}", osd);
      return;
    }
  }
  std::string path;
  {
    std::shared_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Failed to resync-param file from unknown osd. local_osd_id={}", osd);
      return;
    }
    path = it->second->path + "/.ecresyncing";
  }
  std::unique_lock lk(ecResyncParamsLock);
  const int ret = ::unlink(path.c_str());
  const int err = errno;
  if (ret == 0) {
    ZLOG_INFO(LogTopic::General, "Remove resync-param file file_path={} local_osd_id={}", path, osd);
  } else if (err == ENOENT) {
    ZLOG_INFO(LogTopic::General,
              "Remove noexists resync-param file file_path={} local_osd_id={} unlink_ret={} sys_err={}", path,
              osd, ret, strerror(err));
  } else {
    ZLOG_WARN(LogTopic::General, "Failed to unlink resync-param file local_osd_id={} unlink_ret={} sys_err={}",
              osd, ret, strerror(err));
  }
}
