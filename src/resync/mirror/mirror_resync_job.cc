#include "resync/mirror/mirror_resync_job.h"

#include <ctime>

#include "common/err_text.h"
#include "common/logger.h"
#include "resync/mirror/mirror_resync_limiters.h"
#include "resync/mirror/mirror_resyncer_file_sync_slave.h"

namespace {

int64_t Count(uint64_t v) { return static_cast<int64_t>(v); }

}  // namespace

MirrorResyncJob::MirrorResyncJob(uint16_t osd, const MirrorResyncEnv* env, MirrorResyncLimiters* limiters)
    : ResyncJobBase("resyncjob" + std::to_string(osd), osd, 0), env_(env), limiters_(limiters) {
  if (env_->make_kv_resyncer) kv_resyncer_ = env_->make_kv_resyncer(osd);
}

MirrorResyncJob::~MirrorResyncJob() = default;

MirrorResyncJob::Mode MirrorResyncJob::ChooseMode(int64_t t, bool is_override, int64_t threshold_min) {
  const int64_t window = threshold_min * 60;
  if (threshold_min == 0 && !is_override) return Mode{0, true};
  if (window < t) return Mode{t - window, false};
  return Mode{t, t == 0};
}

MirrorResyncSettings MirrorResyncJob::Settings() const {
  return env_->settings ? env_->settings() : MirrorResyncSettings{};
}

void MirrorResyncJob::abort() { RequestAbort(true); }

bool MirrorResyncJob::job_stats(OssResyncJobStats& out) {
  out = OssResyncJobStats{};
  FillStats(out);
  if (kv_resyncer_) {
    out.kv_fetched = Count(kv_resyncer_->fetched());
    out.kv_synced = Count(kv_resyncer_->synced());
    out.kv_failed = kv_resyncer_->failed() ? 1 : 0;
  }
  return out.is_fullresync;
}

MirrorResyncSlave* MirrorResyncJob::MakeFileSlave(uint8_t index) {
  return new MirrorResyncerFileSyncSlave(local_osd_, &file_queue(), index, env_, limiters_, [this] { abort(); });
}

MirrorResyncSlave* MirrorResyncJob::MakeDirSlave(uint8_t index) {
  return env_->make_dir_slave ? env_->make_dir_slave(local_osd_, &dir_queue(), index) : nullptr;
}

void MirrorResyncJob::CountFileSlave(const MirrorResyncSlave& slave, uint64_t* synced, uint64_t* failed) const {
  const auto& f = static_cast<const MirrorResyncerFileSyncSlave&>(slave);
  *synced = f.files_synced;
  *failed = f.files_failed;
}

void MirrorResyncJob::LogSlavesJoined(bool gather_slaves) const {
  ZLOG_INFO(LogTopic::Mirroring, "Finished {} slaves", gather_slaves ? "gather" : "sync");
}

void MirrorResyncJob::LogTopStatFailed(const std::string& path, int err) const {
  ZLOG_ERR(LogTopic::General, "Failed to stat dir osd={} path={} err={}", local_osd_, path, ErrText(err));
}

void MirrorResyncJob::LogOpenFailed(const std::string& rel_path, int err) const {
  ZLOG_ERR(LogTopic::General, "Failed to open path. osd_id={}, rel_path={}, sys_err={}", local_osd_, rel_path,
           ErrText(err));
}

void MirrorResyncJob::LogReadFailed(const std::string& root, const std::string& rel_path, int err) const {
  ZLOG_ERR(LogTopic::General, "Failed to read all directories. chunks_path={}, rel_path={}, sys_err={}", root,
           rel_path, ErrText(err));
}

bool MirrorResyncJob::EntryStatFailed(const std::string& full, const std::string&, int err) const {
  // An entry gone since it was listed is passed over.
  ZLOG_INFO(LogTopic::General, "Failed to stat dir={} osd={} err={}", full, local_osd_, ErrText(err));
  return true;
}

