#include "storage/chunk/chunk_store.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/assert.h"
#include "common/logger.h"
#include "common/time.h"
#include "storage/chunk/chunk_log.h"

namespace {

// Retries after ENOSPC for one call, over all its levels: 17 attempts at most,
// the waits growing 100, 200, ... 1600 ms.
constexpr int kMaxNoSpaceRetries = 16;
constexpr unsigned kSweepBudgetMs = 50;
constexpr mode_t kDirMode = 0777;
constexpr mode_t kFileMode = 0666;

}  // namespace

ChunkStore::ChunkStore(const ChunkSettings& settings, ChunkDirOps& ops) : settings_(settings), ops_(ops) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  rand_seed_ = static_cast<unsigned>(tv.tv_usec);
}

ChunkStore::~ChunkStore() { clearStoreUnlocked(); }

std::string ChunkStore::DirId(const std::string& element, size_t depth) {
  return element + "-l" + std::to_string(depth);
}

bool ChunkStore::PathStaysBeneath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::string_view level(path.data() + begin, end - begin);
    if (level == "." || level == "..") return false;
    begin = end + 1;
  }
  return true;
}

ChunkStore::Holder* ChunkStore::InsertChunkDirUnlocked(const std::string& dir_id) {
  auto it = dirs_.find(dir_id);
  if (it != dirs_.end()) return it->second;
  auto* holder = new Holder(new ChunkDir(dir_id), true);
  dirs_.emplace(dir_id, holder);
  return holder;
}

ChunkDir* ChunkStore::referenceDir(const std::string& dir_id) {
  {
    std::shared_lock<std::shared_mutex> rl(store_lock_);
    auto it = dirs_.find(dir_id);
    if (it != dirs_.end()) return it->second->reference();
  }
  std::unique_lock<std::shared_mutex> wl(store_lock_);
  auto it = dirs_.find(dir_id);
  if (it != dirs_.end()) return it->second->reference();
  Holder* holder = InsertChunkDirUnlocked(dir_id);
  ChunkDir* dir = holder->reference();
  cacheAddUnlocked(dir_id, holder);
  return dir;
}

void ChunkStore::releaseDir(const std::string& dir_id) {
  std::unique_lock<std::shared_mutex> wl(store_lock_);
  releaseDirUnlocked(dir_id);
}

void ChunkStore::releaseDirUnlocked(const std::string& dir_id) {
  auto it = dirs_.find(dir_id);
  if (it == dirs_.end()) {
    ZLOG_WARN(LogTopic::General, "Release dir requested, but dir not referenced! dir_id={}", dir_id);
    LogCallerBacktrace();
    return;
  }
  Holder* holder = it->second;
  if (holder->getRefCount() == 0) {
    ZLOG_WARN(LogTopic::General, "Failed to release dir without a ref count. dir_id={}", dir_id);
    // An entry at zero should not exist; drop it whole so nothing dangles.
    auto c = dir_cache_.find(dir_id);
    if (c != dir_cache_.end() && c->second == holder) dir_cache_.erase(c);
    dirs_.erase(it);
    delete holder;
    return;
  }
  if (holder->release() == 0) {
    dirs_.erase(it);
    delete holder;  // owns its ChunkDir
  }
}

void ChunkStore::cacheAddUnlocked(const std::string& dir_id, Holder* holder) {
  cacheSweepUnlocked(true);
  if (dir_cache_.emplace(dir_id, holder).second) holder->reference();
}

bool ChunkStore::cacheSweepUnlocked(bool at_insert) {
  uint64_t full = settings_.dir_cache_limit.load();
  uint64_t stride = at_insert ? 4 : 3;
  uint64_t limit = at_insert ? full : (full + 1) / 2;
  if (dir_cache_.size() <= limit) return false;

  uint64_t start = static_cast<uint64_t>(rand_r(&rand_seed_)) % stride;
  Time began;
  size_t purged = 0;
  uint64_t pos = 0;
  for (auto it = dir_cache_.begin(); it != dir_cache_.end(); pos++) {
    if (pos >= start && (pos - start) % stride == 0) {
      std::string id = it->first;
      it = dir_cache_.erase(it);
      releaseDirUnlocked(id);
      purged++;
    } else {
      ++it;
    }
    if (began.ElapsedMS() > kSweepBudgetMs) {
      ZLOG_DBG(LogTopic::General, "Chunk store. cache_size={}, cash_limit_size={}, nr_purged={}",
               dir_cache_.size(), limit, purged);
      break;
    }
  }
  return true;
}

