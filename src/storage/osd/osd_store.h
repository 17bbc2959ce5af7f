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
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/osd_fd_type.h"
#include "common/quota_block_device.h"
#include "common/zarn_err.h"
#include "storage/kv/osd_kv.h"
#include "storage/osd/new_osd_questions.h"
#include "storage/osd/osd_down_wait.h"
#include "storage/osd/osd_flag_hooks.h"
#include "storage/osd/osd_info.h"
#include "storage/osd/osd_mount.h"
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
  OsdDownWait::Settings down_wait;  // the start-up wait's dynamic settings
  // Standby devices: the mount arguments file (empty: none) and the root the
  // "dev/disk/by-uuid" links are read under.
  std::string mount_args_file;
  std::string host_root;
  // The new-osd check's wait for each answer of the group peer: in the
  // first attempt (at start-up, or when a down osd comes back), which must
  // not hold the start of a pair whose partner is starting too, and in the
  // later attempts in the background.
  int peer_ask_wait_ms = 3000;
  int peer_retry_wait_ms = 5000;
  // Milliseconds of a monotonic clock for the store's own pauses; the coarse
  // monotonic clock when empty (tests give their own).
  std::function<uint64_t()> now_ms;
};

// How one exchange of the new-osd check with the osd's group peer ended.
enum class PeerExchange {
  kDone,  // answered; a question's time is in its out argument
  kNoPeer,  // nobody to ask: the osd is in no group, or is its group's master
  kAgain,  // not reached, no answer in time, or refused: to be tried again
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

  // Down osds, the start-up wait and the standby tick.
  // Role of an osd over all mirror groups: 0 none, 1 master, 2 slave.
  std::function<int(uint16_t osd)> mirror_peer_state;
  // Ids of every client session, and the removal of one session's open
  // files of an osd and type (a session that is gone is passed over).
  std::function<std::vector<uint32_t>()> session_ids;
  std::function<void(uint32_t session, uint16_t osd, uint32_t type)> drop_session_files;
  // The tick's mount step: whether the osd's mount state must change for
  // the role, and the queueing of the work that changes it.
  std::function<bool(uint16_t osd, bool master, bool* change)> check_mount_state;
  std::function<void(uint16_t osd, bool master)> queue_mount_work;
  // Makes the osd-state exchange run its next cycle at once.
  std::function<void()> refresh_osd_states;

