// The osd-local layer that turns a chunk's location into directories and files
// under an osd's role directory, and creates them safely while other threads
// remove empty directories. One per process, owned by the application object;
// any worker, resync, migration or sync thread may call. Every path is
// relative to an osd directory descriptor and must stay beneath it: absolute
// paths and "." or ".." levels are refused before any system call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/osd_fd_type.h"
#include "common/path.h"
#include "common/zarn_err.h"
#include "storage/chunk/atomic_object_referencer.h"
#include "storage/chunk/chunk_dir_ops.h"
#include "storage/chunk/chunk_settings.h"

// The owner and quota settings handed to the opening of a chunk file.
struct SessionQuotaInfo {
  bool set_owner = false;  // give the file uid and gid
  bool enforce_quota = false;  // refuse new files of users or groups over quota
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool set_project = false;
  uint64_t project_id = 0;  // 0 means none
};

// What the chunk store asks of an osd's store of users and groups over quota.
class ExceededQuotaView {
 public:
  // Codes of the lookups.
  static constexpr int kNone = 0;
  static constexpr int kUserSpace = 1;
  static constexpr int kUserInodes = 2;
  static constexpr int kGroupSpace = 3;
  static constexpr int kGroupInodes = 4;

  virtual ~ExceededQuotaView() = default;
  virtual bool SomeQuotaExceeded() const = 0;
  // 1 user space, 2 user inodes, 3 group space, 4 group inodes, 0 none.
  virtual int IsQuotaExceeded(uint32_t uid, uint32_t gid) const = 0;
  // One limit (QuotaLimitType): space answers 1 or 3, inodes 2 or 4, else 0.
  // A user over one limit must not hide its group over the other.
  virtual int IsQuotaExceeded(uint32_t uid, uint32_t gid, int32_t limit) const = 0;
};

// "User size quota exceeded." ... for codes 1 to 4, "Unknown Type" else.
const char* QuotaExceededText(int code);

// One lockable chunk directory: shared while something is created inside it,
// exclusive while it is removed.
struct ChunkDir {
  explicit ChunkDir(std::string id) : id(std::move(id)) {}
  std::shared_mutex rwlock;
  std::string id;
};

class ChunkStore {
 public:
  explicit ChunkStore(const ChunkSettings& settings, ChunkDirOps& ops = ChunkDirOps::Real());
  ~ChunkStore();
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // Opens or creates the chunk file, creating its directories when missing.
  // `dir` may be null (then it is the file path without its last level). The
  // descriptor (or -1) goes to *fd, except when the quota gate refuses.
  [[nodiscard]] ZarnErr openChunkFile(int dirfd, const Path* dir, const std::string& file_path, int flags,
                                      int* fd, const SessionQuotaInfo* quota,
                                      std::shared_ptr<const ExceededQuotaView> exceeded);
  // One open with the no-space retries, then project id and owner. A file
  // that this call created is removed again when those steps fail; a file
  // that existed before is never removed.
  [[nodiscard]] ZarnErr openAndChown(int dirfd, const std::string& path, int flags, const SessionQuotaInfo& quota,
                                     int* fd);

  // True when every level exists afterwards; *out is then the deepest level's
  // entry, held shared and referenced: the caller unlocks it and releaseDir's
  // its id. False leaves *out null and the failing system error in errno.
  bool mkdirChunkDirPath(int dirfd, const Path* dir, ChunkDir** out);
  // Removes the empty levels bottom-up; true unless a removal failed for
  // another reason than "missing" or "not empty". `dir` is cut as levels go.
  bool rmdirChunkDirPath(int dirfd, Path* dir);
  // Mode 0777 on every level from the top; ENOENT is passed over.
  bool chmodV2ChunkDirPath(int dirfd, const Path* dir, const std::string& chunk_id);

  ChunkDir* referenceDir(const std::string& dir_id);
  void releaseDir(const std::string& dir_id);

  // Background sweep: true when the cache held more than half the limit.
  bool cacheSweepAsync();
  size_t getCacheSize();
  // Teardown at process end; takes no lock.
  void clearStoreUnlocked();

  // "<element>-l<depth>".
  static std::string DirId(const std::string& element, size_t depth);
  // Relative, and no "." or ".." level: cannot name anything outside dirfd.
  static bool PathStaysBeneath(const std::string& path);

  // Inspection for tests and debug commands.
  std::vector<std::pair<std::string, int64_t>> DebugDirRefs();
  std::vector<std::string> DebugCacheIds();

 private:
  using Holder = AtomicObjectReferencer<ChunkDir*>;

  Holder* InsertChunkDirUnlocked(const std::string& dir_id);
  void cacheAddUnlocked(const std::string& dir_id, Holder* holder);
  bool cacheSweepUnlocked(bool at_insert);
  void cacheRemoveUnlocked(const std::string& dir_id);
  void cacheRemoveAllUnlocked();
  void releaseDirUnlocked(const std::string& dir_id);
  bool dirInStoreUnlocked(const std::string& dir_id) const { return dirs_.count(dir_id) > 0; }
  // One open attempt loop (no-space retries); *created tells whether this
  // call made the file.
  int OpenWithRetries(int dirfd, const std::string& path, int flags, bool* created);

  const ChunkSettings& settings_;
  ChunkDirOps& ops_;
  std::map<std::string, Holder*> dirs_;
  unsigned rand_seed_;
  std::map<std::string, Holder*> dir_cache_;
  std::shared_mutex store_lock_;
};
