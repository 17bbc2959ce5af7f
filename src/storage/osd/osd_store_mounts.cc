// Standby devices: the mount arguments file, mounting and unmounting, and
// the change of an osd's standby role that the standby tick queues.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "common/exceptions.h"
#include "common/logger.h"
#include "storage/osd/osd_store.h"

namespace {

std::string TrimSpace(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> SplitBar(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t bar = line.find('|', start);
    out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

bool ParseOsdId(const std::string& text, uint16_t* out) {
  if (text.empty() || text.size() > 5) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > UINT16_MAX) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

int OpenDir(const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

void StorageMountWork::Process(char*, uint32_t, char*, uint32_t) {
  try {
    store_->handleOsdStandbyStateChange(osd_, become_master_);
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::Standby, "Failed to change standby mount state. osd_id={}, is_master={}, err={}", osd_,
             become_master_, e.what());
  }
}

MountDataMapper::MountDataMapper(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw InvalidConfigException("Failed to open file: " + file);
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = SplitBar(line);
    uint16_t osd = 0;
    // An osd id that is no number would key every such line to osd 0.
    if (f.size() != 5 || !ParseOsdId(f[0], &osd))
      throw InvalidConfigException("Invalid mount args format: " + line);
    MountData d;
    d.deviceUuid = f[1];
    d.mountPoint = f[2];
    d.fsType = f[3];
    d.mountFlags = kStandbyMountFlags;
    d.mountOptions = f[4];
    entries_.emplace(osd, std::move(d));
  }
}

void OsdStore::initOsdMountArgsMapper() {
  if (settings.mount_args_file.empty()) return;
  MountDataMapper mapper(settings.mount_args_file);
  mountArgsMap = std::move(mapper.entries());
}

bool OsdStore::HasMountEntry(uint16_t osd) { return mountArgsMap.count(osd) != 0; }

MountData OsdStore::prepareMountEntryUnlocked(uint16_t osd) {
  auto it = mountArgsMap.find(osd);
  if (it == mountArgsMap.end()) return MountData{};
  MountData d = it->second;
  d.mounted = false;
  (void)umountDir(d.mountPoint);  // logged
  std::lock_guard<std::mutex> lk(mountMutexesLock);
  if (osdMountMutexes.count(osd) == 0) osdMountMutexes.emplace(osd, std::make_unique<std::mutex>());
  return d;
}

bool OsdStore::mountDir(const std::string& deviceUuid, std::string& mountPoint, const std::string& fsType,
                        uint64_t mountFlags, const std::string& mountOptions) {
  ZLOG_INFO(LogTopic::General, "Mounting device. device_uuid={}, osd={}", deviceUuid, mountPoint);
  const std::string link = settings.host_root + "/dev/disk/by-uuid/" + deviceUuid;
  char buf[1024];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) {
    ZLOG_ERR(LogTopic::General, "Failed to get uuid disk-name. path={}, sys_err={}", link,
             n < 0 ? std::strerror(errno) : "name too long");
    return false;
  }
  const std::string target(buf, static_cast<size_t>(n));
  const std::string device = "/dev/" + TrimSpace(target.substr(target.rfind('/') + 1));
  if (::mount(device.c_str(), mountPoint.c_str(), fsType.c_str(), mountFlags,
              mountOptions.empty() ? nullptr : mountOptions.c_str()) != 0) {
    ZLOG_ERR(LogTopic::General,
             "Failed to mount device. disk_path={}, uuid={}, osd={}, file_system_type={}, data={}, sys_err={}",
             device, deviceUuid, mountPoint, fsType, mountOptions, std::strerror(errno));
    return false;
  }
  ZLOG_INFO(LogTopic::General,
            "Mount device successfully. disk_path={}, uuid={}, osd={}, file_system_type={}, data={}", device,
            deviceUuid, mountPoint, fsType, mountOptions);
  return true;
}

bool OsdStore::umountDir(std::string& mountPoint) {
  ZLOG_INFO(LogTopic::General, "Umounting device. osd={}", mountPoint);
  if (::umount(mountPoint.c_str()) != 0 && errno != EINVAL) {
    ZLOG_ERR(LogTopic::General, "Failed to umount device. osd={}, sys_err={}", mountPoint, std::strerror(errno));
    return false;
  }
  ZLOG_INFO(LogTopic::General, "Umounted device successfully. osd={}", mountPoint);
  return true;
}

bool OsdStore::checkMountState(uint16_t osd, bool is_master, bool* change, MountData* mountData, int* standby_fd,
                               bool* is_mounted) {
  MountData data;
  int fd = -1;
  {
    std::shared_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Failed to find osd data. osd_id={}", osd);
      return false;
    }
    data = it->second->mountData;
    fd = it->second->standbyDirFD;
  }
  // Osds without a mount entry never change: nothing is mounted for them.
  const bool has_entry = !data.mountPoint.empty();
  const bool differs = is_master ? (fd == -1 || !data.mounted) : (data.mounted || fd != -1);
  if (change) *change = has_entry && differs;
  if (mountData) *mountData = data;
  if (standby_fd) *standby_fd = fd;
  if (is_mounted) *is_mounted = data.mounted;
  return true;
}