  // Consistency states and group views: the cluster maps, the mgr and the
  // peers as the decisions ask them. Any may stay empty; an empty one answers
  // "none", "no" or "failed".
  // Push one osd's new state to the master mgr at once; the outcome is not looked at.
  std::function<bool(uint16_t osd, uint32_t state)> publish_osd_state;
  // The start-up wait: does any osd wait, and does this osd's wait still run.
  std::function<bool()> startup_wait_any;
  std::function<bool(uint16_t osd)> startup_wait_running;
  // Roles in one group (0 none, 1 master, 2 slave / standby / member).
  std::function<int(uint16_t osd, uint16_t group)> mirror_role;
  std::function<int(uint16_t osd, uint16_t group)> standby_state;
  std::function<int(uint16_t osd, uint16_t group)> ec_role;
  // The other osd of the osd's mirror group, 0 for none.
  std::function<uint16_t(uint16_t osd)> mirror_peer;
  std::function<bool(uint16_t osd)> is_ec_osd;
  // The first erasure-coded group in ascending id whose osd list holds the
  // osd: its master, its k and its osds; false for none.
  std::function<bool(uint16_t osd, uint16_t* master, uint16_t* k, std::vector<uint16_t>* osds)> ec_group_of;
  // The mirror groups, group id -> (master, slave), copied under the map's lock.
  std::function<std::map<uint16_t, std::pair<uint16_t, uint16_t>>()> mirror_groups;
  // The osd state store reports the osd up and clean.
  std::function<bool(uint16_t osd)> up_clean;
  // Masters whose switch block waits for the mgr's confirmation (ec: the
  // erasure-coded ones); called also with an empty list.
  std::function<void(const std::list<uint16_t>& masters, bool ec)> confirm_switch_masters;
  // The mgr's osd states: 0 fetched, 1 no master mgr, 2 the fetch failed.
  std::function<int(std::list<uint16_t>& osds, std::list<uint8_t>& reach, std::list<uint8_t>& consistency)>
      fetch_osd_states;
  // The new-osd check's exchanges with the group peer, each waiting up to
  // `wait_ms` for its answer: the last contact time that the peer keeps for
  // the osd (0 for none), and the override of that time.
  std::function<PeerExchange(uint16_t osd, int wait_ms, int64_t* last_ping)> check_mirror_ping_peer;
  std::function<PeerExchange(uint16_t osd, int wait_ms, int64_t* last_ping)> check_ec_ping_peer;
  std::function<PeerExchange(uint16_t osd, int64_t value, int wait_ms)> override_mirror_last_ping;
  std::function<PeerExchange(uint16_t osd, int64_t value, int wait_ms)> override_ec_last_ping_time;
  std::function<bool(uint16_t osd, uint16_t peer, bool full, int64_t start)> write_ec_resyncing_params;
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
  // Set by the file-system detector when the directory at `path` is gone,
  // unformatted, of another osd or not the one whose handles this record
  // holds; cleared by it once that directory is back and probes well. While
  // set, the resync decision keeps the osd dirty, so the mgr never hears it
  // clean. A record opened anew starts without it.
  std::atomic<bool> directoryLost{false};
  // Needs-resync flags: a count of the writes of the mirror flag and of each
  // peer's state, under storeLock held exclusively. An acceptance by the mgr
  // is applied only when no other write came while the request was out.
  uint64_t mirrorFlagWrites = 0;
  std::map<uint16_t, uint64_t> ecFlagWrites;
  // The standby device of the osd (empty without a mount entry); `mounted`
  // and standbyMounted change together under storeLock.
  MountData mountData;
  // Quotas: the device and file-system kind that hold the osd, for the
  // usage queries; set when the osd is added or brought into service.
  QuotaBlockDevice quotaBlockDevice;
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

  // Appends the ids of the osds served here, ascending (taken under storeLock shared).
  void getAllOsdIDs(std::list<uint16_t>* out);
  bool GetPath(uint16_t osd, std::string* out);
  // A dup() of the osd's directory descriptor (the caller closes it), or -1:
  // a close of the osd never pulls a descriptor from under a user.
  int DupOsdFD(uint16_t osd, OsdFDType type);
  std::shared_ptr<OsdData> GetOsdData(uint16_t osd);
  std::vector<uint16_t> LocalOsdIDs();
  // The osds in ascending id with their directories (OsdDirs() below has the
  // directories alone, in the configured order): a copy taken under
  // storeLock shared.
  std::vector<std::pair<uint16_t, std::string>> LocalOsdDirs();
  const std::list<std::string>& osdPathsListUnlocked() const { return osdPathsList; }
  const std::string& FirstOsdPath() const { return firstOsdPath; }

  // Resync marks (caller holds storeLock as the name says).
  void SetMirrorResyncInProgressUnlocked(uint16_t osd, bool status);
  bool IsMirrorResyncInProgressUnlocked(uint16_t osd);
  void SetECResyncInProgressUnlocked(uint16_t osd, uint16_t peer, bool status);
  bool IsECResyncInProgressUnlocked(uint16_t osd, uint16_t peer);

  // Resync's marks under storeLock held exclusively for the test and the
  // set together, so two jobs never both take one osd or pair
  // (osd_store_resync_marks.cc). A Mark answers true when it set the mark,
  // false when the mark was set already; an osd that is not local is
  // logged, and its mark reads as unset.
  bool MarkMirrorResyncInProgress(uint16_t osd);
  void ClearMirrorResyncInProgress(uint16_t osd);
  bool MarkECResyncInProgress(uint16_t master, uint16_t peer);
  void ClearECResyncInProgress(uint16_t master, uint16_t peer);
  bool IsECResyncInProgress(uint16_t master, uint16_t peer);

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

