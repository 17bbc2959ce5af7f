// The one mirror resync manager of the process, owned by the App (built in
// initModules): one MirrorResyncJob per local master osd, created on its
// first start and kept until the manager goes, and the two QoS limiters that
// all its file slaves share. Any thread may call anything; `jobs_mutex_` is
// held only for a lookup or an insert.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/zarn_err.h"
#include "net/message/resync_msgs.h"
#include "resync/mirror/mirror_resync_env.h"
#include "resync/mirror/mirror_resync_limiters.h"

class MirrorResyncJob;

class MirrorResyncer {
 public:
  // `env` outlives the resyncer. The limiters take their rates from it.
  explicit MirrorResyncer(const MirrorResyncEnv* env, Clock* clock = &Clock::Steady());
  // With limiters of the caller's.
  MirrorResyncer(const MirrorResyncEnv* env, std::unique_ptr<MirrorResyncLimiters> limiters);
  // Aborts and joins a running job, then deletes every job.
  ~MirrorResyncer();
  MirrorResyncer(const MirrorResyncer&) = delete;
  MirrorResyncer& operator=(const MirrorResyncer&) = delete;

  // Starts a run for a local master osd: OK, or InUse while one goes on.
  // Called by the osd store's periodic check while it holds the osd's lock.
  [[nodiscard]] ZarnErr startResync(uint16_t osd);
  // For a mirrored operation that failed with `err` on `osd`: an IoError or
  // ReadonlyFilesystem aborts the osd's job (true); else false.
  bool CheckAndAbortResync(uint16_t osd, ZarnErr err);
  // Aborts the osd's job when there is one; false without one.
  bool AbortJob(uint16_t osd);
  // Aborts the osd's job only while it runs; false otherwise.
  bool AbortRunningJob(uint16_t osd);
  // The osd's figures; false (all zero) for an osd without a job.
  bool GetJobStats(uint16_t osd, OssResyncJobStats* out);
  // The job of the osd or null; jobs live as long as the resyncer.
  MirrorResyncJob* FindJob(uint16_t osd);
  // The lengths of the osd's job's file and directory queues, read under the
  // jobs' mutex so the job cannot go meanwhile; false without a job.
  bool QueueLengths(uint16_t osd, uint32_t* files, uint32_t* dirs);

  // The rates again, after a configuration download.
  void ApplyQosRates();
  MirrorResyncLimiters& limiters() { return *limiters_; }

 private:
  const MirrorResyncEnv* const env_;
  std::unique_ptr<MirrorResyncLimiters> limiters_;
  std::mutex jobs_mutex_;
  std::map<uint16_t, std::unique_ptr<MirrorResyncJob>> jobs_;
};
