#include "storage/osd/osd_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <rocksdb/env.h>

#include "common/assert.h"
#include "common/backtrace.h"
#include "common/config/serde.h"
#include "common/exceptions.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/storage_tk.h"
#include "common/storage_tk_osd.h"
#include "storage/kv/s3_quota_calculator.h"

namespace {

std::string NormalisePath(const std::string& text) { return Path(text).str(); }

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Directory descriptor closed unless released.
struct DirFD {
  int fd = -1;
  ~DirFD() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

void MakeDir(const std::string& path, mode_t mode, const std::string& msg) {
  unsigned m = mode;
  if (!StorageTk::CreatePathOnDisk(Path(path), false, &m) || ::chmod(path.c_str(), mode) != 0)
    throw InvalidConfigException(msg + path);
}

}  // namespace

OsdStore::OsdStore(OsdStoreSettings s, OsdStoreHooks h)
    : settings(std::move(s)),
      hooks(std::move(h)),
      spaceFullRatio(settings.space_full_ratio),
      inodeFullRatio(settings.inode_full_ratio),
      downWait(settings.down_wait) {
  // The state changes and the resync decision consult the store's own wait.
  if (!hooks.startup_wait_any) hooks.startup_wait_any = [this] { return downWait.AnyWaiting(); };
  if (!hooks.startup_wait_running)
    hooks.startup_wait_running = [this](uint16_t osd) { return downWait.OsdHasTimeout(osd); };
  if (settings.osd_data_dirs.empty()) throw InvalidConfigException("No storage osd defined");
  initOsdMountArgsMapper();
  std::stringstream ss(settings.osd_data_dirs);
  for (std::string piece; std::getline(ss, piece, ',');) {
    std::string path = NormalisePath(Trim(piece));
    if (path.empty()) continue;
    if (path[0] != '/') throw InvalidConfigException("Path to storage osd directory must be absolute: " + path);
    if (!StorageTk::IsOssFormatFileExists(path))
      throw InvalidConfigException(
          "Found uninitialized storage osd directory and initialization has been disabled: " + path);
    if (firstOsdPath.empty()) firstOsdPath = path;
    osdPathsList.push_back(path);
  }
  if (osdPathsList.empty()) throw InvalidConfigException("No storage osd directory defined");
  lockOsdPaths();
}

OsdStore::~OsdStore() {
  removeOsdDir("", true);
  std::unique_lock lk(storeLock);
  for (int fd : lockFDs)
    if (fd != -1) StorageTk::WorkingDirUnlock(fd);
  lockFDs.clear();
}

void OsdStore::lockOsdPaths() {
  std::unique_lock lk(storeLock);
  for (const auto& path : osdPathsList) {
    int fd = StorageTk::WorkingDirLock(path);
    if (fd == -1) {
      // The locks taken so far go with the failed construction.
      for (int f : lockFDs) StorageTk::WorkingDirUnlock(f);
      lockFDs.clear();
      pathLockFDs.clear();
      throw InvalidConfigException("Invalid storage directory: locking failed");
    }
    lockFDs.push_back(fd);
    pathLockFDs[path] = fd;
  }
}

void OsdStore::unlockOsdPaths() {
  std::unique_lock lk(storeLock);
  for (int fd : lockFDs)
    if (fd != -1) StorageTk::WorkingDirUnlock(fd);
  lockFDs.clear();
}

void OsdStore::prepareOsdDirs() {
  std::list<std::string> paths;
  {
    std::shared_lock lk(storeLock);
    paths = osdPathsList;
  }
  for (const auto& p : paths) InitNewOsdDir(p);
}

void OsdStore::InitNewOsdDir(const std::string& path) {
  MakeDir(path, 0700, "Unable to create storage directory: ");
  if (!StorageTk::CreateOsdFormatFile(path, 3, nullptr))
    throw InvalidConfigException("Unable to create storage format file in: " + path);
  (void)StorageTk::LoadAndUpdOssFormatFile(path, 2, 3);  // logged
  struct Sub {
    const char* name;
    const char* msg;
    bool empty_first;
  } subs[] = {
      {"chunks", "Unable to create chunks directory: ", false},
      {"replica", "Unable to create mirror directory: ", false},
      {"compress", "Unable to create compress directory: ", true},
      {"uncompress", "Unable to create uncompress directory: ", true},
      {"share", "Unable to create standby directory: ", false},
      {"kv", "Failed to create kv dir ", false},
      {"ec", "Unable to create ec directory: ", false},
      {"eclastping", "Unable to create ec directory: ", false},
  };
  for (const auto& s : subs) {
    std::string sub = path + "/" + s.name;
    if (s.empty_first) {
      (void)StorageTk::RmDirRec(sub);  // best effort
    }
    // Sub-directories are owner and group only: the daemon never relies on
    // the process umask for what other local users may do in them.
    MakeDir(sub, 0750, s.msg);
  }
  if (!StorageTk::CreateDetectDummyFile(path)) throw InvalidConfigException("Failed to create detect dummy file");
}

void OsdStore::OpenKVOptions(OsdKV& kv, const std::string& dbPath) {
  rocksdb::Options& o = kv.options_;
  const OsdKVOptions& k = settings.kv;
  o.create_if_missing = true;
  o.create_missing_column_families = true;
  o.max_open_files = k.max_open_files;
  o.max_background_jobs = k.max_background_jobs;
  rocksdb::Env* env = settings.kv_env != nullptr ? settings.kv_env : rocksdb::Env::Default();
  o.env = env;
  env->SetBackgroundThreads(k.high_priority_threads, rocksdb::Env::HIGH);
  env->SetBackgroundThreads(k.max_background_jobs / 2, rocksdb::Env::LOW);
  o.delayed_write_rate = k.delayed_write_rate;
  o.max_log_file_size = k.max_log_file_size;
  o.keep_log_file_num = k.keep_log_file_num;
  o.wal_dir = dbPath + "/" + LocalKV::kWal;
  o.write_buffer_size = k.write_buffer_size;
  o.target_file_size_base = k.target_file_size_base;
  o.max_bytes_for_level_base = k.max_bytes_for_level_base;
  o.soft_pending_compaction_bytes_limit = k.soft_pending_compaction_bytes_limit;
  o.hard_pending_compaction_bytes_limit = k.hard_pending_compaction_bytes_limit;
  kv.path_ = dbPath;
  kv.cf_descs_.clear();
  for (int i = 0; i < kv::kOssCfCount; ++i) {
    rocksdb::ColumnFamilyOptions cfo(o);
    if (i == kv::kS3Quota) cfo.merge_operator = std::make_shared<S3QuotaCalculator>();
    kv.cf_descs_.emplace_back(kv::kOssCfNames[i], cfo);
  }
}

void OsdStore::CloseDirFDs(OsdData& d) {
  for (int* fd : {&d.chunkDirFD, &d.replicaDirFD, &d.ecDirFD, &d.standbyDirFD}) {
    if (*fd != -1) ::close(*fd);
    *fd = -1;
  }
}

bool OsdStore::addOsdDir(uint16_t osd, const std::string& path, std::string* oldPath, bool* replaced) {
  // Outside the lock: the mount table is read and the path stat'ed.
  QuotaBlockDevice quotaDev = findQuotaBlockDevice(osd, path);
  std::unique_lock lk(storeLock);
  DirFD chunk, replica, ec;
  chunk.fd = ::open((path + "/chunks").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (chunk.fd < 0) {
    ZLOG_ERR(LogTopic::General, "Failed to open directory. chunk_path={}, sys_err={}", path + "/chunks",
             strerror(errno));
    return false;
  }
  replica.fd = ::open((path + "/replica").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (replica.fd < 0) {
    ZLOG_ERR(LogTopic::General, "Failed to open directory. mirror_path={}, sys_err={}", path + "/replica",
             strerror(errno));
    return false;
  }
  ec.fd = ::open((path + "/ec").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ec.fd < 0) {
    ZLOG_ERR(LogTopic::General, "Failed to open directory. ec_path={}, sys_err={}", path + "/ec",
             strerror(errno));
    return false;
  }

  auto data = std::make_shared<OsdData>();
  data->path = path;
  data->mountData = prepareMountEntryUnlocked(osd);
  const std::string resyncPath = path + "/.resyncstat";
  const bool resyncExisted = ::access(resyncPath.c_str(), F_OK) == 0;
  data->resyncStatFile = std::make_unique<PreallocatedByteFile>(resyncPath);
  if (!resyncExisted) (void)data->resyncStatFile->write(0);  // logged
  const std::string ecPath = path + "/.ecresyncstat";
  const bool ecExisted = ::access(ecPath.c_str(), F_OK) == 0;
  data->ecResyncStatFile = std::make_unique<PreallocatedTextFile>(ecPath);
  if (!ecExisted) (void)data->ecResyncStatFile->write("");  // logged
  data->ecResyncStatFile->set_cached("");
  const bool sessions = StorageTk::IsSessionFileExists(path);

  bool mirrorNeeds = false;
  const std::string legacy = path + "/resyncstat";
  if (::access(legacy.c_str(), F_OK) == 0) {
    // The old file goes only once the mark it stands for is on disk in the
    // new one: a failed write keeps it for the next start (logged).
    if (data->resyncStatFile->write(3) && ::unlink(legacy.c_str()) != 0 && errno != ENOENT)
      ZLOG_ERR(LogTopic::Mirroring, "Failed to remove old file for needed mirror resync. sys_err={}",
               strerror(errno));
    mirrorNeeds = true;
  } else {
    auto v = data->resyncStatFile->read();
    mirrorNeeds = v.has_value() && (*v & 2);
  }

  bool ecNeeds = false;
  {
    std::string buf(PreallocatedTextFile::kArea + 1, '\0');
    ssize_t n = data->ecResyncStatFile->ReadRaw(buf.data(), buf.size());
    std::string text;
    if (n > 0 && buf[0] != 0) {
      auto decoded = PreallocatedTextFile::Decode(buf.data(), static_cast<size_t>(n));
      if (decoded) text = *decoded;
    }
    data->ecResyncStatFile->set_cached(text);
    if (!text.empty()) {
      std::map<std::string, std::string> states;
      serde::FromBuf(text.data(), static_cast<int>(text.size()), states);
      for (const auto& [index, state] : states) {
        unsigned long st = strtoul(state.c_str(), nullptr, 10);
        if (st & 2) {
          ZLOG_INFO(LogTopic::Ec, "Osd needs resync, local_osd_id={} index={} resync_state={}", osd, index, st);
          ecNeeds = true;
        }
      }
    }
  }
  data->clean_shutdown = mirrorNeeds || ecNeeds || sessions;
  if (!data->clean_shutdown)
    ZLOG_WARN(LogTopic::General, "Osd not clean shutdown. Maybe need resync. osd_id={}", osd);

  auto old = osdDataMap.find(osd);
  if (old != osdDataMap.end()) {
    if (replaced) *replaced = true;
    if (oldPath) *oldPath = old->second->path;
    // The old store is closed before the new one opens the same directory;
    // threads still holding the old record or store see it closed, not freed.
    if (old->second->osdKV) old->second->osdKV->CloseDB();
    osdDataMap.erase(old);
  }

  data->osdKV = std::make_shared<OsdKV>(osd, this);
  OpenKVOptions(*data->osdKV, path + "/kv");
  if (data->osdKV->OpenDBLocked() != ZarnErr_OK) {
    // No half-open record: descriptors and flag files go with `data`.
    return false;
  }
  data->osdKV->write_options_.sync = true;
  data->chunkDirFD = chunk.release();
  data->replicaDirFD = replica.release();
  data->ecDirFD = ec.release();
  setQuotaBlockDeviceUnlocked(*data, std::move(quotaDev));
  osdDataMap[osd] = data;
  localOsdIDs.push_back(osd);
  return true;
}

bool OsdStore::AddAndLockOsdDir(uint16_t osd, const std::string& path, bool* replaced) {
  int fd = StorageTk::WorkingDirLock(path);
  if (fd == -1) {
    ZLOG_WARN(LogTopic::General, "Failed to lock dir. Invalid oss dir. path={}", path);
    return false;
  }
  std::string oldPath;
  bool ok = false;
  try {
    ok = addOsdDir(osd, path, &oldPath, replaced);
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::General, "Failed to open osd. osd_id={}, path={}, err={}", osd, path, e.what());
  }
  if (!ok) {
    ZLOG_WARN(LogTopic::General, "Failed to add osd dir. osd_id={}, path={}", osd, path);
    StorageTk::WorkingDirUnlock(fd);
    return false;
  }
  std::unique_lock lk(storeLock);
  if (replaced && *replaced) osdPathsList.remove(oldPath);
  osdPathsList.push_back(path);
  lockFDs.push_back(fd);
  pathLockFDs[path] = fd;
  return true;
}

bool OsdStore::removeOsdDirUnlocked(uint16_t osd) {
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) return false;
  OsdData& d = *it->second;
  ZLOG_INFO(LogTopic::General, "Umounting osd. osd_id={}, fd={}", osd, d.standbyDirFD);
  CloseDirFDs(d);
  if (d.osdKV) d.osdKV->CloseDB();
  osdDataMap.erase(it);
  localOsdIDs.erase(std::remove(localOsdIDs.begin(), localOsdIDs.end(), osd), localOsdIDs.end());
  return true;
}

bool OsdStore::removeOsdDir(uint16_t osd) {
  std::unique_lock lk(storeLock);
  return removeOsdDirUnlocked(osd);
}

bool OsdStore::removeOsdDir(const std::string& path, bool all) {
  const std::string norm = NormalisePath(path);
  std::unique_lock lk(storeLock);
  std::vector<uint16_t> ids;
  for (const auto& [id, d] : osdDataMap) {
    if (all) {
      ids.push_back(id);
    } else if (d->path == norm) {
      ids.push_back(id);
      break;
    }
  }
  for (auto id : ids) removeOsdDirUnlocked(id);
  return all || !ids.empty();
}

void OsdStore::CloseOsdFDUnlock(uint16_t osd) {
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) return;
  OsdData& d = *it->second;
  CloseDirFDs(d);
  // Takes the store's lock exclusively inside storeLock. Failure reports of
  // the store run only after its lock was released, so they cannot be
  // waiting for storeLock while holding it.
  if (d.osdKV) d.osdKV->CloseDB();
  auto resync = std::move(d.resyncStatFile);
  auto ecResync = std::move(d.ecResyncStatFile);
  RemoveLockFDByPathUnlock(d.path);
  resync.reset();
  ecResync.reset();
}