  // Down osds, the start-up wait and the standby tick (osd_store_down.cc).
  bool AddDownOsdMap(uint16_t osd, ZarnErr& err);
  bool RemoveDownOsdMap(uint16_t osd);
  bool IsOsdCouldRemove(uint16_t osd);
  bool IsOsdInDownMap(uint16_t osd);
  void ClearDownOsdSession(const std::list<uint16_t>& osds, const std::list<uint8_t>& reach);
  bool RecoverDownOsd(uint16_t osd);
  void addStartupTimeout();
  OsdDownWait& osdDownWait() { return downWait; }
  void tickCount();
  // A failed probe of a clean osd: dirty (the mgr told), downloads forced.
  void MarkDirtyAndForceDownloads(uint16_t osd);

  // Consistency states and the resync decision (osd_store_states.cc).
  using OsdStateMap = std::map<uint16_t, CombinedOsdState>;
  // False when the osd is not open here. A change pushes the state to the mgr
  // while the osd's start-up wait runs (notifyMgr), and an erasure-coded osd
  // going from dirty to clean drops its resync master, ".ecresyncing" and
  // its key-value backup.
  bool SetState(uint16_t osd, OsdConsistencyState state, bool notifyMgr, bool markChanged);
  bool SetOsdConsistencyState(uint16_t osd, OsdConsistencyState state);
  // One state per id in order; warning for an osd not open here.
  std::vector<OsdConsistencyState> getOsdConsistencyStates(const std::vector<uint16_t>& osds);
  // The same as the consistency query answers them: warning for an osd
  // whose new-osd check is open, since a group peer that sees it clean
  // writes its record of it, and the check's answer would then be that.
  std::vector<OsdConsistencyState> PeerConsistencyStates(const std::vector<uint16_t>& osds);
  // The first occurrence of an osd wins.
  static void fillOsdStateMap(const std::list<uint16_t>& osds, const std::list<uint8_t>& reach,
                              const std::list<uint8_t>& consistency, OsdStateMap& out);
  static void updateOsdStateLists(const OsdStateMap& decided, const std::list<uint16_t>& osds,
                                  std::list<uint8_t>& reach, std::list<uint8_t>& consistency);
  // Holds storeLock for writing for the whole pass.
  void DecideResync(const OsdStateMap& reported, OsdStateMap& decided, bool statesAccepted);
  bool GetOsdStateFromMgr(uint16_t osd, CombinedOsdState& out);
  bool increaseOsdEpoch(uint16_t osd);
  // The check of a new or returning osd: without last-ping records of its
  // own it asks its group peer, waiting `wait_ms` for each answer (the
  // settings' first wait when negative; 0 asks only in the background), and
  // marks it for a full resync when the peer has a time for it. An exchange
  // the peer did not answer stays open and is tried again by
  // RetryNewOsdChecks; a new check of the osd replaces an open one.
  bool CheckAndSetNewOsdResync(uint16_t osd, const std::string& path, int wait_ms = -1);
  // Tries the open checks that are due again, each exchange waiting the
  // settings' later wait; `stop` (may be empty) ends the pass between two
  // osds. Checks of osds that are no longer served here, or are down, are
  // dropped. The number of checks still open.
  size_t RetryNewOsdChecks(const std::function<bool()>& stop = {});
  bool NewOsdCheckOpen(uint16_t osd) { return newOsdQuestions.Open(osd); }
  int PeerAskWaitMs() const { return settings.peer_ask_wait_ms; }
  // The store's clock (OsdStoreSettings::now_ms).
  uint64_t NowMs() const;
  // The master that started an erasure-coded resync of the osd.
  void SetECResyncMaster(uint16_t osd, uint16_t master);
  bool GetECResyncMaster(uint16_t osd, uint16_t* master);
  // Erasure-coded resyncing parameters (osd_store_ec_resyncing.cc).
  void RemoveECResyncingParamsFile(uint16_t osd);

