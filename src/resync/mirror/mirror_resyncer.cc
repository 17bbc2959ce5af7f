#include "resync/mirror/mirror_resyncer.h"

#include <utility>

#include "common/logger.h"
#include "resync/mirror/mirror_resync_job.h"

MirrorResyncer::MirrorResyncer(const MirrorResyncEnv* env, Clock* clock)
    : MirrorResyncer(env, std::make_unique<MirrorResyncLimiters>(clock)) {}

MirrorResyncer::MirrorResyncer(const MirrorResyncEnv* env, std::unique_ptr<MirrorResyncLimiters> limiters)
    : env_(env), limiters_(std::move(limiters)) {
  ApplyQosRates();
}

MirrorResyncer::~MirrorResyncer() {
  std::map<uint16_t, std::unique_ptr<MirrorResyncJob>> jobs;
  {
    std::lock_guard lk(jobs_mutex_);
    jobs.swap(jobs_);
  }
  for (auto& [osd, job] : jobs) {
    if (job->status() == RESYNC_JOB_RUNNING) job->abort();
    // Also a run that has just ended: its thread may still be on its way out.
    job->JoinRun();
  }
}

void MirrorResyncer::ApplyQosRates() {
  limiters_->SetRates(env_->settings ? env_->settings() : MirrorResyncSettings{});
}

MirrorResyncJob* MirrorResyncer::FindJob(uint16_t osd) {
  std::lock_guard lk(jobs_mutex_);
  auto it = jobs_.find(osd);
  return it == jobs_.end() ? nullptr : it->second.get();
}

bool MirrorResyncer::QueueLengths(uint16_t osd, uint32_t* files, uint32_t* dirs) {
  std::lock_guard lk(jobs_mutex_);
  auto it = jobs_.find(osd);
  if (it == jobs_.end()) return false;
  *files = it->second->file_queue().Size();
  *dirs = it->second->dir_queue().Size();
  return true;
}

ZarnErr MirrorResyncer::startResync(uint16_t osd) {
  MirrorResyncJob* job = nullptr;
  {
    std::lock_guard lk(jobs_mutex_);
    auto& slot = jobs_[osd];
    if (!slot) slot = std::make_unique<MirrorResyncJob>(osd, env_, limiters_.get());
    job = slot.get();
  }
  if (env_->mark_in_progress && !env_->mark_in_progress(osd)) return ZarnErr_InUse;
  try {
    job->StartRun();
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::General, "Failed to start thread err={}", e.what());
    if (env_->clear_in_progress) env_->clear_in_progress(osd);
    return ZarnErr_InternalError;
  }
  return ZarnErr_OK;
}

bool MirrorResyncer::CheckAndAbortResync(uint16_t osd, ZarnErr err) {
  if (err != ZarnErr_IoError && err != ZarnErr_ReadonlyFilesystem) return false;
  MirrorResyncJob* job = FindJob(osd);
  if (job == nullptr) return false;
  job->abort();
  ZLOG_WARN(LogTopic::General, "Abort resync, probably we get EIO or ROFS. osd_id={}", osd);
  return true;
}

bool MirrorResyncer::AbortJob(uint16_t osd) {
  MirrorResyncJob* job = FindJob(osd);
  if (job == nullptr) return false;
  job->abort();
  return true;
}

bool MirrorResyncer::AbortRunningJob(uint16_t osd) {
  MirrorResyncJob* job = FindJob(osd);
  if (job == nullptr || job->status() != RESYNC_JOB_RUNNING) return false;
  job->abort();
  return true;
}

bool MirrorResyncer::GetJobStats(uint16_t osd, OssResyncJobStats* out) {
  *out = OssResyncJobStats{};
  MirrorResyncJob* job = FindJob(osd);
  if (job == nullptr) return false;
  (void)job->job_stats(*out);  // the record is filled either way
  return true;
}
