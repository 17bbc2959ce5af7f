#include "cluster/sync/sync_schedule.h"

const char* SyncTaskName(SyncTask task) {
  switch (task) {
    case SyncTask::MgrNics: return "UpdateMgrMasterNicsStates";
    case SyncTask::MdsNodes: return "DownloadAndSyncMdsNodes";
    case SyncTask::OssNodes: return "DownloadAndSyncOssNodes";
    case SyncTask::S3Configs: return "UpdateS3Configs";
    case SyncTask::S3BucketState: return "ReportS3BucketState";
    case SyncTask::CacheSweep: return "cacheSweepAsync";
    case SyncTask::DropIdleConns: return "dropIdleConns";
    case SyncTask::MapDownloads: return "mapDownloads";
    case SyncTask::Pools: return "downloadAndSyncPool";
    case SyncTask::PublishCapacities: return "publishOsdCapacities";
    case SyncTask::ExceedSpaceProjQuota: return "UpdateExceedSpaceProjQuotaLists";
    case SyncTask::kCount: break;
  }
  return "unknown";
}

SyncSchedule::SyncSchedule(int64_t now_ms) {
  lastRun_.fill(now_ms);
  publishIntervalMs_ = PublishIntervalMs(0, 30);
}

uint32_t SyncSchedule::PublishIntervalMs(unsigned interval_update_osd_states, unsigned osd_down_timeout_sec) {
  uint32_t p =
      interval_update_osd_states != 0 ? interval_update_osd_states * 1000u : osd_down_timeout_sec * 1000u / 15u;
  return 4u * p;
}

uint32_t SyncSchedule::IntervalMs(SyncTask task) const {
  if (task != SyncTask::kCount && override_[static_cast<size_t>(task)] != 0)
    return override_[static_cast<size_t>(task)];
  switch (task) {
    case SyncTask::MgrNics:
    case SyncTask::MdsNodes:
    case SyncTask::OssNodes:
    case SyncTask::MapDownloads:
    case SyncTask::Pools: return kNodesIntervalMs;
    case SyncTask::S3Configs: return kS3ConfigsIntervalMs;
    case SyncTask::S3BucketState: return kS3BucketStateIntervalMs;
    case SyncTask::CacheSweep: return sweepIntervalMs_;
    case SyncTask::DropIdleConns: return kDropIdleConnsIntervalMs;
    case SyncTask::PublishCapacities: return publishIntervalMs_;
    case SyncTask::ExceedSpaceProjQuota: return kQuotaIntervalMs;
    case SyncTask::kCount: break;
  }
  return UINT32_MAX;
}

bool SyncSchedule::Forced(SyncTask task, const SyncFlags& flags) {
  switch (task) {
    case SyncTask::MgrNics: return flags.mgr_nics;
    case SyncTask::MdsNodes: return flags.mds_nodes;
    case SyncTask::OssNodes: return flags.oss_nodes;
    case SyncTask::S3Configs: return flags.s3_info;
    case SyncTask::MapDownloads: return flags.osd_states;
    case SyncTask::Pools: return flags.pools;
    case SyncTask::PublishCapacities: return flags.capacities;
    default: return false;
  }
}

bool SyncSchedule::Due(SyncTask task, const SyncFlags& flags, int64_t now_ms) const {
  if (Forced(task, flags)) return true;
  int64_t elapsed = now_ms - lastRun_[static_cast<size_t>(task)];
  return elapsed >= static_cast<int64_t>(IntervalMs(task));
}

void SyncSchedule::Ran(SyncTask task, int64_t now_ms, bool had_work) {
  lastRun_[static_cast<size_t>(task)] = now_ms;
  if (task == SyncTask::CacheSweep) sweepIntervalMs_ = had_work ? kSweepBusyIntervalMs : kSweepIdleIntervalMs;
}
