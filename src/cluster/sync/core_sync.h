// The "coresync" thread: once every timeout_loop_sleep seconds it runs the
// periodic tasks that are due or forced (downloads of nodes, maps, groups and
// pools, S3 settings, capacity publication, cache and connection trimming).
// The application owns one for the life of the process. Other threads raise
// the force flags (atomic stores); only the loop takes them. The static
// registration and download members serve the start-up sequence and the
// osd-state thread through the process-wide SyncContext. The loop reads and
// waits on its Clock (tests move a manual one).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "cluster/maps/osd_state.h"
#include "cluster/sync/cluster_view.h"
#include "cluster/sync/mgr_link.h"
#include "cluster/sync/mgr_registration.h"
#include "cluster/sync/sync_schedule.h"
#include "common/clock.h"
#include "common/process_registry.h"
#include "common/thread.h"
#include "net/sock/nic_address.h"

// What each task of the loop does. The application's implementation calls
// the download and publication functions; tests count calls. RunTask's
// result matters only for the cache sweep (true: it had work).
class CoreSyncTasks {
 public:
  virtual ~CoreSyncTasks() = default;
  virtual bool RunTask(SyncTask task) = 0;
};

struct CoreSyncSettings {
  // timeout_loop_sleep in milliseconds (re-read every pass).
  std::function<uint32_t()> loop_sleep_ms = [] { return 3000u; };
  std::function<unsigned()> interval_update_osd_states = [] { return 0u; };
  std::function<unsigned()> osd_down_timeout_sec = [] { return 30u; };
  unsigned timeout_osd_pending = 0;
  // Intervals that replace a task's default (tests shorten them); 0 keeps
  // the default.
  std::array<uint32_t, static_cast<size_t>(SyncTask::kCount)> interval_ms{};
};

// When the low-priority expiry job runs: first after the modules start,
// then after each run (tests shorten both).
struct ExpiryJobTimes {
  uint32_t first_ms = 30000;
  uint32_t next_ms = 15000;
};

// When the S3 timer jobs run: the reconnection of down hosts first after
// the modules start, then after each run (sooner after a run that probed a
// host); the drop of idle clients likewise (tests shorten them).
struct AwsJobTimes {
  uint32_t reconnect_first_ms = 60000;
  uint32_t reconnect_next_ms = 60000;
  uint32_t reconnect_probed_ms = 3000;
  uint32_t drop_idle_first_ms = 180000;
  uint32_t drop_idle_next_ms = 180000;
};

// The objects the static members reach: set once by the application before
// start-up registers, never cleared while threads run.
class DynamicConfigHost;
class MgrRequester;
class TimerQueue;
class HeartbeatMsg;
class NodeStoreServers;
class SwitchOssMasterJob;
namespace s3 {
class AwsS3ClientPool;
class S3Store;
}  // namespace s3

struct SyncContext {
  MgrLink* mgr = nullptr;
  ClusterView view;
  MgrRegistration registration;
  NodeStoreServers* mgr_nodes = nullptr;
  NodeStoreServers* mds_nodes = nullptr;
  NodeStoreServers* oss_nodes = nullptr;
  // Offers a received mgr address list to the cluster_addr setting (compared
  // and replaced under the configuration's write lock); true when replaced.
  std::function<bool(const std::string& received)> cluster_addr;
  // This node's heartbeat content (name, id, ports, NIC lists, feature
  // flags, version text); the caller sets the header bits.
  std::function<void(HeartbeatMsg* hb)> fill_local_heartbeat;
  // The daemon's own NIC lists: whether a new node's pools may use RDMA.
  std::function<std::list<NicAddress>()> local_nics;
  std::function<std::list<NicAddress>()> local_sync_nics;
  // The NIC reporter's check of the mgr's record of this node, run by the
  // oss download; unset when there is no reporter.
  std::function<void(const std::shared_ptr<Node>&)> nic_self_record;
};

