#include "cluster/sync/core_sync.h"

#include <time.h>

#include <chrono>
#include <exception>
#include <mutex>

#include "cluster/sync/dynamic_config_host.h"
#include "cluster/sync/map_downloads.h"
#include "common/logger.h"
#include "common/timer_queue.h"
#include "net/server/node_conn_pool.h"
#include "nic/nic_detector_v2.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

CoreSync::CoreSync(CoreSyncTasks* tasks, CoreSyncSettings settings, Clock& clock)
    : Thread("coresync"), tasks_(tasks), settings_(std::move(settings)), clock_(&clock) {
  ZLOG_INFO(LogTopic::States, "default timeout_osd_pending={}", settings_.timeout_osd_pending);
}

SyncFlags CoreSync::TakeFlags() {
  SyncFlags f;
  f.osd_states = refresh_osd_states_.exchange(0) != 0;
  f.capacities = publish_capacities_.exchange(0) != 0;
  f.pools = refresh_pools_.exchange(0) != 0;
  f.s3_info = refresh_s3_info_.exchange(0) != 0;
  f.mgr_nics = refresh_mgr_nics_.exchange(false);
  f.mds_nodes = refresh_mds_nodes_.exchange(false);
  f.oss_nodes = refresh_oss_nodes_.exchange(false);
  return f;
}

void CoreSync::checkpoint(int64_t pass_start_ms) {
  int64_t elapsed = clock_->NowMs() - pass_start_ms;
  if (elapsed >= 1000) ZLOG_INFO(LogTopic::General, "elapsed_ms={}", elapsed);
}

void CoreSync::RunPass(SyncSchedule& schedule, int64_t pass_start_ms) {
  schedule.SetPublishIntervalMs(
      SyncSchedule::PublishIntervalMs(settings_.interval_update_osd_states(), settings_.osd_down_timeout_sec()));
  SyncFlags flags = TakeFlags();
  auto run = [&](SyncTask task) {
    if (!schedule.Due(task, flags, clock_->NowMs())) return;
    bool had_work = tasks_->RunTask(task);
    schedule.Ran(task, clock_->NowMs(), had_work);
  };
  run(SyncTask::MgrNics);
  run(SyncTask::MdsNodes);
  run(SyncTask::OssNodes);
  run(SyncTask::S3Configs);
  checkpoint(pass_start_ms);
  for (SyncTask t :
       {SyncTask::S3BucketState, SyncTask::CacheSweep, SyncTask::DropIdleConns, SyncTask::MapDownloads,
        SyncTask::Pools, SyncTask::PublishCapacities, SyncTask::ExceedSpaceProjQuota}) {
    run(t);
    checkpoint(pass_start_ms);
  }
}

void CoreSync::Run() {
  RegSignalHandler();
  try {
    syncLoop();
    ZLOG_DBG(LogTopic::General, "Module stopped");
  } catch (std::exception& e) {
    HandleRunException(e);
  }
}

void CoreSync::syncLoop() {
  int64_t wait_ms = settings_.loop_sleep_ms();
  int64_t pass_stamp = clock_->NowMs();
  SyncSchedule schedule(pass_stamp);
  for (size_t i = 0; i < settings_.interval_ms.size(); ++i)
    schedule.SetIntervalMs(static_cast<SyncTask>(i), settings_.interval_ms[i]);
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mutex_);
      if (terminating_) return;
      // One timed wait: any wake-up ends it (a stop request among them).
      clock_->WaitUntil(cond_, lk, clock_->Now() + std::chrono::milliseconds(wait_ms));
      if (terminating_) return;
    }
    int64_t since = clock_->NowMs() - pass_stamp;
    ZLOG_DBG(LogTopic::General, "Running every: {} ms", since);
    if (since >= wait_ms + 1000)
      ZLOG_DBG(LogTopic::General, "Expect time is {} ms. elapsed_ms={}", wait_ms, since);
    wait_ms = settings_.loop_sleep_ms();
    pass_stamp = clock_->NowMs();
    RunPass(schedule, pass_stamp);
  }
}

