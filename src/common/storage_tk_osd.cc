#include "common/storage_tk_osd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include "common/exceptions.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/storage_tk.h"
#include "common/string_tk.h"
#include "common/temp_file_tk.h"
#include "common/unit_tools.h"

namespace StorageTk {

std::atomic<uint64_t> idCounter{static_cast<uint64_t>(time(nullptr)) << 32};

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  Path p(dir);
  p /= name;
  return p.str();
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Trimmed lines without blanks and "#" comments; throws when the file exists
// but cannot be opened. (The configuration's line loader, once it exists,
// replaces this.)
std::vector<std::string> LoadLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw InvalidConfigException("Failed to open file: " + path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
  return out;
}

bool WriteTmpAndMove(const std::string& path, const std::string& text) {
  return TempFileTk::WriteTmpAndMove(path, text) == ZarnErr_OK;
}

template <typename T>
std::pair<ZarnErr, T> ReadNum(const std::string& dir, const std::string& file) {
  std::string path = Join(dir, file);
  if (!Exists(path)) return {ZarnErr_DontExist, 0};
  std::vector<std::string> lines = LoadLines(path);
  if (lines.empty()) return {ZarnErr_NoDataAvailable, 0};
  std::istringstream in(lines[0]);
  T value = 0;
  if (!(in >> value)) return {ZarnErr_InvalidArgument, 0};
  return {ZarnErr_OK, value};
}

}  // namespace

bool WriteFormat(const std::string& dir, int version, const std::map<std::string, std::string>* kv) {
  std::string text = "version=" + std::to_string(version) + "\n";
  if (kv != nullptr) {
    for (const auto& [k, v] : *kv) {
      if (k == "version") continue;
      text += k + "=" + v + "\n";
    }
  }
  return WriteTmpAndMove(Join(dir, "format"), text);
}

bool CreateOsdFormatFile(const std::string& dir, int version, const std::map<std::string, std::string>* kv) {
  if (IsOssFormatFileExists(dir)) return true;
  return WriteFormat(dir, version, kv);
}

bool IsOssFormatFileExists(const std::string& dir) { return Exists(Join(dir, "format")); }