  // Group views and master-switch blocks (osd_store_groups.cc). Each view is
  // rebuilt outside its lock and swapped in; the first group met keeps an osd.
  void syncMirrorGroupMap(const std::list<uint16_t>& groups, const std::list<uint16_t>& masters,
                          const std::list<uint16_t>& slaves);
  void syncStandbyGroupMap(const std::list<uint16_t>& groups, const std::list<uint16_t>& masters,
                           const std::list<uint16_t>& standbys);
  void SyncECGroupMap(const std::list<uint16_t>& groups, const std::list<std::vector<uint16_t>>& osdLists);
  // The osd's group id in each view, 0 for none.
  uint16_t MirrorGroupOf(uint16_t osd);
  uint16_t StandbyGroupOf(uint16_t osd);
  uint16_t ECGroupOf(uint16_t osd);
  bool IsMirrorSwitchInProgress(uint16_t osd);
  bool IsECSwitchInProgress(uint16_t osd);
  void SetSwitchInProgress(uint16_t osd, bool value);
  void SetECSwitchInProgress(uint16_t osd, bool value);
  bool AnyECSwitchInProgress();
  void CheckLocalOsdNonblockForEC();
  void CheckLocalOsdNonblockForMirror();
  // Master-switch block requests (osd_store_switch.cc): sets the EC or the
  // mirror switch flag; false (with the store's warning) for an unknown osd.
  bool TrySetSwitchInProgress(uint16_t osd, bool ec, bool value);
  // Quotas (osd_store_quota.cc): copies of the local osds' devices, taken
  // under storeLock shared, and the inode-support summary over them.
  std::map<uint16_t, QuotaBlockDevice> QuotaBlockDevices();
  std::optional<QuotaBlockDevice> GetQuotaBlockDevice(uint16_t osd);
  QuotaInodeSupport GetQuotaInodeSupport() const { return quotaInodeSupport.load(); }
  // The mount table the devices are looked up in; tests point it elsewhere.
  void SetMountTable(std::string path) { mountTable = std::move(path); }

  // The data path's reads (osd_store_data_path.cc), for the chunk handlers'
  // hooks: each takes storeLock shared itself, so the caller holds none. An
  // osd not open here answers false; the two state reads log nothing then,
  // the two resync reads warn as their Unlocked forms do.
  bool ConsistencyStateOf(uint16_t osd, uint32_t* state);
  bool MirrorSwitchMarked(uint16_t osd);
  bool MirrorResyncRunning(uint16_t osd);
  bool ECResyncRunning(uint16_t osd);  // towards any peer
  // A disk error met by the data path: the store's hooks ask for an early
  // map download, and the osd's erasure-coded master for a full resync of
  // it (false when that was not done, or there is no hook to ask).
  void RequestMapDownload();
  bool AskECMasterFullResync(uint16_t osd);

  // Positive while the standby view is fresh; a rebuild of the view sets 4,
  // each standby tick lowers it by one.
  std::atomic<int16_t> tick_counts{0};

  std::shared_mutex storeLock;

  // Osd state's reads for callers that hold no lock of the store (the
  // registration, the peer state jobs, the osd commands): each takes
  // storeLock shared for itself (osd_store_state_reads.cc).
  // The osd directories as configured, copied.
  std::list<std::string> OsdDirs();
  // The mirror needs-resync flag as last written (0 without a flag file);
  // false for an osd not open here.
  bool MirrorNeedsResyncState(uint16_t osd, int* state);
  // The needs-resync state of an erasure-coded peer; 0 (logged) for an osd
  // not open here.
  int GetECNeedsResyncState(uint16_t osd, uint16_t peer);
  // Whether the osd's standby device is mounted; false for an osd not open here.
  bool IsStandbyMounted(uint16_t osd);

