#include "resync/ec/ec_resyncer.h"

#include "common/logger.h"
#include "resync/ec/ec_resync_job.h"

ECResyncer::ECResyncer(const ECResyncEnv* env, Clock* clock)
    : env_(env), limiters_(std::make_unique<MirrorResyncLimiters>(clock)) {
  ApplyQosRates();
}

ECResyncer::~ECResyncer() {
  std::map<uint32_t, std::unique_ptr<ECResyncJob>> jobs;
  {
    std::lock_guard lk(jobs_mutex_);
    jobs.swap(jobs_);
  }
  for (auto& [key, job] : jobs) {
    if (job->status() == RESYNC_JOB_RUNNING) job->Abort();
    // Also a run that has just ended: its thread may still be on its way out.
    job->JoinRun();
  }
}

void ECResyncer::ApplyQosRates() { limiters_->SetRates(env_->settings ? env_->settings() : ECResyncSettings{}); }

ECResyncJob* ECResyncer::FindJob(uint16_t master, uint16_t peer) {
  std::lock_guard lk(jobs_mutex_);
  auto it = jobs_.find(Key(master, peer));
  return it == jobs_.end() ? nullptr : it->second.get();
}

ZarnErr ECResyncer::StartResync(uint16_t master, uint16_t peer) {
  ECResyncJob* job = nullptr;
  {
    std::lock_guard lk(jobs_mutex_);
    auto& slot = jobs_[Key(master, peer)];
    if (!slot) slot = std::make_unique<ECResyncJob>(master, peer, env_, limiters_.get());
    job = slot.get();
  }
  const bool was_marked = env_->mark_in_progress && env_->mark_in_progress(master, peer);
  if (was_marked) return ZarnErr_InUse;
  try {
    job->StartRun();
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::General, "Failed to start thread err={}", e.what());
    if (env_->clear_in_progress) env_->clear_in_progress(master, peer);
    return ZarnErr_InternalError;
  }
  return ZarnErr_OK;
}

bool ECResyncer::CheckAndAbortResync(uint16_t master, uint16_t peer, ZarnErr err) {
  if (!env_->in_progress || !env_->in_progress(master, peer)) return false;
  if (err != ZarnErr_IoError && err != ZarnErr_ReadonlyFilesystem) return false;
  ECResyncJob* job = FindJob(master, peer);
  if (job == nullptr) return false;
  job->Abort();
  ZLOG_WARN(LogTopic::General, "Abort resync master_osd={} peer_osd_id={} err={}", master, peer, err);
  return true;
}

void ECResyncer::CheckAndAbortResync(uint16_t osd, bool down) {
  auto abort_pair = [&](uint16_t master, uint16_t peer, const char* state) {
    if (!env_->in_progress || !env_->in_progress(master, peer)) return;
    ECResyncJob* job = FindJob(master, peer);
    if (job == nullptr) return;
    job->Abort();
    ZLOG_WARN(LogTopic::General, "Abort resync slave_osd={} state={}", peer, state);
  };
  if (env_->is_local_osd && env_->is_local_osd(osd)) {
    // A local master going down stops its own jobs; a local osd going to
    // warning changes nothing.
    if (!down || !group_peers) return;
    bool is_master = false;
    const std::vector<uint16_t> peers = group_peers(osd, &is_master);
    if (!is_master) return;
    for (uint16_t p : peers) abort_pair(osd, p, "warning");
    return;
  }
  const uint16_t master = group_master ? group_master(osd) : 0;
  if (master == 0 || !env_->is_local_osd || !env_->is_local_osd(master)) return;
  abort_pair(master, osd, down ? "down" : "warning");
}

bool ECResyncer::AbortJob(uint16_t master, uint16_t peer) {
  ECResyncJob* job = FindJob(master, peer);
  if (job == nullptr) return false;
  job->Abort();
  return true;
}

bool ECResyncer::GetJobStats(uint16_t master, uint16_t peer, OssECResyncJobStats* out) {
  *out = OssECResyncJobStats{};
  ECResyncJob* job = FindJob(master, peer);
  if (job == nullptr) return false;
  (void)job->job_stats(*out);  // the record is filled either way
  return true;
}