void ChunkStore::cacheRemoveUnlocked(const std::string& dir_id) {
  auto it = dir_cache_.find(dir_id);
  if (it == dir_cache_.end()) return;
  dir_cache_.erase(it);
  releaseDirUnlocked(dir_id);
}

void ChunkStore::cacheRemoveAllUnlocked() {
  while (!dir_cache_.empty()) cacheRemoveUnlocked(dir_cache_.begin()->first);
}

bool ChunkStore::cacheSweepAsync() {
  std::unique_lock<std::shared_mutex> wl(store_lock_);
  const size_t before = dir_cache_.size();
  if (!cacheSweepUnlocked(false)) return false;
  ZLOG_DBG(LogTopic::General, "Swept chunk dir cache size_before={} cache_size={} limit={}", before,
           dir_cache_.size(), (settings_.dir_cache_limit.load() + 1) / 2);
  return true;
}

size_t ChunkStore::getCacheSize() {
  std::shared_lock<std::shared_mutex> rl(store_lock_);
  return dir_cache_.size();
}

void ChunkStore::clearStoreUnlocked() {
  dir_cache_.clear();
  for (auto& [id, holder] : dirs_) delete holder;
  dirs_.clear();
}

std::vector<std::pair<std::string, int64_t>> ChunkStore::DebugDirRefs() {
  std::shared_lock<std::shared_mutex> rl(store_lock_);
  std::vector<std::pair<std::string, int64_t>> out;
  for (auto& [id, holder] : dirs_) out.emplace_back(id, holder->getRefCount());
  return out;
}

std::vector<std::string> ChunkStore::DebugCacheIds() {
  std::shared_lock<std::shared_mutex> rl(store_lock_);
  std::vector<std::string> out;
  for (auto& entry : dir_cache_) out.push_back(entry.first);
  return out;
}

bool ChunkStore::mkdirChunkDirPath(int dirfd, const Path* dir, ChunkDir** out) {
  *out = nullptr;
  if (dir == nullptr || dir->empty()) {
    errno = EINVAL;
    return false;
  }
  if (!PathStaysBeneath(dir->str())) {
    ZLOG_ERR(LogTopic::General, "Failed to create chunk path. mkdir_path={}, sys_err={}", dir->str(),
             strerror(EINVAL));
    errno = EINVAL;
    return false;
  }
  std::string accumulated;
  ChunkDir* parent = nullptr;
  ChunkDir* current = nullptr;
  int retries = 0;
  size_t n = dir->NumElements();
  for (size_t depth = 0; depth < n; depth++) {
    accumulated += dir->Element(depth);
    current = referenceDir(DirId(dir->Element(depth), depth));
    if (current != nullptr) {
      current->rwlock.lock_shared();
    } else {
      ZLOG_WARN(LogTopic::General, "Failed to reference chunk dir. mkdir_path={}", accumulated);
    }

    int rc;
    int err = 0;
    while (true) {
      rc = ops_.MkdirAt(dirfd, accumulated.c_str(), kDirMode);
      err = rc == 0 ? 0 : errno;
      if (rc == 0 || err != ENOSPC) break;
      retries++;
      if (retries > kMaxNoSpaceRetries) break;
      ZLOG_WARN(LogTopic::General, "No space left while mkdir. Will retry. mkdir_path={}, retry_times={}",
                accumulated, retries);
      ops_.SleepMs(static_cast<unsigned>(retries) * 100);
    }
    if (rc == 0 && retries > 0)
      ZLOG_INFO(LogTopic::General, "Mkdir successfully after retry. mkdir_path={}", accumulated);

    // The parent was held until its child exists, so nobody removed it in
    // between the two creations.
    if (parent != nullptr) {
      parent->rwlock.unlock_shared();
      releaseDir(parent->id);
      parent = nullptr;
    }
    if (rc != 0 && err != EEXIST) {
      ZLOG_ERR(LogTopic::General, "Failed to create chunk path. mkdir_path={}, sys_err={}", accumulated,
               strerror(err));
      if (current != nullptr) {
        current->rwlock.unlock_shared();
        releaseDir(current->id);
      }
      errno = err;
      return false;
    }
    accumulated += "/";
    parent = current;
  }
  if (current == nullptr) return false;
  *out = current;
  return true;
}

