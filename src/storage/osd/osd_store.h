// The daemon's local osds: checked and locked directories, one OsdData record
// per opened osd (descriptors, flag files, key-value store), capacity figures
// and full flags. One instance, owned by the application. `storeLock` guards
// the maps and lists; members ending in Unlock/Unlocked expect the caller to
// hold it for writing. Records and stores are shared pointers: a reader that
// found one keeps it alive across a close or a replacement.
#pragma once

#include "storage/osd/osd_consistency_state.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/osd_fd_type.h"
#include "storage/kv/osd_kv.h"
#include "storage/osd/preallocated_file.h"

namespace rocksdb {
class Env;
}

// RocksDB options of an osd's store.
struct OsdKVOptions {
  int max_open_files = 256;
  int max_background_jobs = 12;
  int high_priority_threads = 6;
  uint64_t delayed_write_rate = 268435456;
  size_t max_log_file_size = 67108864;
  size_t keep_log_file_num = 20;
  size_t write_buffer_size = 67108864;
  uint64_t target_file_size_base = 67108864;
  uint64_t max_bytes_for_level_base = 536870912;
  uint64_t soft_pending_compaction_bytes_limit = 4294967296ull;
  uint64_t hard_pending_compaction_bytes_limit = 6442450944ull;
};

// What the osd store reads from the configuration; filled by the caller.
struct OsdStoreSettings {
  std::string osd_data_dirs;
  double space_full_ratio = 0.95;
  double inode_full_ratio = 0.95;
  OsdKVOptions kv;
  rocksdb::Env* kv_env = nullptr;  // RocksDB environment; the default when null
  std::string sys_root = "/sys";  // where the block-device attributes are read
};

// Reactions that belong to other subsystems, set by the application.
struct OsdStoreHooks {
  // The osd's state changed from clean to dirty: tell the mgr.
  std::function<void(uint16_t osd, uint32_t state)> state_changed;
  // Ask the cluster synchronisation for an early download of the maps.
  std::function<void()> force_map_download;
  // Ask the erasure-coded master to resync this osd in full; false when not.
  std::function<bool(uint16_t osd)> override_ec_last_ping;
  // Standby role of an osd: 0 none, 1 master, 2 standby.
  std::function<int(uint16_t osd)> standby_role;
  // Erasure-coded group of an osd, 0 for none.
  std::function<uint16_t(uint16_t osd)> ec_group;
};

struct OsdData {
  std::string path;
  uint32_t consistencyState = OsdConsistencyState_Clean;
  int chunkDirFD = -1;
  int replicaDirFD = -1;
  int standbyDirFD = -1;
  int ecDirFD = -1;
  bool standbyMounted = false;
  std::unique_ptr<PreallocatedByteFile> resyncStatFile;
  std::unique_ptr<PreallocatedTextFile> ecResyncStatFile;
  bool mirrorResyncInProgress = false;
  bool mirrorSwitchInProgress = false;
  bool ecSwitchInProgress = false;
  bool clean_shutdown = false;
  std::atomic<uint32_t> epoch{0};
  std::shared_ptr<OsdKV> osdKV;
  std::list<uint16_t> ecResyncPeers;
  std::atomic<uint16_t> mirrorConnErrCount{0};
  std::map<uint16_t, uint16_t> ecConnErrCounts;
  std::atomic<bool> stateChangedMark{false};
};

struct OsdInfo {
  uint16_t osdID = 0;
  std::string path;
  int64_t totalSize = 0;
  int64_t freeSize = 0;
  int64_t inodesTotal = 0;
  int64_t inodesFree = 0;
  int32_t state = 0;
};

class OsdStore : public OsdKVRegistry {
 public:
  // Throws InvalidConfigException ("No storage osd defined", ...).
  explicit OsdStore(OsdStoreSettings settings, OsdStoreHooks hooks = {});
  ~OsdStore() override;
  OsdStore(const OsdStore&) = delete;
  OsdStore& operator=(const OsdStore&) = delete;

  void prepareOsdDirs();
  void InitNewOsdDir(const std::string& path);  // throws InvalidConfigException
  bool addOsdDir(uint16_t osd, const std::string& path, std::string* oldPath, bool* replaced);
  bool AddAndLockOsdDir(uint16_t osd, const std::string& path, bool* replaced);
  void lockOsdPaths();
  void unlockOsdPaths();
  bool removeOsdDirUnlocked(uint16_t osd);
  bool removeOsdDir(uint16_t osd);
  bool removeOsdDir(const std::string& path, bool all);
  void CloseOsdFDUnlock(uint16_t osd);
  void RemoveLockFDByPathUnlock(const std::string& path);
  void DeleteAndUnlockOsdDir(uint16_t osd, const std::string& path, bool keepData);
  void ClearRemovedOsd(uint16_t osd);