void OsdStore::RemoveLockFDByPathUnlock(const std::string& path) {
  auto it = pathLockFDs.find(path);
  if (it == pathLockFDs.end()) return;
  int fd = it->second;
  StorageTk::WorkingDirUnlock(fd);
  lockFDs.remove(fd);
  pathLockFDs.erase(it);
  ZLOG_INFO(LogTopic::General, "Remove lock fd. path={}", path);
}

void OsdStore::DeleteAndUnlockOsdDir(uint16_t osd, const std::string& path, bool keepData) {
  {
    std::unique_lock lk(storeLock);
    CloseOsdFDUnlock(osd);
    if (!keepData) {
      // The undo of a refused hot-plug: nothing may list the osd afterwards.
      osdDataMap.erase(osd);
      localOsdIDs.erase(std::remove(localOsdIDs.begin(), localOsdIDs.end(), osd), localOsdIDs.end());
      osdPathsList.remove(path);
    }
  }
  ZLOG_INFO(LogTopic::General, "Delete osd dir. osd_id={}", osd);
}

void OsdStore::ClearRemovedOsd(uint16_t osd) {
  {
    std::unique_lock lk(storeLock);
    CloseOsdFDUnlock(osd);
    downOsdMap.erase(osd);
    std::string path;
    auto it = osdDataMap.find(osd);
    if (it != osdDataMap.end()) {
      path = it->second->path;
      osdDataMap.erase(it);
    }
    localOsdIDs.erase(std::remove(localOsdIDs.begin(), localOsdIDs.end(), osd), localOsdIDs.end());
    if (!path.empty()) osdPathsList.remove(path);
  }
  // An open new-osd check of the osd goes with it, an attempt under way too.
  (void)newOsdQuestions.Forget(osd);
  ZLOG_INFO(LogTopic::General, "Clear removed osd. osd_id={}", osd);
  // After the write lock is gone: the sector query takes storeLock shared.
  UpdateOsdUsingSectSize();
}