bool CoreSync::RegisterNode() {
  SyncContext* c = Context();
  return c != nullptr && c->mgr != nullptr && c->registration.RegisterNode(*c->mgr);
}
bool CoreSync::registerOsdMappings() {
  SyncContext* c = Context();
  return c != nullptr && c->mgr != nullptr && c->registration.RegisterOsdMappings(*c->mgr, c->view);
}
bool CoreSync::registerZoneMappings() {
  SyncContext* c = Context();
  return c != nullptr && c->mgr != nullptr && c->registration.RegisterZoneMappings(*c->mgr, c->view);
}

bool CoreSync::RegisterAll() { return RegisterNode() && registerOsdMappings() && registerZoneMappings(); }

// The standby and EC groups are downloaded by this loop and by the osd-state
// exchange, each when a refresh notice raised its flag. Fetch and apply of
// one map run as one step: two downloads that overlapped could otherwise
// apply the older answer last, and the notice's change would stay unseen
// until a later download.
#define ZARN_SYNC_DOWNLOAD(Name, Fn)                     \
  bool CoreSync::Name() {                                \
    SyncContext* c = Context();                          \
    if (c == nullptr || c->mgr == nullptr) return false; \
    static std::mutex one_at_a_time;                     \
    std::lock_guard<std::mutex> lk(one_at_a_time);       \
    return MapDownloads::Fn(*c->mgr, c->view);           \
  }
ZARN_SYNC_DOWNLOAD(downloadAndSyncOsdMappings, OsdMappings)
ZARN_SYNC_DOWNLOAD(downloadAndSyncMirrorGroups, MirrorGroups)
ZARN_SYNC_DOWNLOAD(downloadAndSyncStandbyGroups, StandbyGroups)
ZARN_SYNC_DOWNLOAD(DownloadAndSyncECGroups, ECGroups)
ZARN_SYNC_DOWNLOAD(downloadAndSyncPool, Pools)
#undef ZARN_SYNC_DOWNLOAD

bool CoreSync::downloadAndSyncNodes() {
  SyncContext* c = Context();
  return c != nullptr && c->mgr != nullptr && MapDownloads::Nodes(*c->mgr, c->oss_nodes, c->mds_nodes);
}
bool CoreSync::RunMapDownloadSteps(const std::vector<MapDownloadStep>& steps) {
  bool all = true;
  for (const MapDownloadStep& step : steps) {
    if (step.run()) continue;
    ZLOG_WARN(LogTopic::General, "Map download failed step={}", step.name);
    all = false;
  }
  return all;
}

bool CoreSync::downloadAndSyncMaps() {
  // A failed step does not keep the later maps from their refresh.
  return RunMapDownloadSteps({{"downloadAndSyncNodes", &CoreSync::downloadAndSyncNodes},
                              {"downloadAndSyncOsdMappings", &CoreSync::downloadAndSyncOsdMappings},
                              {"downloadAndSyncMirrorGroups", &CoreSync::downloadAndSyncMirrorGroups},
                              {"downloadAndSyncStandbyGroups", &CoreSync::downloadAndSyncStandbyGroups},
                              {"DownloadAndSyncECGroups", &CoreSync::DownloadAndSyncECGroups}});
}

bool CoreSync::DownloadStartupMaps() {
  return downloadAndSyncNodes() && downloadAndSyncOsdMappings() && downloadAndSyncPool() &&
         downloadAndSyncMirrorGroups() && downloadAndSyncStandbyGroups() && DownloadAndSyncECGroups();
}

bool CoreSync::DownloadAndSyncOssNodes() {
  SyncContext* c = Context();
  return c != nullptr && c->mgr != nullptr && MapDownloads::OssNodes(*c->mgr, c->oss_nodes, c->nic_self_record);
}
bool CoreSync::DownloadAndSyncMdsNodes() {
  SyncContext* c = Context();
  return c != nullptr && c->mgr != nullptr && MapDownloads::MdsNodes(*c->mgr, c->mds_nodes);
}

std::atomic<uint32_t> CoreSync::expiry_runs{0};

