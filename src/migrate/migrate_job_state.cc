#include "migrate/migrate_job_state.h"

void MigrateJobStateManager::WriteBegin(uint64_t job, uint32_t osd, int64_t total) {
  std::lock_guard lk(mutex_);
  jobs_[{job, osd}].WriteBegin(total);
}

void MigrateJobStateManager::UpdateWritten(uint64_t job, uint32_t osd, int64_t n) {
  std::lock_guard lk(mutex_);
  jobs_[{job, osd}].UpdateWritten(n);
}

void MigrateJobStateManager::Remove(uint64_t job, uint32_t osd) {
  std::lock_guard lk(mutex_);
  jobs_.erase({job, osd});
}

std::map<uint32_t, int64_t> MigrateJobStateManager::SumRemainVolume() {
  std::lock_guard lk(mutex_);
  std::map<uint32_t, int64_t> sums;
  for (auto& [key, state] : jobs_) sums[key.second] += state.GetRemainBytes();
  return sums;
}