void OsdStore::getAllOsdIDs(std::list<uint16_t>* out) {
  std::shared_lock lk(storeLock);
  for (const auto& [id, d] : osdDataMap) out->push_back(id);
}

bool OsdStore::GetPath(uint16_t osd, std::string* out) {
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    *out = "<unknown_osd>";
    return false;
  }
  *out = it->second->path;
  return true;
}

int OsdStore::DupOsdFD(uint16_t osd, OsdFDType type) {
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) return -1;
  const OsdData& d = *it->second;
  int fd = -1;
  switch (type) {
    case OsdFDType::kEcFD: fd = d.ecDirFD; break;
    case OsdFDType::kChunkFD: fd = d.chunkDirFD; break;
    case OsdFDType::kStandbyFD: fd = d.standbyDirFD; break;
    case OsdFDType::kReplicaFD: fd = d.replicaDirFD; break;
  }
  return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

std::shared_ptr<OsdData> OsdStore::GetOsdData(uint16_t osd) {
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  return it == osdDataMap.end() ? nullptr : it->second;
}

std::vector<uint16_t> OsdStore::LocalOsdIDs() {
  std::shared_lock lk(storeLock);
  return localOsdIDs;
}

std::vector<std::pair<uint16_t, std::string>> OsdStore::LocalOsdDirs() {
  std::vector<std::pair<uint16_t, std::string>> out;
  std::shared_lock lk(storeLock);
  for (const auto& [id, d] : osdDataMap) out.emplace_back(id, d->path);
  return out;
}

