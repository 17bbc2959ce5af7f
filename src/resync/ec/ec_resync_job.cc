#include "resync/ec/ec_resync_job.h"

#include <ctime>

#include "common/err_text.h"
#include "common/logger.h"
#include "resync/ec/ec_resyncer_file_sync_slave.h"
#include "resync/mirror/mirror_resync_limiters.h"

ECResyncJob::ECResyncJob(uint16_t local_osd, uint16_t peer_osd, const ECResyncEnv* env,
                         MirrorResyncLimiters* limiters)
    : ResyncJobBase("resyncjob" + std::to_string(local_osd) + "-" + std::to_string(peer_osd), local_osd,
                    peer_osd),
      env_(env),
      limiters_(limiters) {}

ECResyncJob::~ECResyncJob() = default;

ECResyncJob::Mode ECResyncJob::ChooseMode(int64_t t, bool is_override, int64_t threshold_min) {
  const int64_t window = threshold_min * 60;
  int64_t ts = t;
  if ((threshold_min != 0 || is_override) && window < t) ts = t - window;
  return Mode{ts, ts == 0};
}

ECResyncJob::Mode ECResyncJob::Widen(Mode mode, const ECPeerParams& stored) {
  if (!stored.has_interrupted_resync) return mode;
  int64_t ts = stored.is_fullresync ? 0 : std::min(mode.resync_start_ts, stored.resync_start_ts);
  return Mode{ts, ts == 0};
}

ECResyncSettings ECResyncJob::Settings() const { return env_->settings ? env_->settings() : ECResyncSettings{}; }

void ECResyncJob::Abort() { RequestAbort(false); }

bool ECResyncJob::job_stats(OssECResyncJobStats& out) {
  out = OssECResyncJobStats{};
  FillStats(out);
  return out.is_fullresync;
}

bool ECResyncJob::HasBit12(const std::shared_ptr<Node>& node) const {
  return node && env_->has_ec_resync_feature && env_->has_ec_resync_feature(node);
}

MirrorResyncSlave* ECResyncJob::MakeFileSlave(uint8_t index) {
  return new ECResyncerFileSyncSlave(local_osd_, peer_, &file_queue(), index, env_, limiters_,
                                     [this] { Abort(); });
}

MirrorResyncSlave* ECResyncJob::MakeDirSlave(uint8_t index) {
  return env_->make_dir_slave ? env_->make_dir_slave(local_osd_, peer_, &dir_queue(), index) : nullptr;
}

void ECResyncJob::CountFileSlave(const MirrorResyncSlave& slave, uint64_t* synced, uint64_t* failed) const {
  const auto& f = static_cast<const ECResyncerFileSyncSlave&>(slave);
  *synced = static_cast<uint64_t>(f.files_synced.load());
  *failed = static_cast<uint64_t>(f.files_failed.load());
}

void ECResyncJob::LogSlavesJoined(bool gather_slaves) const {
  if (gather_slaves)
    ZLOG_INFO(LogTopic::Ec, "Finished gather slaves, local_osd_id={} peer_osd_id={}", local_osd_, peer_);
  else
    ZLOG_INFO(LogTopic::Ec, "Finished sync slaves, local_osd_id={} peer_osd_id={}", local_osd_, peer_);
}

void ECResyncJob::LogTopStatFailed(const std::string& path, int err) const {
  ZLOG_ERR(LogTopic::General,
           "Failed to stat chunks dir. Resync job can't run. local_osd_id={} peer_osd_id={}, path={}, sys_err={}",
           local_osd_, peer_, path, ErrText(err));
}

void ECResyncJob::LogOpenFailed(const std::string& rel_path, int err) const {
  ZLOG_ERR(LogTopic::General, "Failed to open path. local_osd_id={} peer_osd_id={} rel_path={} sys_err={}",
           local_osd_, peer_, rel_path, ErrText(err));
}

void ECResyncJob::LogReadFailed(const std::string& root, const std::string& rel_path, int err) const {
  ZLOG_ERR(
      LogTopic::General,
      "Failed to read all directories. local_osd_id={} peer_osd_id={} chunks_path={}, rel_path={}, sys_err={}",
      local_osd_, peer_, root, rel_path, ErrText(err));
}

bool ECResyncJob::EntryStatFailed(const std::string&, const std::string& rel_path, int err) const {
  // An entry of the tree that cannot be looked at leaves the run incomplete.
  ZLOG_ERR(LogTopic::General,
           "Failed to stat directory, which was discovered previously. Resync job might not be complete. "
           "local_osd_id={} peer_osd_id={} rel_path={} sys_err={}",
           local_osd_, peer_, rel_path, ErrText(err));
  return false;
}