uint32_t CoreSync::dropIdleConns() {
  SyncContext* c = Context();
  if (c == nullptr) return 0;
  uint32_t total = 0;
  for (NodeStoreServers* store : {c->mgr_nodes, c->mds_nodes, c->oss_nodes}) {
    if (store == nullptr) continue;
    // The local node's pools are in-process connections, never idle
    // network ones.
    std::shared_ptr<Node> local = store->local_node();
    for (const std::shared_ptr<Node>& node : store->RefAllNodes()) {
      if (!node || node == local) continue;
      if (node->conn_pool) total += node->conn_pool->DisconnAndResetIdleStreams();
      if (node->sync_pool) total += node->sync_pool->DisconnAndResetIdleStreams();
    }
  }
  if (total != 0) ZLOG_DBG(LogTopic::General, "Dropped idle connections. dropped_conns_total={}", total);
  return total;
}

void CoreSync::StartLowPriorityStreamExpiry(TimerQueue& queue, std::function<bool()> multi_channel,
                                            ExpiryJobTimes times) {
  TimerQueue* q = &queue;
  queue.Enqueue(std::chrono::milliseconds(times.first_ms), [q, multi_channel = std::move(multi_channel), times] {
    ExpireLowPriorityStreams(q, multi_channel, times);
  });
}

void CoreSync::ExpireLowPriorityStreams(TimerQueue* queue, std::function<bool()> multi_channel,
                                        ExpiryJobTimes times) {
  expiry_runs.fetch_add(1);
  ZLOG_DBG(LogTopic::States, "Low-priority stream expiry run={}", expiry_runs.load());
  if (!multi_channel || !multi_channel()) return;
  try {
    SyncContext* c = Context();
    uint32_t n = 0;
    if (c != nullptr)
      for (NodeStoreServers* store : {c->mgr_nodes, c->mds_nodes, c->oss_nodes})
        n += NicDetectorV2::ExpireLowPriorityStreamsByRole(store);
    if (n != 0) ZLOG_DBG(LogTopic::States, "Dropped idle connections nr={}", n);
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::States, "Low-priority stream expiry failed. exception={}", e.what());
  }
  if (queue == nullptr || queue->IsTerminating()) return;
  try {
    queue->Enqueue(std::chrono::milliseconds(times.next_ms),
                   [queue, multi_channel = std::move(multi_channel), times]() mutable {
                     ExpireLowPriorityStreams(queue, std::move(multi_channel), times);
                   });
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::States, "Failed to schedule the next stream expiry. exception={}", e.what());
  }
}

void CoreSync::DownloadAndApplyDynamicConfig(DynamicConfigHost* app) {
  if (app == nullptr) return;
  struct Requeue {
    DynamicConfigHost* app;
    ~Requeue() {
      try {
        TimerQueue* q = app->GetConfigQueue();
        if (q == nullptr || q->IsTerminating()) return;
        DynamicConfigHost* a = app;
        q->Enqueue(std::chrono::milliseconds(kDynamicConfigPeriodMs), [a] { DownloadAndApplyDynamicConfig(a); });
      } catch (const std::exception& e) {
        ZLOG_ERR(LogTopic::General, "Failed to schedule the next config sync. exception={}", e.what());
      }
    }
  } requeue{app};
  try {
    app->DownloadAndApplyDynamicConfig();
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::General, "Config sync failed. exception={}", e.what());
  }
}

void CoreSync::DecreaseStandbyTick(TimerQueue* queue, std::function<void()> tick) {
  ZLOG_DBG(LogTopic::General, "Call decrease standby tick");
  try {
    if (tick) tick();
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::General, "Standby tick failed. exception={}", e.what());
  }
  if (queue == nullptr || queue->IsTerminating()) return;
  try {
    queue->Enqueue(std::chrono::milliseconds(kStandbyTickMs),
                   [queue, tick = std::move(tick)]() mutable { DecreaseStandbyTick(queue, std::move(tick)); });
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::General, "Failed to schedule the next standby tick. exception={}", e.what());
  }
}