void OsdStore::SetMirrorResyncInProgressUnlocked(uint16_t osd, bool status) {
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Failed to set resync status for unknown osd={} stats={}", osd, status);
    return;
  }
  bool& flag = it->second->mirrorResyncInProgress;
  if (status && !flag) {
    flag = true;
    ++mirrorResyncCount;
  } else if (!status && flag) {
    flag = false;
    --mirrorResyncCount;
  }
}

bool OsdStore::IsMirrorResyncInProgressUnlocked(uint16_t osd) {
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Failed to get resync status for unknown osd. osd_id={}", osd);
    return false;
  }
  return it->second->mirrorResyncInProgress;
}

void OsdStore::SetECResyncInProgressUnlocked(uint16_t osd, uint16_t peer, bool status) {
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Failed to set resync status for unknown osd={} status={}", osd, status);
    return;
  }
  auto& peers = it->second->ecResyncPeers;
  auto pos = std::find(peers.begin(), peers.end(), peer);
  if (status && pos == peers.end()) {
    peers.push_back(peer);
    ++ecResyncCount;
  } else if (!status && pos != peers.end()) {
    peers.erase(pos);
    --ecResyncCount;
  }
}

bool OsdStore::IsECResyncInProgressUnlocked(uint16_t osd, uint16_t peer) {
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Failed to get ec resync status for unknown osd={}", osd);
    return false;
  }
  const auto& peers = it->second->ecResyncPeers;
  if (peer == 0) return !peers.empty();
  return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