void ECResyncJob::InformECPeer() {
  const ResyncJobState s = status();
  if (s != RESYNC_JOB_DONE && s != RESYNC_JOB_ABORTED && s != RESYNC_JOB_ERRORS) {
    ZLOG_WARN(LogTopic::Ec, "Unexpected status={} local_osd={} peer_osd={}", static_cast<int32_t>(s), local_osd_,
              peer_);
    return;
  }
  const OsdConsistencyState state =
      s == RESYNC_JOB_DONE ? OsdConsistencyState_Clean : OsdConsistencyState_Warning;
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(peer_, &node_id) : nullptr;
  if (!node) {
    ZLOG_WARN(LogTopic::Ec, "Failed to ref node={} local_osd={} peer_osd={}", node_id, local_osd_, peer_);
    return;
  }
  const uint16_t master = HasBit12(node) ? local_osd_ : 0;
  const PeerCall c = env_->send_consistency ? env_->send_consistency(node, peer_, state, master) : PeerCall{};
  if (!c.ok())
    ZLOG_WARN(LogTopic::Ec, "Failed to inform peer_node={} peer_osd={} local_osd={} err={}", node_id, peer_,
              local_osd_, c.err != ZarnErr_OK ? c.err : static_cast<ZarnErr>(c.result));
}

bool ECResyncJob::SendResyncStartedMsg(const std::shared_ptr<Node>& node) {
  return TakeStartAnswer(env_->send_plain_start_notice ? env_->send_plain_start_notice(node, peer_) : PeerCall{});
}

bool ECResyncJob::SendResyncStartedMsgWithCheck(const std::shared_ptr<Node>& node, ECPeerParams* params) {
  return TakeStartAnswer(env_->send_ec_start_notice
                             ? env_->send_ec_start_notice(node, peer_, local_osd_, is_fullresync_.load(), params)
                             : PeerCall{});
}

bool ECResyncJob::TakeStartAnswer(const PeerCall& c) {
  if (c.err != ZarnErr_OK) {
    ZLOG_ERR(LogTopic::Ec, "Failed to notify resync local={} peer={} err={}", local_osd_, peer_, c.err);
    SetStatus(RESYNC_JOB_FAILED);
    return false;
  }
  if (c.result != 0) {
    ZLOG_ERR(LogTopic::Ec, "Failed to start resync local={} peer={} err={}", local_osd_, peer_,
             static_cast<ZarnErr>(c.result));
    SetStatus(RESYNC_JOB_ERRORS);
    InformECPeer();
    return false;
  }
  return true;
}

bool ECResyncJob::SendResyncParams(bool is_fullresync, int64_t resync_start_ts) {
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(peer_, &node_id) : nullptr;
  if (!node) {
    ZLOG_ERR(LogTopic::Ec, "Failed to ref node local={} peer={}", local_osd_, peer_);
    SetStatus(RESYNC_JOB_FAILED);
    return false;
  }
  const PeerCall c =
      env_->send_params ? env_->send_params(node, peer_, local_osd_, is_fullresync, resync_start_ts) : PeerCall{};
  if (c.err != ZarnErr_OK) {
    ZLOG_ERR(LogTopic::Ec, "Failed to send resync params local={} peer={} err={}", local_osd_, peer_, c.err);
    SetStatus(RESYNC_JOB_FAILED);
    return false;
  }
  if (c.result != 0) {
    ZLOG_WARN(LogTopic::Ec, "Failed to send resync params local={} peer={} err={}", local_osd_, peer_,
              static_cast<ZarnErr>(c.result));
    SetStatus(RESYNC_JOB_ERRORS);
    InformECPeer();
    return false;
  }
  return true;
}

void ECResyncJob::Run() {
  BeginRun();
  try {
    ZLOG_INFO(LogTopic::General, "Resync enter local_osd={} peer_osd={}", local_osd_, peer_);
    if (env_->resync_notify) env_->resync_notify(local_osd_);
    ZLOG_INFO(LogTopic::General, "Resync notify done local_osd={} peer_osd={}", local_osd_, peer_);
    RunBody();
  } catch (std::exception& e) {
    // A fault of one run leaves the daemon and the job usable: the run
    // fails and the flag stays set for the next one.
    ZLOG_ERR(LogTopic::Ec, "EC resync job failed local_osd={} peer_osd={} err={}", local_osd_, peer_, e.what());
    StopSlavesAfterFault();
    if (status() == RESYNC_JOB_RUNNING) SetStatus(RESYNC_JOB_FAILED);
  }
  // The end time first: once the mark is cleared a new run may begin.
  end_time_ = static_cast<int64_t>(time(nullptr));
  if (env_->clear_in_progress) env_->clear_in_progress(local_osd_, peer_);
  ZLOG_INFO(LogTopic::Ec, "Resync exit local_osd={} peer_osd={}", local_osd_, peer_);
}

