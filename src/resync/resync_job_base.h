// The run frame that mirror and EC resync jobs share: the run's thread
// (restarted for every run), its status and times, the three work queues, the
// tree-walk, file and directory slaves, and the walk of the top two levels of
// the tree that feeds them. A job subclass makes its file and directory
// slaves, reports its slaves' file counts, names its log lines and decides
// what each outcome tells its peer. Only the job's own thread starts, stops
// and resizes the slaves; `slaves_mutex_` guards the three slave vectors
// against the aborts and the statistics, which any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread.h"
#include "resync/for_sync_item.h"
#include "resync/many_write_many_read_queue.h"
#include "resync/mirror_resync_slave.h"
#include "resync/mirror_resyncer_gather_slave.h"
#include "resync/mirror_resyncer_gather_slave_work_queue.h"
#include "resync/resync_job_state.h"

class ResyncJobBase : public Thread {
 public:
  ~ResyncJobBase() override;

  ResyncJobState status();
  void SetStatus(ResyncJobState s);

  // Starts a run on a new thread: the previous run's thread is detached
  // and the job thread's terminate request cleared first, so the queues
  // keep their bounds in the runs after an abort. Throws as Thread::Start.
  void StartRun();
  // Joins the last run's thread when one was started (the manager's
  // destructor: a run that just ended may still be leaving its thread).
  void JoinRun();

  ManyWriteManyReadQueue<ForSyncDir>& dir_queue() { return dir_queue_; }
  ManyWriteManyReadQueue<ForSyncFile>& file_queue() { return file_queue_; }

  // The thread counts of a run: 1 to 255 (a slave index is one byte).
  static unsigned GatherSlaveCount(unsigned nr_threads_treewalk);
  static unsigned SyncSlaveCount(unsigned nr_threads_resync);

 protected:
  // `peer` is 0 for a mirror job: its items and slaves carry no peer.
  ResyncJobBase(std::string thread_name, uint16_t local_osd, uint16_t peer);

  // The figures of every slave, read under `slaves_mutex_`.
  struct SlaveCounts {
    uint64_t discovered_files = 0, queued_files = 0, discovered_dirs = 0, queued_dirs = 0;
    uint64_t synced_files = 0, failed_files = 0, synced_dirs = 0, failed_dirs = 0;
  };
  SlaveCounts CountSlaves();
  // The fields every job's statistics record shares: the run's status and
  // times, and the walk's and the slaves' counts.
  template <class Stats>
  void FillStats(Stats& out) {
    out.status = status();
    out.start_time = start_time_;
    out.end_time = end_time_;
    out.resync_start_ts = resync_start_ts_;
    out.is_fullresync = is_fullresync_;
    const SlaveCounts c = CountSlaves();
    using Count = decltype(out.discovered_files);
    out.discovered_files = static_cast<Count>(c.discovered_files);
    out.queued_files = static_cast<Count>(c.queued_files);
    out.discovered_dirs = static_cast<Count>(discovered_dirs_ + c.discovered_dirs);
    out.queued_dirs = static_cast<Count>(queued_dirs_ + c.queued_dirs);
    out.synced_files = static_cast<Count>(c.synced_files);
    out.failed_files = static_cast<Count>(c.failed_files);
    out.synced_dirs = static_cast<Count>(c.synced_dirs);
    out.failed_dirs = static_cast<Count>(c.failed_dirs);
  }

  // Sets the abort flag and clears every slave's `exit_when_idle`; with
  // `at_once` the job thread and every slave are told to terminate too.
  void RequestAbort(bool at_once);

  // `t` as ctime_r writes it (with its newline), for the mode's log line.
  static std::string CtimeText(int64_t t);

  // Clears the queues and the flags of a new run and sets it RUNNING.
  void BeginRun();
  // The slaves' part of a run over the tree at `root`: starts the slaves,
  // walks the top two levels, lets the slaves drain their queues (or stop
  // at once after an abort) and joins them. False, with the status FAILED
  // and every slave stopped, when a slave did not start or the walk failed.
  bool SyncTree(const std::string& root, unsigned gather_slaves, unsigned sync_slaves);
  // Waits until every slave has stopped; whether a file or directory failed.
  bool WaitSlavesStopped();
  // Every slave told to stop at once, then waited for (a run's fault).
  void StopSlavesAfterFault();

  // The subclass's slaves and counters.
  virtual MirrorResyncSlave* MakeFileSlave(uint8_t index) = 0;
  // Null when there is no directory slave to be had.
  virtual MirrorResyncSlave* MakeDirSlave(uint8_t index) = 0;
  virtual void CountFileSlave(const MirrorResyncSlave& slave, uint64_t* synced, uint64_t* failed) const = 0;
  // The subclass's log lines of the frame's steps.
  virtual void LogSlavesJoined(bool gather_slaves) const = 0;
  virtual void LogTopStatFailed(const std::string& path, int err) const = 0;
  virtual void LogOpenFailed(const std::string& rel_path, int err) const = 0;
  virtual void LogReadFailed(const std::string& root, const std::string& rel_path, int err) const = 0;
  // An entry that cannot be stat'ed: true when the walk goes on without it.
  virtual bool EntryStatFailed(const std::string& full, const std::string& rel_path, int err) const = 0;

  const uint16_t local_osd_;
  const uint16_t peer_;

  std::mutex status_mutex_;
  ResyncJobState status_ = RESYNC_JOB_IDLE;
  std::atomic<int64_t> start_time_{0};
  std::atomic<int64_t> end_time_{0};
  std::atomic<int64_t> resync_start_ts_{0};
  std::atomic<bool> is_fullresync_{false};
  std::atomic<bool> abort_requested_{false};
  std::atomic<uint64_t> discovered_dirs_{0};
  std::atomic<uint64_t> queued_dirs_{0};

 private:
  bool StartGatherSlaves(unsigned n, const std::string& root);
  bool StartSyncSlaves(unsigned n);
  void JoinGatherSlaves();
  void JoinSyncSlaves();
  bool CheckTopLevelDir(const std::string& root);
  bool WalkDirs(const std::string& root, const std::string& rel_path, int depth);
  void QueueDir(const std::string& rel_path);
  // Terminate requests of the slaves: `exit_when_idle` set to `idle` first
  // unless `keep_idle_flag`.
  void StopGatherSlaves(bool keep_idle_flag, bool idle);
  void StopSyncSlaves(bool keep_idle_flag, bool idle);
  void WakeQueues();

  // The last run's thread is neither joined nor detached yet.
  bool thread_pending_ = false;

  ManyWriteManyReadQueue<ForSyncDir> dir_queue_;
  ManyWriteManyReadQueue<ForSyncFile> file_queue_;
  MirrorResyncerGatherSlaveWorkQueue gather_work_queue_;

  std::mutex slaves_mutex_;
  std::vector<std::unique_ptr<MirrorResyncerGatherSlave>> gather_slaves_;
  std::vector<std::unique_ptr<MirrorResyncSlave>> file_sync_slaves_;
  std::vector<std::unique_ptr<MirrorResyncSlave>> dir_sync_slaves_;
};