std::shared_ptr<OsdKV> OsdStore::FindOsdKV(uint16_t osd) {
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  return it == osdDataMap.end() ? nullptr : it->second->osdKV;
}

void OsdStore::OnOsdKVFailure(uint16_t osd, const rocksdb::Status&) {
  // Runs with no store lock held (the store reports after releasing its own
  // lock). The reactions of one failing osd run one at a time, so two threads
  // failing together change the state, force the downloads and log the stack
  // only once: the second finds the osd dirty already.
  {
    std::lock_guard serial(kvFailureLock);
    bool clean = false;
    {
      std::shared_lock lk(storeLock);
      auto it = osdDataMap.find(osd);
      clean = it != osdDataMap.end() && it->second->consistencyState == OsdConsistencyState_Clean;
    }
    if (clean) {
      (void)SetState(osd, OsdConsistencyState_Dirty, true, false);  // false only for an osd gone
      if (hooks.state_changed) hooks.state_changed(osd, OsdConsistencyState_Dirty);
      if (hooks.force_map_download) hooks.force_map_download();
      DumpStack();
    }
  }
  bool overridden = hooks.override_ec_last_ping ? hooks.override_ec_last_ping(osd) : false;
  if (!overridden) ZLOG_WARN(LogTopic::General, "Failed to override ec ping osd={}", osd);
}