void LoadOssFormatFile(const std::string& dir, int min_version, int max_version, int* version,
                       std::map<std::string, std::string>* out) {
  const std::string path = Join(dir, "format");
  std::map<std::string, std::string> map;
  std::ifstream in(path);
  for (std::string line; in && std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string key = Trim(line.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
    map[key] = value;
  }
  if (map.empty()) throw InvalidConfigException(fmt::format("format file {} is empty", path));
  auto it = map.find("version");
  if (it == map.end()) throw InvalidConfigException(fmt::format("format file {} dont have version info", path));
  *version = StringTk::StrToInt(it->second);
  if (*version > max_version || *version < min_version)
    throw InvalidConfigException(
        fmt::format("Incompatible format {} (required {}-{})", *version, min_version, max_version));
  *out = std::move(map);
}

std::map<std::string, std::string> LoadAndUpdOssFormatFile(const std::string& dir, int min_version,
                                                           int max_version) {
  std::map<std::string, std::string> map;
  int version = 0;
  LoadOssFormatFile(dir, min_version, max_version, &version, &map);
  if (version < max_version && !WriteFormat(dir, max_version, &map))
    throw InvalidConfigException("Failed to update format!");
  return map;
}

std::string MakeOsdName(uint64_t value, uint32_t osd_num) {
  char num[16];
  snprintf(num, sizeof(num), "%.4X", osd_num);
  std::string n(num);
  if (n.size() > 5) n = n.substr(0, 5);
  char low[16], high[16];
  snprintf(low, sizeof(low), "%X", static_cast<uint32_t>(value & 0xffffffffu));
  snprintf(high, sizeof(high), "%X", static_cast<uint32_t>(value >> 32));
  return std::string(low) + n + high;
}

void ReadOsdNameFile(const std::string& dir, std::string* name) {
  std::string path = Join(dir, "osdname");
  if (!Exists(path)) return;
  std::vector<std::string> lines = LoadLines(path);
  if (!lines.empty()) *name = lines[0];
}

void ReadOrCreateOsdNameFile(const std::string& dir, uint32_t osd_num, std::string* name) {
  std::string read;
  ReadOsdNameFile(dir, &read);
  if (!read.empty()) {
    *name = read;
    return;
  }
  std::string made = MakeOsdName(idCounter.fetch_add(1), osd_num);
  std::string path = Join(dir, "osdname");
  if (!WriteTmpAndMove(path, made + "\n"))
    throw InvalidConfigException("Unable to create file for storage osd ID " + path);
  *name = made;
}

std::pair<ZarnErr, uint16_t> ReadNumFromFile16(const std::string& dir, const std::string& file) {
  return ReadNum<uint16_t>(dir, file);
}

std::pair<ZarnErr, uint32_t> ReadNumFromFile32(const std::string& dir, const std::string& file) {
  return ReadNum<uint32_t>(dir, file);
}

void CreateNodeIDFile(const std::string& dir, const std::string& file, uint32_t id) {
  const std::string text = std::to_string(id) + "\n";
  auto [err, num] = ReadNumFromFile32(dir, file);
  if (err == ZarnErr_DontExist) {
    if (!WriteTmpAndMove(Join(dir, file), text))
      throw InvalidConfigException("Unable to create file for storage osd ID " + std::to_string(id));
    return;
  }
  if (num != id) throw InvalidConfigException("storage osd ID  mismatch");
}

void ReadOsdIDFile(const std::string& dir, const std::string& file, uint16_t* id) {
  auto [err, num] = ReadNumFromFile16(dir, file);
  *id = err == ZarnErr_OK ? num : 0;
}

void ReadNodeIDFile(const std::string& dir, const std::string& file, uint32_t* id) {
  auto [err, num] = ReadNumFromFile32(dir, file);
  *id = err == ZarnErr_OK ? num : 0;
}

uint16_t ReadZoneIDFile(const std::string& dir, const std::string& file) {
  auto [err, num] = ReadNumFromFile16(dir, file);
  return err == ZarnErr_OK ? num : 0;
}

uint16_t ReadPoolIdFile(const std::string& dir, const std::string& file) {
  auto [err, num] = ReadNumFromFile16(dir, file);
  return err == ZarnErr_OK ? num : 1;
}

bool IsSessionFileExists(const std::string& dir) { return Exists(Join(dir, "sessions")); }

int WorkingDirLock(const std::string& dir) {
  if (!CreatePathOnDisk(Path(dir), false, nullptr)) {
    std::cerr << "Unable to create working directory: " << dir << "; "
              << "SysErr: " << strerror(errno) << std::endl;
    return -1;
  }
  int fd = CreateAndLockPIDFile(Join(dir, "lock"), false);
  if (fd == -1)
    std::cerr << "Unable to lock working directory. Check if the directory is already in use: " << dir
              << std::endl;
  return fd;
}

void WorkingDirUnlock(int fd) { UnlockPIDFile(fd); }

int CreateAndLockPIDFile(const std::string& path, bool write_pid) {
  int fd = ::open(path.c_str(), (write_pid ? O_WRONLY : O_RDONLY) | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) {
    std::cerr << "Unable to create/open working directory lock file: " << path << "; "
              << "SysErr: " << strerror(errno) << std::endl;
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      std::cerr << "Unable to lock PID file: " << path << " (already locked)." << std::endl
                << "Check if service is already running." << std::endl;
    } else {
      std::cerr << "Unable to lock PID file: " << path << "; "
                << "SysErr: " << strerror(e) << std::endl;
    }
    ::close(fd);
    return -1;
  }
  if (write_pid && !UpdLockedPIDFile(fd)) {
    std::cerr << "Problem encountered during PID file update: " << path << std::endl;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool UpdLockedPIDFile(int fd) {
  if (::ftruncate(fd, 0) != 0) {
    std::cerr << "Unable to truncate PID file. FD: " << fd << "; "
              << "SysErr: " << strerror(errno) << std::endl;
    return false;
  }
  std::string text = std::to_string(getpid()) + "\n";
  ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size())) {
    std::cerr << "Unable to write to PID file. FD: " << fd << "; "
              << "SysErr: " << strerror(errno) << std::endl;
    return false;
  }
  return ::fsync(fd) == 0;
}

