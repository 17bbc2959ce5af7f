// One local master osd's mirror resync, a Thread named "resyncjob<osd>":
// each run tells the mirror a resync starts, picks full or incremental mode
// and the time from which changes count, runs the tree-walk, directory and
// file slaves while it walks the top of the tree itself, copies the
// S3-usage family, and reports the outcome to the mirror and the osd store.
// Owned by the MirrorResyncer and reused from run to run; `abort` and
// `job_stats` may be called from any thread. `slaves_mutex_` guards the three
// slave vectors against them while a run resizes the vectors.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread.h"
#include "net/message/resync_msgs.h"
#include "resync/for_sync_item.h"
#include "resync/many_write_many_read_queue.h"
#include "resync/mirror/mirror_resync_env.h"
#include "resync/mirror_resyncer_gather_slave_work_queue.h"
#include "resync/resync_job_state.h"

class MirrorResyncLimiters;
class MirrorResyncerGatherSlave;
class MirrorResyncerFileSyncSlave;
class MirrorResyncSlave;

class MirrorResyncJob : public Thread {
 public:
  MirrorResyncJob(uint16_t osd, const MirrorResyncEnv* env, MirrorResyncLimiters* limiters);
  ~MirrorResyncJob() override;

  // Stops the run: the job's own thread and every slave at once (their
  // queued input is dropped). Returns at once.
  void abort();
  // The figures of the current or last run; returns `is_fullresync`.
  bool job_stats(OssResyncJobStats& out);
  ResyncJobState status();
  void setStatus(ResyncJobState s);

  // Starts a run on a new thread: the previous run's thread is detached
  // and the job thread's terminate request cleared first, so the queues
  // keep their bounds in the runs after an abort. Throws as Thread::Start.
  void StartRun();
  // Joins the last run's thread when one was started (the manager's
  // destructor: a run that just ended may still be leaving its thread).
  void JoinRun();

  uint16_t osd_id() const { return osd_id_; }
  ManyWriteManyReadQueue<ForSyncDir>& dir_queue() { return dir_queue_; }
  ManyWriteManyReadQueue<ForSyncFile>& file_queue() { return file_queue_; }

  // The thread counts of a run: 1 to 255 (a slave index is one byte).
  static unsigned GatherSlaveCount(unsigned nr_threads_treewalk);
  static unsigned SyncSlaveCount(unsigned nr_threads_resync);

  // Mode and start time of a run from the last-ping time `t`, whether it
  // came from the override file, and the safety window in minutes.
  struct Mode {
    int64_t resync_start_ts = 0;
    bool is_fullresync = false;
  };
  static Mode ChooseMode(int64_t t, bool is_override, int64_t threshold_min);

 protected:
  void Run() override;

 private:
  // Steps after the peer's warning state is handled: the notice, the mode,
  // the slaves and the walk, the key-value copy, the outcome.
  void RunBody(uint16_t peer);
  void informMirror();
  bool startGatherSlaves(const MirrorResyncSettings& s);
  bool startSyncSlaves(const MirrorResyncSettings& s);
  void joinGatherSlaves();
  void joinSyncSlaves();
  bool checkTopLevelDir(const std::string& chunks_path);
  bool walkDirs(const std::string& chunks_path, const std::string& rel_path, int depth);
  void QueueDir(const std::string& rel_path);
  // Terminate requests of the slaves: `exit_when_idle` set to `idle` first
  // unless `keep_idle_flag`.
  void StopGatherSlaves(bool keep_idle_flag, bool idle);
  void StopSyncSlaves(bool keep_idle_flag, bool idle);
  void WaitSlavesStopped(bool* errors);
  void WakeQueues();
  MirrorResyncSettings Settings() const;

  const uint16_t osd_id_;
  const MirrorResyncEnv* const env_;
  MirrorResyncLimiters* const limiters_;

  std::mutex status_mutex_;
  ResyncJobState status_ = RESYNC_JOB_IDLE;
  std::atomic<int64_t> start_time_{0};
  std::atomic<int64_t> end_time_{0};
  std::atomic<int64_t> resync_start_ts_{0};
  std::atomic<bool> is_fullresync_{false};
  std::atomic<bool> abort_requested_{false};
  // The last run's thread is neither joined nor detached yet.
  bool thread_pending_ = false;

  ManyWriteManyReadQueue<ForSyncDir> dir_queue_;
  ManyWriteManyReadQueue<ForSyncFile> file_queue_;
  MirrorResyncerGatherSlaveWorkQueue gather_work_queue_;

  std::mutex slaves_mutex_;
  std::vector<std::unique_ptr<MirrorResyncerGatherSlave>> gather_slaves_;
  std::vector<std::unique_ptr<MirrorResyncerFileSyncSlave>> file_sync_slaves_;
  std::vector<std::unique_ptr<MirrorResyncSlave>> dir_sync_slaves_;

  std::atomic<uint64_t> discovered_dirs_{0};
  std::atomic<uint64_t> queued_dirs_{0};
  std::unique_ptr<MirrorKVResyncer> kv_resyncer_;
};