void OsdStore::getStatInfo(const std::string& path, int64_t* totalSize, int64_t* freeSize, int64_t* inodesTotal,
                           int64_t* inodesFree) {
  if (!StorageTk::StatOsdPath(path, totalSize, freeSize, inodesTotal, inodesFree)) {
    ZLOG_ERR(LogTopic::General, "Failed to statfs() oss. osd_path={}, sys_err={}", path, strerror(errno));
    *totalSize = *freeSize = *inodesTotal = *inodesFree = -1;
  }
  try {
    (void)StorageTk::StatOsdPathOverride(path, freeSize, inodesFree);  // only the figures
  } catch (const std::exception& e) {
    // An unreadable override file must not stop the capacity job.
    ZLOG_WARN(LogTopic::General, "Failed to read override of osd_path={} err={}", path, e.what());
  }
}

void OsdStore::generateOsdInfoList(const std::list<uint16_t>& osds, std::list<OsdInfo>& out) {
  for (uint16_t osd : osds) {
    OsdInfo info;
    info.osdID = osd;
    std::shared_ptr<OsdData> d = GetOsdData(osd);
    if (!d) {
      ZLOG_LIMITED(LogTopic::General, LogErr, "Unknown osd ID. osd_id={}", osd);
      info.state = OsdConsistencyState_Warning;
      out.push_back(info);
      continue;
    }
    {
      std::shared_lock lk(storeLock);
      info.state = static_cast<int32_t>(d->consistencyState);
    }
    int role = hooks.standby_role ? hooks.standby_role(osd) : 0;
    if (role == 0) {
      info.path = d->path;
    } else if (role == 1) {
      std::shared_lock lk(storeLock);
      if (d->standbyMounted) {
        info.path = d->path + "/share";
      } else {
        ZLOG_WARN(LogTopic::General, "Found umounted master. Responsing with fake osd info. osd_id={}", osd);
      }
    }
    if (!info.path.empty())
      getStatInfo(info.path, &info.totalSize, &info.freeSize, &info.inodesTotal, &info.inodesFree);
    out.push_back(info);
  }
}

