// The daemon's side of the two sync threads: the periodic tasks of the
// coresync loop (CoreSyncTasks), the steps of one osd-state exchange
// (OsdStateExchangeSteps) and the osd-state thread's tasks
// (OssStateSyncTasks), over the maps, stores and master mgr lent in
// LiveSyncParts. The parts outlive the tasks; what sits above this library
// (the resync managers, the needs-resync check, the capacity report, the
// mgr's NIC states and the down report) is reached through the parts'
// functions. Each object is used by its one thread only.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>

#include "cluster/sync/core_sync.h"
#include "cluster/sync/oss_state_sync.h"

class Config;
class ECMapper;
class MgrRequester;
class MirrorMapper;
class OsdStateStore;
class OsdStore;
class ProjectQuotaSet;
class SessionStore;
class SyncedStoragePaths;
namespace s3 {
class S3Store;
}  // namespace s3

struct LiveSyncParts {
  MgrRequester* mgr = nullptr;
  OsdStore* store = nullptr;
  OsdStateStore* states = nullptr;
  MirrorMapper* mirror = nullptr;
  MirrorMapper* meta_mirror = nullptr;
  ECMapper* ec = nullptr;
  SyncedStoragePaths* paths = nullptr;
  SessionStore* sessions = nullptr;
  s3::S3Store* s3 = nullptr;
  ProjectQuotaSet* over_quota_projects = nullptr;
  uint32_t node_id = 0;
  // Its timeout_osd_pending, read at each exchange.
  const Config* config = nullptr;
  // An osd down (true) or in warning ends the EC resync jobs it is in.
  std::function<void(uint16_t osd, bool down)> abort_ec_resync;
  // Aborts the osd's running mirror resync job; false when none was.
  std::function<bool(uint16_t osd)> abort_running_mirror_resync;
  // After the mgr accepted a publication of the local osds' states.
  std::function<void()> check_needs_resync;
  std::function<void()> publish_capacities;
  std::function<bool()> update_mgr_nics;
  // Tells the master mgr that this node's osds go down (once per process).
  std::function<void()> report_down_osd;
};

class LiveCoreSyncTasks : public CoreSyncTasks {
 public:
  explicit LiveCoreSyncTasks(LiveSyncParts parts) : p_(std::move(parts)) {}
  bool RunTask(SyncTask task) override;

 private:
  LiveSyncParts p_;
};

class LiveOsdStateSteps : public OsdStateExchangeSteps {
 public:
  explicit LiveOsdStateSteps(LiveSyncParts parts) : p_(std::move(parts)) {}
  bool HasMasterMgr() override;
  bool Fetch() override;
  bool ApplyAndPublish() override;
  void MarkAllPend() override;

 private:
  LiveSyncParts p_;
  std::list<uint16_t> group_ids_, masters_, slaves_, osd_ids_;
  std::list<uint8_t> reach_, consistency_;
  // Until one publication was accepted the stores keep the local osds'
  // consistency states instead of the mgr's.
  bool published_once_ = false;
};

class LiveOssStateTasks : public OssStateSyncTasks {
 public:
  LiveOssStateTasks(LiveSyncParts parts, CoreSync* core_sync, OsdStateExchange* exchange)
      : p_(std::move(parts)), core_sync_(core_sync), exchange_(exchange) {}
  bool TakeRefreshFlag() override;
  bool AnyECSwitchInProgress() override;
  void RunExchange(int64_t* last_fetch_ms) override;
  void StopServerSendDownOsd() override;

 private:
  LiveSyncParts p_;
  CoreSync* core_sync_;
  OsdStateExchange* exchange_;
};

// The two sync threads ("coresync" and "osshb") over the live tasks, made
// but not started; each thread is declared after the tasks it runs, so it
// goes first.
struct LiveSyncThreads {
  std::unique_ptr<LiveCoreSyncTasks> core_tasks;
  std::unique_ptr<CoreSync> core_sync;
  std::unique_ptr<LiveOsdStateSteps> steps;
  std::unique_ptr<OsdStateExchange> exchange;
  std::unique_ptr<LiveOssStateTasks> oss_tasks;
  std::unique_ptr<OssStateSync> oss_state_sync;
};

// `intervals`: the coresync tasks' intervals (0 keeps a task's default);
// `on_failure`: what an exception that ends the osd-state thread runs. The
// configuration outlives the threads.
LiveSyncThreads MakeLiveSyncThreads(const LiveSyncParts& parts, const Config& c,
                                    const std::array<uint32_t, static_cast<size_t>(SyncTask::kCount)>& intervals,
                                    std::function<void(const std::exception&)> on_failure);