  // Needs-resync flags of mirror slaves and erasure-coded peers, and the
  // resyncing parameters (osd_store_flags.cc, osd_store_ec_resyncing.cc).
  // Set once at start-up, before any worker or the state exchange runs.
  void SetFlagHooks(OsdFlagHooks h) { flagHooks = std::move(h); }
  uint16_t UpdateConnErrToMirror(uint16_t osd, bool isErr);
  void ResetMasterOsdRpcErr(const std::list<uint16_t>& osds);
  bool setMirrorNeedsResync(uint16_t osd);
  bool setMirrorNeedsResync(uint16_t osd, bool needsResync);
  // The announcements take storeLock themselves and never hold it across
  // the request to the mgr (up to 120 s): the caller holds no storeLock.
  // `mgr_holds_mark`, when given, is set when the mgr holds the
  // needs-resync mark after the call: it accepted this announcement, or an
  // earlier one that the flag records.
  bool setMirrorNeedsResyncComm(uint16_t osd, bool* mgr_holds_mark = nullptr);
  bool TryToInformSlaveOsdNeedsResync(uint16_t osd, uint16_t peer, bool isEC);
  bool RmMirrorNeedsResyncUnackedFlag(uint16_t osd);
  bool CheckAndResetMirrorNeedsResync(uint16_t osd);
  void checkMirrorNeedsResync();
  int GetECNeedsResyncStateUnlocked(uint16_t osd, uint16_t peer);  // storeLock held
  bool SetECNeedsResyncStateUnlocked(uint16_t osd, uint16_t peer, int state);  // held exclusively
  bool SetECNeedsResyncComm(uint16_t osd, uint16_t peer);  // no storeLock held
  bool SetECNeedsResync(uint16_t osd, uint16_t peer);
  bool SetECNeedsResync(uint16_t osd, uint16_t peer, bool needsResync);
  bool RmECNeedsResyncUnackedFlag(uint16_t osd, uint16_t peer);
  void CheckECNeedsResync();
  uint16_t UpdateECConnErrToMirror(uint16_t osd, uint16_t peer, bool isErr);
  void ResetECMasterOsdRpcErr(const std::list<uint16_t>& osds);
  // ".ecresyncing": which master resyncs this osd, whether in full, from when.
  bool WriteECResyncingParams(uint16_t osd, uint16_t peer, bool isFullResync, int64_t resyncStartTs);
  // 0 with `found` false for no record (no file, empty file); 1 for a down
  // or unknown osd, an unreadable or damaged record.
  int ReadECResyncingParams(uint16_t osd, bool& found, uint16_t& peer, bool& isFullResync,
                            int64_t& resyncStartTs);
  bool SetECPeerResyncParams(uint16_t osd, uint16_t peer, bool isFullResync, int64_t resyncStartTs,
                             bool isCleanup);

  // Last-ping files (osd_lastping.cc): when this osd last saw its mirror
  // peer ("lastpingpeer") and each erasure-coded peer ("eclastping/
  // lastping_<peer>") clean, and the time a peer forced (the same name with
  // ".override", which reads prefer while it exists). Times are seconds since
  // the epoch, 0 for none. Nothing is touched for a down or unknown osd: a
  // read answers 0, an override UnknownOsd. Each operation looks the osd up
  // under storeLock shared, releases it, then does its file work under
  // ecLastPingLock (shared for the reads). Files are replaced whole through
  // a synced temporary file, so a crash leaves the old time or the new one.
  // The writes skip an osd whose new-osd check is open: a record would end
  // the check at the osd's next start unasked.
  void WriteLastPingPeerTime(uint16_t osd);
  int64_t ReadLastPingPeerTime(uint16_t osd, bool* overrideUsed = nullptr);
  [[nodiscard]] ZarnErr OverrideLastPingPeerTime(uint16_t osd, int64_t timestamp);
  void RemoveLastPingPeerTimeOverrideFile(uint16_t osd);
  void WriteECLastPingPeerTime(uint16_t osd, uint16_t peer);
  int64_t ReadECLastPingPeerTime(uint16_t osd, uint16_t peer, bool* overrideUsed = nullptr);
  [[nodiscard]] ZarnErr OverrideECLastPingPeerTime(uint16_t osd, uint16_t peer, int64_t timestamp);
  void RemoveECLastPingPeerTimeOverrideFile(uint16_t osd, uint16_t peer);
  std::shared_mutex ecLastPingLock;

  // Standby devices (osd_store_mounts.cc). The entries of the mount
  // arguments file, read once at construction (throws
  // InvalidConfigException on a bad file).
  void initOsdMountArgsMapper();
  // Mounts the device that "dev/disk/by-uuid/<uuid>" under the host root
  // names; false with the failure logged.
  bool mountDir(const std::string& deviceUuid, std::string& mountPoint, const std::string& fsType,
                uint64_t mountFlags, const std::string& mountOptions);
  // A directory that is no mount point counts as unmounted.
  bool umountDir(std::string& mountPoint);
  // Whether the osd's mount state disagrees with the role; false for an osd
  // without a record. Every pointer may be null.
  bool checkMountState(uint16_t osd, bool is_master, bool* change, MountData* mountData, int* standby_fd,
                       bool* is_mounted);
  // Mounts and opens the device for a master; for a standby drops the
  // sessions' standby files, closes the directory and unmounts. Under the
  // osd's mount mutex; an osd without a mount entry is left alone.
  void handleOsdStandbyStateChange(uint16_t osd, bool is_master);
  bool HasMountEntry(uint16_t osd);