class CoreSync : public Thread {
 public:
  CoreSync(CoreSyncTasks* tasks, CoreSyncSettings settings, Clock& clock = Clock::Steady());
  const CoreSyncSettings& settings() const { return settings_; }

  // The force flags; another thread raises one by storing 1 (or true).
  std::atomic<int32_t> refresh_osd_states_{1};
  std::atomic<int32_t> publish_capacities_{1};
  std::atomic<int32_t> refresh_pools_{0};
  std::atomic<int32_t> refresh_s3_info_{0};
  std::atomic<bool> refresh_mgr_nics_{false};
  std::atomic<bool> refresh_mds_nodes_{false};
  std::atomic<bool> refresh_oss_nodes_{false};
  // The osd-state thread's own copy of refresh_osd_states_: when both loops
  // took the one flag, a pass of this loop could take a refresh that only
  // the state exchange answers, and the exchange then waited its whole
  // interval. Raise both with RaiseRefreshOsdStates.
  std::atomic<int32_t> refresh_osd_exchange_{1};
  void RaiseRefreshOsdStates() {
    refresh_osd_states_.store(1);
    refresh_osd_exchange_.store(1);
  }
  // The osd-state thread takes its flag (exchange with 0).
  bool TakeOsdExchangeRefresh() { return refresh_osd_exchange_.exchange(0) != 0; }

  // Takes all seven flags at once (exchange with 0).
  SyncFlags TakeFlags();
  // One pass over the task table; `pass_start_ms` is the pass stamp.
  void RunPass(SyncSchedule& schedule, int64_t pass_start_ms);

  // The objects the static members use: the running App's, lent through
  // the process registry; null without one.
  static SyncContext* Context() { return ProcessRegistry::Get().sync_context.load(std::memory_order_acquire); }

  // Registration (start-up thread only).
  static bool RegisterNode();
  static bool registerOsdMappings();
  static bool registerZoneMappings();
  // The three in that order, each only after the one before succeeded.
  static bool RegisterAll();
  // Downloads; false also without a context.
  static bool downloadAndSyncOsdMappings();
  static bool downloadAndSyncMirrorGroups();
  static bool downloadAndSyncStandbyGroups();
  static bool DownloadAndSyncECGroups();
  static bool downloadAndSyncPool();
  static bool downloadAndSyncNodes();
  // The map downloads of the loop (task 8): nodes, osd map, mirror, standby
  // and erasure-coded groups, always all five in this order whatever each
  // returns; false when any failed.
  static bool downloadAndSyncMaps();
  // The start-up's map downloads: nodes, osd map, pools, mirror, standby and
  // erasure-coded groups, each only after the one before succeeded.
  static bool DownloadStartupMaps();

