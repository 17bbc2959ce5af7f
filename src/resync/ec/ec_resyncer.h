// The one EC resync manager of the process, owned by the App (built in
// initModules right after the mirror resync manager): one ECResyncJob per
// (master osd, peer osd) pair, key master × 65536 + peer, created on the
// pair's first start and kept until the manager goes, and the two QoS
// limiters that all its file slaves share. Any thread may call anything;
// `jobs_mutex_` is held only for a lookup or an insert.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/zarn_err.h"
#include "net/message/catalogue/ec_resync_msgs.h"
#include "resync/ec/ec_resync_env.h"
#include "resync/mirror/mirror_resync_limiters.h"

class ECResyncJob;

class ECResyncer {
 public:
  static uint32_t Key(uint16_t master, uint16_t peer) { return static_cast<uint32_t>(master) * 65536u + peer; }

  // `env` outlives the resyncer. The limiters take their rates from it.
  explicit ECResyncer(const ECResyncEnv* env, Clock* clock = &Clock::Steady());
  // Aborts and joins a running job, then deletes every job.
  ~ECResyncer();
  ECResyncer(const ECResyncer&) = delete;
  ECResyncer& operator=(const ECResyncer&) = delete;

  // Starts the pair's run: OK, or InUse while the pair is marked in
  // progress (the mark stays, nothing starts). Called by the osd store's
  // periodic check while it holds the master's osd lock.
  [[nodiscard]] ZarnErr StartResync(uint16_t master, uint16_t peer);
  // A request to an EC peer failed with `err`: an IoError or
  // ReadonlyFilesystem aborts the pair's running job (true); else false.
  bool CheckAndAbortResync(uint16_t master, uint16_t peer, ZarnErr err);
  // An osd went down (`down`) or to warning: aborts the affected jobs of
  // the local masters.
  void CheckAndAbortResync(uint16_t osd, bool down);
  // Aborts the pair's job when there is one; false without one.
  bool AbortJob(uint16_t master, uint16_t peer);
  // The pair's figures; false (all zero) for a pair without a job.
  bool GetJobStats(uint16_t master, uint16_t peer, OssECResyncJobStats* out);
  ECResyncJob* FindJob(uint16_t master, uint16_t peer);

  void ApplyQosRates();
  MirrorResyncLimiters& limiters() { return *limiters_; }

  // The map and state lookups of the state-change overload, set by the
  // application: the group peers of a local osd (and whether it is the
  // master), and the master of a remote osd's group (0 for none).
  std::function<std::vector<uint16_t>(uint16_t osd, bool* is_master)> group_peers;
  std::function<uint16_t(uint16_t osd)> group_master;

 private:
  const ECResyncEnv* const env_;
  std::unique_ptr<MirrorResyncLimiters> limiters_;
  std::mutex jobs_mutex_;
  std::map<uint32_t, std::unique_ptr<ECResyncJob>> jobs_;
};