 private:
  // The opening's mount step: a device an earlier run left mounted is
  // released and the osd's mount mutex created (storeLock held).
  MountData prepareMountEntryUnlocked(uint16_t osd);
  std::map<uint16_t, MountData> mountArgsMap;
  std::mutex mountMutexesLock;  // guards the map, not the mutexes in it
  std::map<uint16_t, std::unique_ptr<std::mutex>> osdMountMutexes;

 private:
  // Lets the last-ping tests take an osd down until the store has its own
  // operation for that.
  friend struct LastPingDownSeam;
  enum class LastPingOsd { kLocal, kDown, kUnknown };
  // The osd's directory when it is local and not down.
  LastPingOsd lastPingOsdDir(uint16_t osd, std::string* dir);

 private:
  // The end of a needs-resync mark the mgr was told of: true when the slave
  // was told too, or the mgr holds the mark (`held`, or the flag says so).
  bool MarkTakesHold(uint16_t osd, bool held);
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
  // Down osds, the start-up wait and the standby tick.
  OsdDownWait downWait;
  // New osds whose group peer is still to answer.
  NewOsdQuestions newOsdQuestions;
  // One attempt of a new-osd check from `stage`; an exchange left without
  // an answer is entered for a later attempt. `failures` counts the earlier
  // attempts; `generation` is the check's, and an attempt of a check that
  // is no longer the osd's does nothing. The result as
  // CheckAndSetNewOsdResync's.
  bool AdvanceNewOsdCheck(uint16_t osd, uint64_t generation, NewOsdQuestions::Stage stage, bool ec, int wait_ms,
                          uint32_t failures);
  // Its exchanges from `stage`, with `later` entering a failed one for a
  // later attempt; `at` follows the step under way.
  bool AdvanceNewOsdSteps(uint16_t osd, NewOsdQuestions::Stage stage, bool ec, int wait_ms,
                          const std::function<void(NewOsdQuestions::Stage)>& later, NewOsdQuestions::Stage* at);
  std::mutex kvFailureLock;  // one clean-to-dirty reaction at a time
  // Quotas: the summary changes only as osds are added, under storeLock.
  std::atomic<QuotaInodeSupport> quotaInodeSupport{QuotaInodeSupport_NONE};
  std::string mountTable = "/proc/self/mounts";
  // The osd's device; throws std::runtime_error when statfs fails.
  QuotaBlockDevice findQuotaBlockDevice(uint16_t osd, const std::string& path);
  void setQuotaBlockDeviceUnlocked(OsdData& d, QuotaBlockDevice dev);
  void tickPass(bool failSafe);

  // Group views, resync masters and resyncing parameters.
  uint16_t groupOf(std::shared_mutex& lock, const std::map<uint16_t, uint16_t>& view, uint16_t osd);
  std::map<uint16_t, uint16_t> mirrorView;
  std::shared_mutex mirrorViewLock;
  std::map<uint16_t, uint16_t> standbyView;
  std::shared_mutex standbyViewLock;
  std::map<uint16_t, uint16_t> ecView;
  std::shared_mutex ecViewLock;
  std::map<uint16_t, uint16_t> ecResyncMasters;
  std::shared_mutex ecResyncMastersLock;
  std::shared_mutex ecResyncParamsLock;
  // Needs-resync flags.
  OsdFlagHooks flagHooks;
  bool CheckAndResetECNeedsResync(uint16_t osd, uint16_t peer);
  bool MgrState(uint16_t osd, OsdPeerState* out);
  // The periodic checks' step for one master and one peer, over either
  // kind of mark (osd_store_flags.cc).
  struct NeedsResyncPair;
  void CheckNeedsResyncPair(const NeedsResyncPair& pair);
};
