// The EC resync of one peer osd from one local master osd, a Thread named
// "resyncjob<master>-<peer>": each run reads the pair's last-ping time,
// tells the peer a resync starts (9101 and 9103 for a bit-12 peer, else
// 2087 with 0x1), raises the master's epoch, runs the tree-walk, directory
// and file slaves while it walks the top two levels of the "ec" tree
// itself, and reports the outcome to the peer and the osd store. Owned by
// the ECResyncer and reused from run to run; the run frame (slaves, walk,
// status) is ResyncJobBase's. `Abort` only sets flags and may be called
// from any thread, as may `job_stats`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/message/catalogue/ec_resync_msgs.h"
#include "resync/ec/ec_resync_env.h"
#include "resync/resync_job_base.h"

class MirrorResyncLimiters;
class Node;

class ECResyncJob : public ResyncJobBase {
 public:
  ECResyncJob(uint16_t local_osd, uint16_t peer_osd, const ECResyncEnv* env, MirrorResyncLimiters* limiters);
  ~ECResyncJob() override;

  // Sets the abort flag and clears every slave's `exit_when_idle`; the job
  // sees the flag between directory entries and stops its slaves at once
  // at the end of its walk. Returns at once.
  void Abort();
  bool job_stats(OssECResyncJobStats& out);

  uint16_t local_osd() const { return local_osd_; }
  uint16_t peer_osd() const { return peer_; }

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
  MirrorResyncSlave* MakeFileSlave(uint8_t index) override;
  MirrorResyncSlave* MakeDirSlave(uint8_t index) override;
  void CountFileSlave(const MirrorResyncSlave& slave, uint64_t* synced, uint64_t* failed) const override;
  void LogSlavesJoined(bool gather_slaves) const override;
  void LogTopStatFailed(const std::string& path, int err) const override;
  void LogOpenFailed(const std::string& rel_path, int err) const override;
  void LogReadFailed(const std::string& root, const std::string& rel_path, int err) const override;
  bool EntryStatFailed(const std::string& full, const std::string& rel_path, int err) const override;

 private:
  void RunBody();
  void InformECPeer();
  bool SendResyncStartedMsg(const std::shared_ptr<Node>& node);
  bool SendResyncStartedMsgWithCheck(const std::shared_ptr<Node>& node, ECPeerParams* params);
  // The start notice's answer: false, with the status set, unless taken.
  bool TakeStartAnswer(const PeerCall& c);
  bool SendResyncParams(bool is_fullresync, int64_t resync_start_ts);
  bool HasBit12(const std::shared_ptr<Node>& node) const;
  ECResyncSettings Settings() const;

  const ECResyncEnv* const env_;
  MirrorResyncLimiters* const limiters_;
};
