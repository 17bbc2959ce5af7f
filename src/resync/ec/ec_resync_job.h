// The EC resync of one peer osd from one local master osd, a Thread named
// "resyncjob<master>-<peer>": each run reads the pair's last-ping time,
// tells the peer a resync starts (9101 and 9103 for a bit-12 peer, else
// 2087 with 0x1), raises the master's epoch, runs the tree-walk, directory
// and file slaves while it walks the top two levels of the "ec" tree
// itself, and reports the outcome to the peer and the osd store. Owned by
// the ECResyncer and reused from run to run. `Abort` only sets flags and
// may be called from any thread, as may `job_stats`; `slaves_mutex_` guards
// the three slave vectors against both while a run resizes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread.h"
#include "net/message/catalogue/ec_resync_msgs.h"
#include "resync/ec/ec_resync_env.h"
#include "resync/for_sync_item.h"
#include "resync/many_write_many_read_queue.h"
#include "resync/mirror_resyncer_gather_slave_work_queue.h"
#include "resync/resync_job_state.h"

class MirrorResyncLimiters;
class MirrorResyncerGatherSlave;
class MirrorResyncSlave;
class ECResyncerFileSyncSlave;

class ECResyncJob : public Thread {
 public:
  ECResyncJob(uint16_t local_osd, uint16_t peer_osd, const ECResyncEnv* env, MirrorResyncLimiters* limiters);
  ~ECResyncJob() override;

  // Sets the abort flag and clears every slave's `exit_when_idle`; the job
  // sees the flag between directory entries and stops its slaves at once
  // at the end of its walk. Returns at once.
  void Abort();
  bool job_stats(OssECResyncJobStats& out);
  ResyncJobState status();
  void SetStatus(ResyncJobState s);

  // Starts a run on a new thread (the previous run's thread is detached).
  // Throws as Thread::Start.
  void StartRun();
  void JoinRun();

  uint16_t local_osd() const { return local_osd_; }
  uint16_t peer_osd() const { return peer_osd_; }

  // Mode and start time of a run from the last-ping time `t`: the window
  // applies when it is set or `t` came from the override file; full only
  // for a start time of 0.
  struct Mode {
    int64_t resync_start_ts = 0;
    bool is_fullresync = false;
  };
  static Mode ChooseMode(int64_t t, bool is_override, int64_t threshold_min);
  // The stored parameters of an interrupted run widen this one: full stays
  // full, else the earlier start time wins.
  static Mode Widen(Mode mode, const ECPeerParams& stored);

 protected:
  void Run() override;

 private:
  void RunBody();
  void InformECPeer();
  bool SendResyncStartedMsg(const std::shared_ptr<Node>& node);
  bool SendResyncStartedMsgWithCheck(const std::shared_ptr<Node>& node, ECPeerParams* params);
  bool SendResyncParams(bool is_fullresync, int64_t resync_start_ts);
  bool HasBit12(const std::shared_ptr<Node>& node) const;
  bool StartGatherSlaves(const ECResyncSettings& s);
  bool StartSyncSlaves(const ECResyncSettings& s);
  void JoinGatherSlaves();
  void JoinSyncSlaves();
  bool CheckTopLevelDir(const std::string& ec_path);
  bool WalkDirs(const std::string& ec_path, const std::string& rel_path, int depth);
  void QueueDir(const std::string& rel_path);
  void StopGatherSlaves(bool keep_idle_flag, bool idle);
  void StopSyncSlaves(bool keep_idle_flag, bool idle);
  void WaitSlavesStopped(bool* errors);
  void WakeQueues();
  ECResyncSettings Settings() const;

  const uint16_t local_osd_;
  const uint16_t peer_osd_;
  const ECResyncEnv* const env_;
  MirrorResyncLimiters* const limiters_;

  std::mutex status_mutex_;
  ResyncJobState status_ = RESYNC_JOB_IDLE;
  std::atomic<int64_t> start_time_{0};
  std::atomic<int64_t> end_time_{0};
  std::atomic<int64_t> resync_start_ts_{0};
  std::atomic<bool> is_fullresync_{false};
  std::atomic<bool> abort_requested_{false};
  bool thread_pending_ = false;

  ManyWriteManyReadQueue<ForSyncDir> dir_queue_;
  ManyWriteManyReadQueue<ForSyncFile> file_queue_;
  MirrorResyncerGatherSlaveWorkQueue gather_work_queue_;

  std::mutex slaves_mutex_;
  std::vector<std::unique_ptr<MirrorResyncerGatherSlave>> gather_slaves_;
  std::vector<std::unique_ptr<ECResyncerFileSyncSlave>> file_sync_slaves_;
  std::vector<std::unique_ptr<MirrorResyncSlave>> dir_sync_slaves_;

  std::atomic<uint64_t> discovered_dirs_{0};
  std::atomic<uint64_t> queued_dirs_{0};
};