bool ChunkStore::rmdirChunkDirPath(int dirfd, Path* dir) {
  if (dir == nullptr || dir->empty()) return true;
  if (!PathStaysBeneath(dir->str())) {
    ZLOG_ERR(LogTopic::General, "Failed to rmdir chunk path. rm_dir_path={}, sys_err={}", dir->str(),
             strerror(EINVAL));
    return false;
  }
  while (!dir->empty()) {
    size_t depth = dir->NumElements() - 1;
    std::string id = DirId(dir->Element(depth), depth);
    ChunkDir* entry = referenceDir(id);
    if (entry != nullptr) {
      // Waits for every creation inside the directory to finish.
      entry->rwlock.lock();
    } else {
      ZLOG_WARN(LogTopic::General, "Failed to reference chunk dir. chunk_dir_id={}", id);
    }
    int rc = ops_.UnlinkAt(dirfd, dir->str().c_str(), AT_REMOVEDIR);
    int err = rc == 0 ? 0 : errno;
    if (entry != nullptr) {
      entry->rwlock.unlock();
      releaseDir(id);
    }
    if (rc != 0) {
      // The rest of the tree is in use or already gone.
      if (err == ENOENT || err == ENOTEMPTY) return true;
      ZLOG_ERR(LogTopic::General, "Failed to rmdir chunk path. rm_dir_path={}, sys_err={}", dir->str(),
               strerror(err));
      return false;
    }
    *dir = dir->dirname();
  }
  return true;
}

bool ChunkStore::chmodV2ChunkDirPath(int dirfd, const Path* dir, const std::string& chunk_id) {
  (void)chunk_id;
  if (dir == nullptr || dir->empty()) return true;
  if (!PathStaysBeneath(dir->str())) return false;
  std::string accumulated;
  for (size_t depth = 0; depth < dir->NumElements(); depth++) {
    if (depth > 0) accumulated += "/";
    accumulated += dir->Element(depth);
    if (ops_.FchmodAt(dirfd, accumulated.c_str(), kDirMode, 0) != 0 && errno != ENOENT) {
      ZLOG_ERR(LogTopic::General, "Failed to change chunk path permissions. chmod_path={}, sys_err={}",
               accumulated, strerror(errno));
      return false;
    }
  }
  return true;
}

int ChunkStore::OpenWithRetries(int dirfd, const std::string& path, int flags, bool* created) {
  *created = false;
  // Creating with O_EXCL first tells a new file from an existing one, so a
  // failed owner step never removes a chunk that was there before.
  bool probe_new = (flags & O_CREAT) != 0 && (flags & O_EXCL) == 0;
  int retries = 0;
  while (true) {
    errno = 0;
    int fd;
    if (probe_new) {
      fd = ops_.OpenAt(dirfd, path.c_str(), flags | O_EXCL, kFileMode);
      if (fd >= 0) {
        *created = true;
      } else if (errno == EEXIST) {
        fd = ops_.OpenAt(dirfd, path.c_str(), flags, kFileMode);
      }
    } else {
      fd = ops_.OpenAt(dirfd, path.c_str(), flags, kFileMode);
    }
    if (fd >= 0) {
      if (retries > 0) ZLOG_INFO(LogTopic::General, "Open successfully after retry. path={}", path);
      return fd;
    }
    if (errno != ENOSPC) return -1;
    retries++;
    if (retries > kMaxNoSpaceRetries) {
      ZLOG_WARN(LogTopic::General, "Failed to open after retry. path={}", path);
      errno = ENOSPC;
      return -1;
    }
    ZLOG_WARN(LogTopic::General, "No space left while open. Will retry. path={}, retry_chance={}", path, retries);
    ops_.SleepMs(static_cast<unsigned>(retries) * 100);
  }
}

