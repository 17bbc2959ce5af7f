// When each periodic task of the coresync loop is due: its interval, the
// force flag that can pull it into the next pass, and the time stamp of its
// last run. Plain values and arithmetic on millisecond time stamps the caller
// reads from its clock; owned by the coresync loop, one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum class SyncTask : int {
  MgrNics = 0,  // the master mgr's heartbeat with its addresses
  MdsNodes,
  OssNodes,
  S3Configs,
  S3BucketState,
  CacheSweep,
  DropIdleConns,
  MapDownloads,  // nodes, osd map, mirror, standby and EC groups
  Pools,
  PublishCapacities,
  ExceedSpaceProjQuota,
  kCount,
};

const char* SyncTaskName(SyncTask task);

// The force flags taken at the start of a pass.
struct SyncFlags {
  bool osd_states = false;
  bool capacities = false;
  bool pools = false;
  bool s3_info = false;
  bool mgr_nics = false;
  bool mds_nodes = false;
  bool oss_nodes = false;
};

class SyncSchedule {
 public:
  static constexpr uint32_t kNodesIntervalMs = 180000;
  static constexpr uint32_t kS3ConfigsIntervalMs = 90000;
  static constexpr uint32_t kS3BucketStateIntervalMs = 2000;
  static constexpr uint32_t kSweepIdleIntervalMs = 5000;
  static constexpr uint32_t kSweepBusyIntervalMs = 2000;
  static constexpr uint32_t kDropIdleConnsIntervalMs = 1800000;
  static constexpr uint32_t kQuotaIntervalMs = 5000;

  // All time stamps start at `now_ms`.
  explicit SyncSchedule(int64_t now_ms);

  // 4 x P, with P = interval_update_osd_states s, or while that is 0,
  // osd_down_timeout_sec * 1000 / 15 (unsigned 32-bit arithmetic).
  static uint32_t PublishIntervalMs(unsigned interval_update_osd_states, unsigned osd_down_timeout_sec);
  void SetPublishIntervalMs(uint32_t ms) { publishIntervalMs_ = ms; }

  uint32_t IntervalMs(SyncTask task) const;
  // Replaces a task's interval (tests shorten them); 0 keeps the default.
  void SetIntervalMs(SyncTask task, uint32_t ms) { override_[static_cast<size_t>(task)] = ms; }
  // The flag of `flags` that forces `task`; false for a task without one.
  static bool Forced(SyncTask task, const SyncFlags& flags);
  bool Due(SyncTask task, const SyncFlags& flags, int64_t now_ms) const;
  // Stamps the task; `had_work` is the cache sweep's report.
  void Ran(SyncTask task, int64_t now_ms, bool had_work);

 private:
  std::array<int64_t, static_cast<size_t>(SyncTask::kCount)> lastRun_{};
  std::array<uint32_t, static_cast<size_t>(SyncTask::kCount)> override_{};
  uint32_t sweepIntervalMs_ = kSweepIdleIntervalMs;
  uint32_t publishIntervalMs_ = 0;
};