  void getAllOsdIDs(std::list<uint16_t>* out);
  bool GetPath(uint16_t osd, std::string* out);
  // A dup() of the osd's directory descriptor (the caller closes it), or -1:
  // a close of the osd never pulls a descriptor from under a user.
  int DupOsdFD(uint16_t osd, OsdFDType type);
  std::shared_ptr<OsdData> GetOsdData(uint16_t osd);
  std::vector<uint16_t> LocalOsdIDs();
  const std::list<std::string>& osdPathsListUnlocked() const { return osdPathsList; }
  const std::string& FirstOsdPath() const { return firstOsdPath; }

  // Resync marks (caller holds storeLock as the name says).
  void SetMirrorResyncInProgressUnlocked(uint16_t osd, bool status);
  bool IsMirrorResyncInProgressUnlocked(uint16_t osd);
  void SetECResyncInProgressUnlocked(uint16_t osd, uint16_t peer, bool status);
  bool IsECResyncInProgressUnlocked(uint16_t osd, uint16_t peer);

  // Key-value registry.
  std::shared_ptr<OsdKV> FindOsdKV(uint16_t osd) override;
  void OnOsdKVFailure(uint16_t osd, const rocksdb::Status& status) override;
  // KV maintenance: every opened osd, ascending, under storeLock shared
  // (osd_store_kv.cc).
  std::vector<uint16_t> OsdKVIDs() override;

  // Capacity.
  static void getStatInfo(const std::string& path, int64_t* totalSize, int64_t* freeSize, int64_t* inodesTotal,
                          int64_t* inodesFree);
  void generateOsdInfoList(const std::list<uint16_t>& osds, std::list<OsdInfo>& out);
  void UpdateOsdCapacity();
  void UpdateOssWriteFlag(const std::list<uint16_t>& osds, const std::list<OsdInfo>& infos);
  bool CheckOsdFull(uint16_t osd, bool ecOnly);
  std::list<OsdInfo> OsdInfoList();
  uint32_t QueryDiskSectSize();
  void UpdateOsdUsingSectSize();
  uint32_t UsingSectSize() const { return usingSectSize.load(); }

  void SetSpaceFullRatio(double r) { spaceFullRatio.store(r); }
  void SetInodeFullRatio(double r) { inodeFullRatio.store(r); }

  std::shared_mutex storeLock;

  // Last-ping files (osd_lastping.cc): when this osd last saw its mirror
  // peer ("lastpingpeer") and each erasure-coded peer ("eclastping/
  // lastping_<peer>") clean, and the time a peer forced (the same name with
  // ".override", which reads prefer while it exists). Times are seconds since
  // the epoch, 0 for none. Nothing is touched for a down or unknown osd: a
  // read answers 0, an override UnknownOsd. Each operation looks the osd up
  // under storeLock shared, releases it, then does its file work under
  // ecLastPingLock (shared for the reads). Files are replaced whole through
  // a synced temporary file, so a crash leaves the old time or the new one.
  void WriteLastPingPeerTime(uint16_t osd);
  int64_t ReadLastPingPeerTime(uint16_t osd, bool* overrideUsed = nullptr);
  [[nodiscard]] ZarnErr OverrideLastPingPeerTime(uint16_t osd, int64_t timestamp);
  void RemoveLastPingPeerTimeOverrideFile(uint16_t osd);
  void WriteECLastPingPeerTime(uint16_t osd, uint16_t peer);
  int64_t ReadECLastPingPeerTime(uint16_t osd, uint16_t peer, bool* overrideUsed = nullptr);
  [[nodiscard]] ZarnErr OverrideECLastPingPeerTime(uint16_t osd, uint16_t peer, int64_t timestamp);
  void RemoveECLastPingPeerTimeOverrideFile(uint16_t osd, uint16_t peer);
  std::shared_mutex ecLastPingLock;

 private:
  // Lets the last-ping tests take an osd down until the store has its own
  // operation for that.
  friend struct LastPingDownSeam;
  enum class LastPingOsd { kLocal, kDown, kUnknown };
  // The osd's directory when it is local and not down.
  LastPingOsd lastPingOsdDir(uint16_t osd, std::string* dir);

 private:
  void OpenKVOptions(OsdKV& kv, const std::string& dbPath);
  static void CloseDirFDs(OsdData& d);

  OsdStoreSettings settings;
  OsdStoreHooks hooks;
  std::map<uint16_t, std::shared_ptr<OsdData>> osdDataMap;
  std::map<uint16_t, bool> osdFullMap;
  std::shared_mutex osdFullLock;
  std::vector<uint16_t> localOsdIDs;
  std::list<std::string> osdPathsList;
  std::list<int> lockFDs;
  std::string firstOsdPath;
  std::map<std::string, int> pathLockFDs;
  std::atomic<uint16_t> mirrorResyncCount{0};
  std::atomic<uint16_t> ecResyncCount{0};
  std::map<uint16_t, bool> downOsdMap;
  std::list<OsdInfo> osdInfoList;
  std::shared_mutex osdInfoLock;
  std::atomic<double> spaceFullRatio;
  std::atomic<double> inodeFullRatio;
  std::atomic<uint32_t> usingSectSize{512};
};

namespace serde {
// Lines of key "=" value; blanks and "#" lines skipped, last key wins.
void FromBuf(const char* buf, int len, std::map<std::string, std::string>& out);
}  // namespace serde