  // The dynamic-configuration job: one run of the application's cycle, then
  // itself again on the application's config queue 10 s after the run ended.
  // The next run is queued even when this one throws (the throw is logged
  // here and goes no further), so the job never stops on a bad run.
  static void DownloadAndApplyDynamicConfig(DynamicConfigHost* app);
  static constexpr int kDynamicConfigFirstMs = 1000;
  // The standby tick job: one run of `tick` (the osd store's tickCount),
  // then itself again on `queue` 5 s later; the next run is queued even when
  // this one throws.
  static void DecreaseStandbyTick(TimerQueue* queue, std::function<void()> tick);
  static constexpr int kStandbyTickMs = 5000;
  static constexpr int kDynamicConfigPeriodMs = 10000;
  // One named step of such a run.
  struct MapDownloadStep {
    const char* name;
    std::function<bool()> run;
  };
  // Runs every step in order, logs each one that failed; false when any did.
  static bool RunMapDownloadSteps(const std::vector<MapDownloadStep>& steps);
  static bool DownloadAndSyncOssNodes();
  static bool DownloadAndSyncMdsNodes();
  // The idle sweep: DisconnAndResetIdleStreams on both pools of every node
  // of the mgr, mds and oss stores except the local node; the number of
  // connections closed (logged when not 0).
  static uint32_t dropIdleConns();
  // The low-priority expiry job on `queue`: with `multi_channel` off it
  // returns and is not queued again; otherwise it walks the three stores
  // and queues itself again `times.next_ms` later. Counts its runs in
  // expiry_runs (tests read it).
  static void ExpireLowPriorityStreams(TimerQueue* queue, std::function<bool()> multi_channel,
                                       ExpiryJobTimes times);
  static std::atomic<uint32_t> expiry_runs;
  // Queues the expiry job's first run, `times.first_ms` from now.
  static void StartLowPriorityStreamExpiry(TimerQueue& queue, std::function<bool()> multi_channel,
                                           ExpiryJobTimes times);
  // The S3 timer jobs (aws_jobs.cc). ReConnectAwsDown probes one down host
  // per bucket in use and queues itself again on `queue`;
  // DropIdleAwsS3Clients reclaims idle clients of `pool` and queues itself
  // on `next_queue`. Both count their runs (tests read them) and stop
  // queueing once their queue terminates.
  static void ReConnectAwsDown(TimerQueue* queue, s3::S3Store* store, s3::AwsS3ClientPool* pool,
                               AwsJobTimes times);
  static void DropIdleAwsS3Clients(TimerQueue* next_queue, s3::AwsS3ClientPool* pool, AwsJobTimes times);
  // Both first runs on `aws`: the drop of idle clients (which then goes on
  // on `timer`) and the reconnection of down hosts.
  static void StartAwsJobs(TimerQueue& aws, TimerQueue* timer, s3::S3Store* store, s3::AwsS3ClientPool* pool,
                           AwsJobTimes times);
  static std::atomic<uint32_t> reconnect_aws_runs;
  static std::atomic<uint32_t> drop_idle_aws_runs;
  // The peer osd state requests (peer_state_requests.cc): one run over the
  // environment PeerStateRequests holds, then the next run 30 s after this
  // one ended, also when it threw (logged here, going no further).
  static void requestMirrorOsdStates();
  static void RequestECOsdStates();

  // Pushes one local osd's new consistency state to the master mgr at once
  // (a SetOsdConsistencyStatesMsg marked as a publication), on the thread
  // that changed it; the outcome is only logged, nothing is retried.
  static void publishOsdState(MgrRequester& mgr, uint16_t osd, OsdConsistencyState state);
  // A mirror resync job that gave up on its peer forces the peer's state at
  // the mgr (the same message, marked as forced); the outcome is only logged.
  static void informMgr(MgrRequester& mgr, uint16_t osd, OsdConsistencyState state);

  // Master switches (master_switch_checks.cc). The osds of `osds` that the
  // master mgr confirms as real masters after a switch (GetRealMirrorGroups
  // with the manually switched ones listed); empty when it cannot ask.
  static std::list<uint16_t> CheckIsRealMaster(MgrRequester* mgr, SwitchOssMasterJob* job,
                                               std::list<uint16_t>& osds, bool ec);
  // Clears the switch flag (EC when `ec`, else mirror) of each listed osd
  // the mgr confirms or whose block was requested more than 30 s ago;
  // `clear` writes one flag. Nothing is asked for an empty list.
  static constexpr int64_t kSwitchBlockLimitMs = 30000;
  static void CheckAndClearSwitchInProgress(MgrRequester* mgr, SwitchOssMasterJob* job,
                                            const std::function<void(uint16_t osd, bool ec)>& clear,
                                            std::list<uint16_t>& osds, bool ec);

 protected:
  void Run() override;

 private:
  void syncLoop();
  void checkpoint(int64_t pass_start_ms);

  CoreSyncTasks* tasks_;
  CoreSyncSettings settings_;
  Clock* clock_;
};