ZarnErr ChunkStore::openAndChown(int dirfd, const std::string& path, int flags, const SessionQuotaInfo& quota,
                                 int* fd) {
  *fd = -1;
  if (!PathStaysBeneath(path)) {
    ZLOG_WARN(LogTopic::General,
              "Failed to open file. path={}, open_flags=0x{:X}, mode=0x{:X}, err={}, sys_err={}", path, flags,
              kFileMode, ZarnErr_InvalidArgument, strerror(EINVAL));
    return ZarnErr_InvalidArgument;
  }
  // A chunk file is never reached through a symbolic link.
  flags |= O_NOFOLLOW;
  bool created = false;
  int f = OpenWithRetries(dirfd, path, flags, &created);
  if (f < 0) {
    int e = errno;
    if (e == ENOENT) return ZarnErr_DontExist;
    ZarnErr err = e == EACCES ? ZarnErr_NotOwner : SysErrToZarnErr(e);
    ZLOG_WARN(LogTopic::General,
              "Failed to open file. path={}, open_flags=0x{:X}, mode=0x{:X}, err={}, sys_err={}", path, flags,
              kFileMode, err, strerror(e));
    if (err == ZarnErr_InternalError) {
      err = ZarnErr_ReadonlyFilesystem;
      ZLOG_WARN(LogTopic::General, "Failed to open force set. path={}, err={}, sys_err={}", path, err,
                strerror(e));
    }
    return err;
  }

  int step_err = 0;
  if (quota.set_project && quota.project_id != 0 && !ops_.SetProjectId(f, quota.project_id)) {
    step_err = errno;
    ZLOG_ERR(LogTopic::General, "Failed to set projid");
  }
  if (step_err == 0 && quota.set_owner && ops_.Fchown(f, quota.uid, quota.gid) != 0) {
    step_err = errno;
    ZLOG_ERR(LogTopic::General, "Failed to chown(). path={}", path);
  }
  if (step_err != 0) {
    close(f);
    if (created) ops_.UnlinkAt(dirfd, path.c_str(), 0);
    if (step_err == EIO) return ZarnErr_IoError;
    if (step_err == EROFS) return ZarnErr_ReadonlyFilesystem;
    return ZarnErr_InternalError;
  }
  *fd = f;
  return ZarnErr_OK;
}

ZarnErr ChunkStore::openChunkFile(int dirfd, const Path* dir, const std::string& file_path, int flags, int* fd,
                                  const SessionQuotaInfo* quota,
                                  std::shared_ptr<const ExceededQuotaView> exceeded) {
  static const SessionQuotaInfo kNoQuota;
  const SessionQuotaInfo& q = quota != nullptr ? *quota : kNoQuota;

  if (q.enforce_quota && q.set_owner && exceeded && exceeded->SomeQuotaExceeded()) {
    int kind = exceeded->IsQuotaExceeded(q.uid, q.gid);
    if (kind > 0 && PathStaysBeneath(file_path) &&
        ops_.FaccessAt(dirfd, file_path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
      // Existing files of users over quota stay writable; new ones are refused.
      ZLOG_INFO(LogTopic::General, "uid={}, gid={}, err={}", q.uid, q.gid, QuotaExceededText(kind));
      return ZarnErr_QuotaExceeded;
    }
  }

  ZarnErr err = openAndChown(dirfd, file_path, flags, q, fd);
  if (err == ZarnErr_OK) return err;
  if (err == ZarnErr_DontExist) {
    Path derived;
    if (dir == nullptr) {
      derived = Path(file_path).dirname();
      dir = &derived;
    }
    ChunkDir* deepest = nullptr;
    if (!mkdirChunkDirPath(dirfd, dir, &deepest)) {
      int e = errno;
      ZLOG_ERR(LogTopic::General, "Failed to create path for file. chunk_file_path={}, sys_err={}", file_path,
               strerror(e));
      if (e == EUCLEAN) {
        ZLOG_ERR(LogTopic::General, "Failed to create path. chunk_file_path={}, sys_err={}", file_path,
                 strerror(EROFS));
        return ZarnErr_ReadonlyFilesystem;
      }
      return SysErrToZarnErr(e);
    }
    err = openAndChown(dirfd, file_path, flags, q, fd);
    deepest->rwlock.unlock_shared();
    releaseDir(deepest->id);
    if (err == ZarnErr_OK) return err;
    ZLOG_ERR(LogTopic::General, "Failed to open exist file. chunk_file_path={}, err={}", file_path, err);
  }
  ZLOG_ERR(LogTopic::General, "Failed to create file. chunk_file_path={}, err={}", file_path, err);
  return err;
}

const char* QuotaExceededText(int code) {
  switch (code) {
    case ExceededQuotaView::kUserSpace: return "User size quota exceeded.";
    case ExceededQuotaView::kUserInodes: return "User inode quota exceeded.";
    case ExceededQuotaView::kGroupSpace: return "Group size quota exceeded.";
    case ExceededQuotaView::kGroupInodes: return "Group inode quota exceeded.";
    default: return "Unknown Type";
  }
}