void ECResyncJob::RunBody() {
  do {
    const ECResyncSettings s = Settings();
    bool is_override = false;
    const int64_t t = env_->read_last_ping ? env_->read_last_ping(local_osd_, peer_, &is_override) : 0;
    const int64_t window = s.resync_safety_threshold_min * 60;
    ZLOG_INFO(LogTopic::General,
              "Resync local_osd={} peer_osd={} last_ping_time={}s is_override={} default_safe_time={}s",
              local_osd_, peer_, t, is_override, window);
    Mode mode = ChooseMode(t, is_override, s.resync_safety_threshold_min);
    resync_start_ts_ = mode.resync_start_ts;
    is_fullresync_ = mode.is_fullresync;

    uint32_t node_id = 0;
    std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(peer_, &node_id) : nullptr;
    if (!node) {
      ZLOG_ERR(LogTopic::Ec, "Failed to ref peer local_osd={} peer_osd={}", local_osd_, peer_);
      SetStatus(RESYNC_JOB_FAILED);
      break;
    }
    if (env_->detect_nics) {
      ZLOG_INFO(LogTopic::General, "Check for peer nic status before sync osd_id={}", peer_);
      env_->detect_nics(node);
    }
    ECPeerParams params;
    if (HasBit12(node)) {
      if (!SendResyncStartedMsgWithCheck(node, &params)) break;
    } else if (!SendResyncStartedMsg(node)) {
      break;
    }
    ZLOG_INFO(LogTopic::General, "Prepare {} resync local_osd={} peer_osd={} sys_time={}",
              mode.is_fullresync ? "full" : "incremental", local_osd_, peer_, CtimeText(mode.resync_start_ts));
    if (HasBit12(node)) {
      mode = Widen(mode, params);
      resync_start_ts_ = mode.resync_start_ts;
      is_fullresync_ = mode.is_fullresync;
      ZLOG_INFO(LogTopic::General, "Write resync param to peer osd local={} peer={}", local_osd_, peer_);
      if (!SendResyncParams(mode.is_fullresync, mode.resync_start_ts)) {
        ZLOG_WARN(LogTopic::Ec, "Failed to notify peer local={} peer={} last_ping={}s override={}", local_osd_,
                  peer_, mode.resync_start_ts, is_override);
        break;
      }
    }
    ZLOG_INFO(LogTopic::General, "{} resync local_osd={} peer_osd={} sys_time={}",
              mode.is_fullresync ? "Full" : "Incremental", local_osd_, peer_, CtimeText(mode.resync_start_ts));
    if (env_->increase_epoch) (void)env_->increase_epoch(local_osd_);  // best effort

    std::string ec_path;
    if (!env_->osd_path || !env_->osd_path(local_osd_, &ec_path)) ec_path = "<unknown_osd>";
    if (!SyncTree(ec_path + "/ec", GatherSlaveCount(s.nr_threads_treewalk), SyncSlaveCount(s.nr_threads_resync)))
      break;
  } while (false);

  const bool errors = WaitSlavesStopped();
  if (status() != RESYNC_JOB_RUNNING) return;
  if (abort_requested_) {
    ZLOG_WARN(LogTopic::Ec, "Aborting ec resync job local_osd={} peer_osd={}", local_osd_, peer_);
    SetStatus(RESYNC_JOB_ABORTED);
    InformECPeer();
  } else if (errors) {
    ZLOG_WARN(LogTopic::Ec, "Finished ec resync job with errors local_osd={} peer_osd={}", local_osd_, peer_);
    SetStatus(RESYNC_JOB_ERRORS);
    InformECPeer();
  } else {
    ZLOG_INFO(LogTopic::Ec, "Finished ec resync job successfully local_osd={} peer_osd={}", local_osd_, peer_);
    if (env_->lock_osd) env_->lock_osd(local_osd_);
    SetStatus(RESYNC_JOB_DONE);
    if (env_->remove_override) env_->remove_override(local_osd_, peer_);
    if (env_->set_needs_resync) (void)env_->set_needs_resync(local_osd_, peer_, false);  // logged
    if (env_->unlock_osd) env_->unlock_osd(local_osd_);
    InformECPeer();
  }
}