void MirrorResyncJob::informMirror() {
  const ResyncJobState s = status();
  if (s != RESYNC_JOB_DONE && s != RESYNC_JOB_ABORTED && s != RESYNC_JOB_ERRORS) {
    ZLOG_WARN(
        LogTopic::Mirroring,
        "Refusing to set a state for mirror osd, because resync status isn't well-defined. local_osd_id={}, "
        "resync_state={}",
        local_osd_, static_cast<int32_t>(s));
    return;
  }
  const OsdConsistencyState state =
      s == RESYNC_JOB_DONE ? OsdConsistencyState_Clean : OsdConsistencyState_Warning;
  const uint16_t peer = env_->mirror_peer ? env_->mirror_peer(local_osd_) : 0;
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(peer, &node_id) : nullptr;
  if (!node) {
    ZLOG_WARN(LogTopic::Mirroring,
              "Failed to inform mirror about finished resync, unknown oss node. osd_id={}, mirror_osd_id={}, "
              "mirror_node_id={}",
              local_osd_, peer, node_id);
    return;
  }
  const PeerCall c = env_->send_consistency ? env_->send_consistency(node, peer, state) : PeerCall{};
  if (c.err != ZarnErr_OK) {
    ZLOG_WARN(
        LogTopic::Mirroring,
        "Failed to comm mirror while inform resync finished. osd_id={}, mirror_osd_id={}, mirror_node_id={}",
        local_osd_, peer, node_id);
  } else if (c.result != 0) {
    ZLOG_WARN(
        LogTopic::Mirroring,
        "Failed to inform mirror about resync finished. osd_id={}, mirror_osd_id={}, mirror_node_id={}, err={}",
        local_osd_, peer, node_id, static_cast<ZarnErr>(c.result));
  }
}

void MirrorResyncJob::Run() {
  BeginRun();
  try {
    const uint16_t peer = env_->mirror_peer ? env_->mirror_peer(local_osd_) : 0;
    OsdPeerState ps;
    if (env_->cluster_state && env_->cluster_state(peer, &ps) && ps.reach == OsdReachState_Up &&
        ps.consistency == OsdConsistencyState_Warning) {
      ZLOG_INFO(LogTopic::General, "Resync set state of peer={} saved in local from warning to dirty", peer);
      if (env_->set_peer_dirty) env_->set_peer_dirty(peer);
    }
    ZLOG_INFO(LogTopic::General, "Resync enter, started resync. osd_id={}", local_osd_);
    if (env_->resync_notify) env_->resync_notify(local_osd_);
    ZLOG_INFO(LogTopic::General, "Inc synced counter work done and notify slave for resyncing");
    RunBody(peer);
  } catch (std::exception& e) {
    // A fault of one run leaves the daemon and the job usable: the run ends
    // with errors and the flag stays set for the next one.
    ZLOG_ERR(LogTopic::Mirroring, "Mirror resync job failed osd_id={} err={}", local_osd_, e.what());
    StopSlavesAfterFault();
    if (status() == RESYNC_JOB_RUNNING) setStatus(RESYNC_JOB_FAILED);
  }
  // The end time first: once the mark is cleared a new run may begin.
  end_time_ = static_cast<int64_t>(time(nullptr));
  if (env_->clear_in_progress) env_->clear_in_progress(local_osd_);
  ZLOG_INFO(LogTopic::Mirroring, "Resync exit. osd_id={}", local_osd_);
}