void OsdStore::handleOsdStandbyStateChange(uint16_t osd, bool is_master) {
  ZLOG_CTX(LogTopic::Standby, "Handle osd standby state change called");
  std::mutex* mutex = nullptr;
  {
    std::lock_guard<std::mutex> lk(mountMutexesLock);
    auto it = osdMountMutexes.find(osd);
    if (it != osdMountMutexes.end()) mutex = it->second.get();
  }
  if (mutex == nullptr) {
    ZLOG_WARN(LogTopic::General, "Failed to find mutex for osd. osd_id={}", osd);
    return;
  }
  std::lock_guard<std::mutex> mount_lock(*mutex);
  bool change = false, mounted = false;
  int fd = -1;
  MountData data;
  if (!checkMountState(osd, is_master, &change, &data, &fd, &mounted) || !change) return;
  ZLOG_CTX(LogTopic::Standby, "standby_fd={}, is_mounted={}, is_master={}", fd, mounted ? "YES" : "NO",
           is_master ? "YES" : "NO");
  int new_fd = fd;
  bool new_mounted = mounted;
  if (is_master) {
    if (!mounted)
      new_mounted = mountDir(data.deviceUuid, data.mountPoint, data.fsType, data.mountFlags, data.mountOptions);
    if (new_mounted && fd == -1) {
      new_fd = OpenDir(data.mountPoint);
      if (new_fd < 0)
        ZLOG_ERR(LogTopic::General, "Failed to open directory. osd={}, sys_err={}", data.mountPoint,
                 std::strerror(errno));
    }
  } else {
    std::vector<uint32_t> sessions;
    if (hooks.session_ids) sessions = hooks.session_ids();
    constexpr uint32_t kStandbyFileType = 2;
    if (hooks.drop_session_files)
      for (uint32_t id : sessions) hooks.drop_session_files(id, osd, kStandbyFileType);
    if (fd != -1) {
      // Out of the record under the write lock first: a handler that looks
      // now finds no descriptor, never one about to be closed (descriptors
      // are handed out as dup()s, so none in use is pulled away).
      {
        std::unique_lock lk(storeLock);
        auto it = osdDataMap.find(osd);
        if (it != osdDataMap.end() && it->second->standbyDirFD == fd) it->second->standbyDirFD = -1;
      }
      if (::close(fd) != 0) {
        ZLOG_ERR(LogTopic::General, "Failed to close directory. osd={}, sys_err={}", data.mountPoint,
                 std::strerror(errno));
      }
      new_fd = -1;
    }
    if (mounted) {
      if (!umountDir(data.mountPoint)) {
        ZLOG_ERR(LogTopic::General, "Failed to umount directory. osd={}, sys_err={}", data.mountPoint,
                 std::strerror(errno));
        return;
      }
    }
    new_mounted = false;
  }
  // A master now in service is asked about on its mounted device.
  std::optional<QuotaBlockDevice> quotaDev;
  if (is_master && new_mounted) {
    try {
      quotaDev = findQuotaBlockDevice(osd, data.mountPoint);
    } catch (const std::exception& e) {
      ZLOG_WARN(LogTopic::Quota, "Failed to find quota block device. osd_id={}, err={}", osd, e.what());
    }
  }
  std::unique_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Failed to find data osd={} err={}", osd, "not found");
    if (new_fd != fd && new_fd >= 0) ::close(new_fd);
    return;
  }
  OsdData& d = *it->second;
  d.standbyDirFD = new_fd;
  d.mountData.mounted = new_mounted;
  d.standbyMounted = new_mounted;
  if (quotaDev) setQuotaBlockDeviceUnlocked(d, std::move(*quotaDev));
  ZLOG_INFO(LogTopic::General, "mount path {}", new_mounted ? data.mountPoint : d.path);
}