void OsdStore::UpdateOsdCapacity() {
  std::list<uint16_t> ids;
  getAllOsdIDs(&ids);
  std::list<OsdInfo> infos;
  generateOsdInfoList(ids, infos);
  if (spaceFullRatio.load() > 0 && inodeFullRatio.load() > 0) UpdateOssWriteFlag(ids, infos);
  std::unique_lock lk(osdInfoLock);
  osdInfoList.swap(infos);
}

void OsdStore::UpdateOssWriteFlag(const std::list<uint16_t>& osds, const std::list<OsdInfo>& infos) {
  const double S = spaceFullRatio.load();
  const double I = inodeFullRatio.load();
  std::unique_lock lk(osdFullLock);
  auto info = infos.begin();
  for (auto id = osds.begin(); id != osds.end() && info != infos.end(); ++id, ++info) {
    bool spaceFull = static_cast<int64_t>(info->totalSize * S) < info->totalSize - info->freeSize;
    bool inodeFull = static_cast<int64_t>(info->inodesTotal * I) < info->inodesTotal - info->inodesFree;
    bool& flag = osdFullMap[*id];
    if (spaceFull || inodeFull) {
      if (!flag)
        ZLOG_WARN(LogTopic::General,
                  "Oss is full. osd={}, total_size={}, free_size={}, inodes_total={}, "
                  "inodes_free={}, space_full={}, inode_full={}",
                  *id, info->totalSize, info->freeSize, info->inodesTotal, info->inodesFree, S, I);
      flag = true;
    } else {
      flag = false;
    }
  }
}

bool OsdStore::CheckOsdFull(uint16_t osd, bool ecOnly) {
  if (ecOnly && (!hooks.ec_group || hooks.ec_group(osd) == 0)) return false;
  std::shared_lock lk(osdFullLock);
  auto it = osdFullMap.find(osd);
  if (it == osdFullMap.end()) {
    ZLOG_DBG(LogTopic::General, "Can't find osd full flag in map. osd_id={}", osd);
    return false;
  }
  return it->second;
}

std::list<OsdInfo> OsdStore::OsdInfoList() {
  std::shared_lock lk(osdInfoLock);
  return osdInfoList;
}

// The logical sector size of the device that holds each osd directory, from
// the directory's own device number: a prefix match on mount point texts
// would take /data/osd10's device for /data/osd1.
uint32_t OsdStore::QueryDiskSectSize() {
  std::list<std::string> paths;
  {
    std::shared_lock lk(storeLock);
    paths = osdPathsList;
  }
  uint32_t size = 512;
  if (paths.empty()) {
    ZLOG_WARN(LogTopic::General, "No osd path for query disk sector size");
    return size;
  }
  for (const auto& p : paths) {
    ZLOG_DBG(LogTopic::General, "Query disk sector size osd_path={}", p);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      ZLOG_INFO(LogTopic::General, "Cannot get dev path by osd_path={}", p);
      continue;
    }
    const std::string dev =
        fmt::format("{}/dev/block/{}:{}", settings.sys_root, major(st.st_dev), minor(st.st_dev));
    uint32_t value = 0;
    // A partition keeps its queue attributes in its parent disk.
    for (const char* rel : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
      std::ifstream in(dev + rel);
      if (in >> value) break;
      value = 0;
    }
    if (value == 0) {
      ZLOG_WARN(LogTopic::General, "Failed to get section size dev_path={} osd_path={}", dev, p);
      continue;
    }
    ZLOG_INFO(LogTopic::General, "Get disk sector dev_path={} osd_path={} sect_size={}", dev, p, value);
    size = std::max(size, value);
  }
  return size;
}

void OsdStore::UpdateOsdUsingSectSize() {
  uint32_t s = QueryDiskSectSize();
  usingSectSize.store(s);
  ZLOG_INFO(LogTopic::General, "Update osd use sect size sect_size={}", s);
}