void MirrorResyncJob::RunBody(uint16_t peer) {
  do {
    uint32_t node_id = 0;
    std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(peer, &node_id) : nullptr;
    if (!node) {
      ZLOG_ERR(LogTopic::Mirroring, "Failed to ref node. Resync will not start. osd_id={}, mirror_osd_id={}",
               local_osd_, peer);
      setStatus(RESYNC_JOB_FAILED);
      break;
    }
    if (env_->detect_nics) {
      ZLOG_INFO(LogTopic::General, "Check for peer nic status before sync osd_id={}", local_osd_);
      env_->detect_nics(node);
    }
    const PeerCall notice = env_->send_start_notice ? env_->send_start_notice(node, peer) : PeerCall{};
    if (notice.err != ZarnErr_OK) {
      ZLOG_ERR(LogTopic::Mirroring,
               "Failed to notify mirror about resync attempt. Resync will not start. osd_id={}, mirror_osd_id={}",
               local_osd_, peer);
      setStatus(RESYNC_JOB_FAILED);
      if (env_->inform_mgr) env_->inform_mgr(peer, OsdConsistencyState_Warning);
      break;
    }
    if (notice.result != 0) {
      ZLOG_ERR(LogTopic::Mirroring, "Failed to start osd resync, osd_id={} mirror_osd_id={} err={}", local_osd_,
               peer, static_cast<ZarnErr>(notice.result));
      setStatus(RESYNC_JOB_ERRORS);
      informMirror();
      break;
    }
    if (env_->increase_epoch) (void)env_->increase_epoch(local_osd_);  // best effort
    const MirrorResyncSettings s = Settings();
    bool is_override = false;
    const int64_t t = env_->read_last_ping ? env_->read_last_ping(local_osd_, &is_override) : 0;
    const int64_t window = s.resync_safety_threshold_min * 60;
    ZLOG_INFO(LogTopic::General,
              "Resync. osd_id={}, last_ping_mirror_time={}s, is_override={}, default_resync_safe_time={}s",
              local_osd_, t, is_override, window);
    const Mode mode = ChooseMode(t, is_override, s.resync_safety_threshold_min);
    resync_start_ts_ = mode.resync_start_ts;
    is_fullresync_ = mode.is_fullresync;
    ZLOG_INFO(LogTopic::General, "{} resync. osd_id={}, sys_time= {}", mode.is_fullresync ? "Full" : "Increase",
              local_osd_, CtimeText(mode.resync_start_ts));

    std::string chunks_path;
    if (!env_->osd_path || !env_->osd_path(local_osd_, &chunks_path)) chunks_path = "<unknown_osd>";
    if (!SyncTree(chunks_path + "/replica", GatherSlaveCount(s.nr_threads_treewalk),
                  SyncSlaveCount(s.nr_threads_resync)))
      break;

    // An aborted run leaves the key-value family for the run that follows.
    if (status() == RESYNC_JOB_RUNNING && !abort_requested_) {
      ZLOG_INFO(LogTopic::Mirroring, "Start to resync s3 quota");
      if (kv_resyncer_ && env_->root_mirrored && env_->root_mirrored()) kv_resyncer_->DoSync(peer);
      ZLOG_INFO(LogTopic::Mirroring, "Resync s3 quota done");
    }
  } while (false);

  bool errors = WaitSlavesStopped();
  if (kv_resyncer_ && kv_resyncer_->failed()) {
    ZLOG_WARN(LogTopic::Mirroring, "Failed to resync quota osd_id={}", local_osd_);
    errors = true;
  }
  if (status() != RESYNC_JOB_RUNNING) return;
  if (abort_requested_) {
    ZLOG_WARN(LogTopic::Mirroring, "Aborting mirror resync job. osd_id={}", local_osd_);
    setStatus(RESYNC_JOB_ABORTED);
    informMirror();
  } else if (errors) {
    ZLOG_WARN(LogTopic::Mirroring, "Finished mirror resync job with errors. osd_id={}", local_osd_);
    setStatus(RESYNC_JOB_ERRORS);
    informMirror();
  } else {
    ZLOG_INFO(LogTopic::Mirroring, "Finished mirror resync job successfully. osd_id={}", local_osd_);
    if (env_->lock_osd) env_->lock_osd(local_osd_);
    setStatus(RESYNC_JOB_DONE);
    if (env_->remove_override) env_->remove_override(local_osd_);
    if (env_->set_needs_resync) (void)env_->set_needs_resync(local_osd_, false);  // logged
    if (env_->unlock_osd) env_->unlock_osd(local_osd_);
    informMirror();
  }
}