void UnlockPIDFile(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

bool OssCapacity(const std::string& dir, uint64_t* total) {
  struct statfs sf;
  if (::statfs(dir.c_str(), &sf) != 0) return false;
  *total = static_cast<uint64_t>(sf.f_blocks) * static_cast<uint64_t>(sf.f_bsize);
  return true;
}

bool StatOsdPath(const std::string& dir, int64_t* total, int64_t* free_bytes, int64_t* inodes_total,
                 int64_t* inodes_free) {
  struct statfs sf;
  if (::statfs(dir.c_str(), &sf) != 0) return false;
  const uint64_t bsize = static_cast<uint64_t>(sf.f_bsize);
  const bool btrfs = (static_cast<uint32_t>(sf.f_type) == 0x9123683Eu);
  const uint64_t free_blocks = (btrfs || geteuid() != 0) ? sf.f_bavail : sf.f_bfree;
  *total = static_cast<int64_t>(static_cast<uint64_t>(sf.f_blocks) * bsize);
  *free_bytes = static_cast<int64_t>(free_blocks * bsize);
  *inodes_total = static_cast<int64_t>(sf.f_files);
  *inodes_free = static_cast<int64_t>(sf.f_ffree);
  return true;
}

bool StatOsdPathOverride(const std::string& dir, int64_t* free_bytes, int64_t* inodes_free) {
  bool applied = false;
  auto apply = [&](const char* name, int64_t* value) {
    std::string path = Join(dir, name);
    if (!Exists(path)) return;
    std::vector<std::string> lines = LoadLines(path);
    if (lines.empty() || lines[0].empty()) return;
    *value = UnitTools::HumanStrToInt64(lines[0]);
    applied = true;
  };
  apply("free_space.override", free_bytes);
  apply("free_inodes.override", inodes_free);
  return applied;
}

bool CreateDetectDummyFile(const std::string& dir) {
  int fd = ::open(Join(dir, ".detector_dummy").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int DetectFileSystem(const std::string& dir, void* buf, size_t size) {
  const std::string path = Join(dir, ".detector_dummy");
  int fd = ::open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    ZLOG_WARN(LogTopic::General, "Failed to open detect file path={} errno={}", path, e);
    return e;
  }
  void* own = nullptr;
  if (buf == nullptr) {
    if (posix_memalign(&own, 4096, size) != 0) {
      ZLOG_WARN(LogTopic::General, "Failed to allocate memeory for detect file path={}", path);
      ::close(fd);
      return 0;
    }
    memset(own, 0, size);
    buf = own;
  }
  int result = 0;
  ssize_t n = ::pwrite(fd, buf, size, 0);
  if (n != static_cast<ssize_t>(size)) {
    result = n < 0 ? errno : EIO;
    ZLOG_WARN(LogTopic::General, "Failed to write detect file path={} ret={}, errno={}", path, n, result);
  } else if (::lseek(fd, 0, SEEK_SET) != 0) {
    result = errno;
    ZLOG_WARN(LogTopic::General, "Failed to seek detect file path={} errno={}", path, result);
  } else {
    n = ::read(fd, buf, size);
    if (n != static_cast<ssize_t>(size)) {
      result = n < 0 ? errno : EIO;
      ZLOG_WARN(LogTopic::General, "Failed to read detect file path={} ret={} errno={}", path, n, result);
    }
  }
  if (::close(fd) != 0) ZLOG_WARN(LogTopic::General, "Failed to close detect file path={} errno={}", path, errno);
  free(own);
  return result;
}

bool CreateDiskCheckFile(const std::string& dir) {
  int fd = ::open(Join(dir, "diskcheck").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace StorageTk
