// One local master osd's mirror resync, a Thread named "resyncjob<osd>":
// each run tells the mirror a resync starts, picks full or incremental mode
// and the time from which changes count, runs the tree-walk, directory and
// file slaves while it walks the top of the tree itself, copies the
// S3-usage family, and reports the outcome to the mirror and the osd store.
// Owned by the MirrorResyncer and reused from run to run; the run frame
// (slaves, walk, status) is ResyncJobBase's. `abort` and `job_stats` may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/message/resync_msgs.h"
#include "resync/mirror/mirror_resync_env.h"
#include "resync/resync_job_base.h"

class MirrorResyncLimiters;

class MirrorResyncJob : public ResyncJobBase {
 public:
  MirrorResyncJob(uint16_t osd, const MirrorResyncEnv* env, MirrorResyncLimiters* limiters);
  ~MirrorResyncJob() override;

  // Stops the run: the job's own thread and every slave at once (their
  // queued input is dropped). Returns at once.
  void abort();
  // The figures of the current or last run; returns `is_fullresync`.
  bool job_stats(OssResyncJobStats& out);
  void setStatus(ResyncJobState s) { SetStatus(s); }

  uint16_t osd_id() const { return local_osd_; }

  // Mode and start time of a run from the last-ping time `t`, whether it
  // came from the override file, and the safety window in minutes.
  struct Mode {
    int64_t resync_start_ts = 0;
    bool is_fullresync = false;
  };
  static Mode ChooseMode(int64_t t, bool is_override, int64_t threshold_min);

 protected:
  void Run() override;
  MirrorResyncSlave* MakeFileSlave(uint8_t index) override;
  MirrorResyncSlave* MakeDirSlave(uint8_t index) override;
  void CountFileSlave(const MirrorResyncSlave& slave, uint64_t* synced, uint64_t* failed) const override;
  void LogSlavesJoined(bool gather_slaves) const override;
  void LogTopStatFailed(const std::string& path, int err) const override;
  void LogOpenFailed(const std::string& rel_path, int err) const override;
  void LogReadFailed(const std::string& root, const std::string& rel_path, int err) const override;
  bool EntryStatFailed(const std::string& full, const std::string& rel_path, int err) const override;

 private:
  // Steps after the peer's warning state is handled: the notice, the mode,
  // the slaves and the walk, the key-value copy, the outcome.
  void RunBody(uint16_t peer);
  void informMirror();
  MirrorResyncSettings Settings() const;

  const MirrorResyncEnv* const env_;
  MirrorResyncLimiters* const limiters_;
  std::unique_ptr<MirrorKVResyncer> kv_resyncer_;
};
