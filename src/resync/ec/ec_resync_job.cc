#include "resync/ec/ec_resync_job.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "common/err_text.h"
#include "common/logger.h"
#include "common/storage_tk.h"
#include "resync/ec/ec_resyncer_file_sync_slave.h"
#include "resync/mirror/mirror_resync_job.h"
#include "resync/mirror/mirror_resync_limiters.h"
#include "resync/mirror/mirror_resyncer_dir_sync_slave.h"
#include "resync/mirror_resync_slave.h"
#include "resync/mirror_resyncer_gather_slave.h"

namespace {

int64_t NowSec() { return static_cast<int64_t>(time(nullptr)); }

std::string CtimeText(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  char buf[64] = {};
  if (ctime_r(&tt, buf) == nullptr) return "?\n";
  return buf;
}

void StopAndJoin(const std::vector<Thread*>& started) {
  for (Thread* t : started) t->TerminateSelf();
  for (Thread* t : started) t->Join();
}

}  // namespace

ECResyncJob::ECResyncJob(uint16_t local_osd, uint16_t peer_osd, const ECResyncEnv* env,
                         MirrorResyncLimiters* limiters)
    : Thread("resyncjob" + std::to_string(local_osd) + "-" + std::to_string(peer_osd)),
      local_osd_(local_osd),
      peer_osd_(peer_osd),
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

ResyncJobState ECResyncJob::status() {
  std::lock_guard lk(status_mutex_);
  return status_;
}

void ECResyncJob::SetStatus(ResyncJobState s) {
  std::lock_guard lk(status_mutex_);
  status_ = s;
}

void ECResyncJob::StartRun() {
  if (thread_pending_) {
    detach();
    thread_pending_ = false;
  }
  {
    std::lock_guard lk(mutex_);
    terminating_ = false;
  }
  Start();
  thread_pending_ = true;
}

void ECResyncJob::JoinRun() {
  if (!thread_pending_) return;
  Join();
  thread_pending_ = false;
}

void ECResyncJob::Abort() {
  abort_requested_ = true;
  std::lock_guard lk(slaves_mutex_);
  for (auto& s : gather_slaves_)
    if (s) s->exit_when_idle = 0;
  for (auto& s : file_sync_slaves_)
    if (s) s->exit_when_idle = 0;
  for (auto& s : dir_sync_slaves_)
    if (s) s->exit_when_idle = 0;
}

bool ECResyncJob::job_stats(OssECResyncJobStats& out) {
  out = OssECResyncJobStats{};
  out.status = status();
  out.start_time = start_time_;
  out.end_time = end_time_;
  out.resync_start_ts = resync_start_ts_;
  out.is_fullresync = is_fullresync_;
  out.discovered_dirs = discovered_dirs_;
  out.queued_dirs = queued_dirs_;
  std::lock_guard lk(slaves_mutex_);
  for (auto& s : gather_slaves_) {
    if (!s) continue;
    out.discovered_files += s->files_scanned;
    out.queued_files += s->files_queued;
    out.discovered_dirs += s->dirs_scanned;
    out.queued_dirs += s->dirs_queued;
  }
  for (auto& s : file_sync_slaves_) {
    if (!s) continue;
    out.synced_files += static_cast<uint64_t>(s->files_synced.load());
    out.failed_files += static_cast<uint64_t>(s->files_failed.load());
  }
  for (auto& s : dir_sync_slaves_) {
    auto* c = dynamic_cast<MirrorDirSyncSlaveCounters*>(s.get());
    if (c == nullptr) continue;
    out.discovered_dirs += c->dirs_queued();
    out.queued_dirs += c->dirs_queued();
    out.synced_dirs += c->dirs_synced();
    out.failed_dirs += c->dirs_failed();
  }
  return out.is_fullresync;
}

bool ECResyncJob::HasBit12(const std::shared_ptr<Node>& node) const {
  return node && env_->has_ec_resync_feature && env_->has_ec_resync_feature(node);
}

bool ECResyncJob::StartGatherSlaves(const ECResyncSettings& s) {
  const unsigned n = MirrorResyncJob::GatherSlaveCount(s.nr_threads_treewalk);
  std::string root;
  if (!env_->osd_path || !env_->osd_path(local_osd_, &root)) root = "<unknown_osd>";
  root += "/ec";
  {
    std::lock_guard lk(slaves_mutex_);
    gather_slaves_.resize(n);
    for (unsigned i = 0; i < n; i++) {
      if (!gather_slaves_[i])
        gather_slaves_[i] = std::make_unique<MirrorResyncerGatherSlave>(
            local_osd_, &dir_queue_, &file_queue_, &gather_work_queue_, static_cast<uint8_t>(i), peer_osd_);
    }
  }
  std::vector<Thread*> started;
  try {
    for (auto& g : gather_slaves_) {
      g->ClearTerminate();
      g->exit_when_idle = 0;
      g->since = resync_start_ts_.load();
      g->set_root(root);
      g->set_app(app());
      g->Start();
      started.push_back(g.get());
    }
  } catch (const std::system_error& e) {
    ZLOG_ERR(LogTopic::General, "Failed to start thread err={}", e.what());
    StopAndJoin(started);
    return false;
  }
  return true;
}

bool ECResyncJob::StartSyncSlaves(const ECResyncSettings& s) {
  const unsigned k = MirrorResyncJob::SyncSlaveCount(s.nr_threads_resync);
  if (!env_->make_dir_slave) {
    ZLOG_ERR(LogTopic::General, "Failed to start thread err={}", "no directory sync slave");
    return false;
  }
  {
    std::lock_guard lk(slaves_mutex_);
    file_sync_slaves_.resize(k);
    dir_sync_slaves_.resize(k);
    for (unsigned i = 0; i < k; i++) {
      if (!file_sync_slaves_[i])
        file_sync_slaves_[i] = std::make_unique<ECResyncerFileSyncSlave>(
            local_osd_, peer_osd_, &file_queue_, static_cast<uint8_t>(i), env_, limiters_, [this] { Abort(); });
      if (!dir_sync_slaves_[i])
        dir_sync_slaves_[i].reset(
            env_->make_dir_slave(local_osd_, peer_osd_, &dir_queue_, static_cast<uint8_t>(i)));
    }
  }
  std::vector<Thread*> started;
  try {
    for (auto& f : file_sync_slaves_) {
      f->ClearTerminate();
      f->exit_when_idle = 0;
      f->set_app(app());
      f->Start();
      started.push_back(f.get());
    }
    for (auto& d : dir_sync_slaves_) {
      if (!d) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no dir slave");
      d->ClearTerminate();
      d->exit_when_idle = 0;
      d->set_app(app());
      d->Start();
      started.push_back(d.get());
    }
  } catch (const std::system_error& e) {
    ZLOG_ERR(LogTopic::General, "Failed to start thread err={}", e.what());
    StopAndJoin(started);
    return false;
  }
  return true;
}

void ECResyncJob::StopGatherSlaves(bool keep_idle_flag, bool idle) {
  for (auto& g : gather_slaves_) {
    if (!keep_idle_flag) g->exit_when_idle = idle ? 1 : 0;
    g->TerminateSelf();
  }
  WakeQueues();
}

void ECResyncJob::StopSyncSlaves(bool keep_idle_flag, bool idle) {
  for (auto& f : file_sync_slaves_) {
    if (!keep_idle_flag) f->exit_when_idle = idle ? 1 : 0;
    f->TerminateSelf();
  }
  for (auto& d : dir_sync_slaves_) {
    if (!keep_idle_flag) d->exit_when_idle = idle ? 1 : 0;
    d->TerminateSelf();
  }
  WakeQueues();
}

void ECResyncJob::WakeQueues() {
  dir_queue_.WakeAll();
  file_queue_.WakeAll();
  gather_work_queue_.WakeAll();
}

void ECResyncJob::JoinGatherSlaves() {
  for (auto& g : gather_slaves_) g->Join();
  ZLOG_INFO(LogTopic::Ec, "Finished gather slaves, local_osd_id={} peer_osd_id={}", local_osd_, peer_osd_);
}

void ECResyncJob::JoinSyncSlaves() {
  for (auto& f : file_sync_slaves_) f->Join();
  for (auto& d : dir_sync_slaves_) d->Join();
  ZLOG_INFO(LogTopic::Ec, "Finished sync slaves, local_osd_id={} peer_osd_id={}", local_osd_, peer_osd_);
}

void ECResyncJob::QueueDir(const std::string& rel_path) {
  dir_queue_.Add(ForSyncDir{rel_path, local_osd_, peer_osd_}, static_cast<Thread*>(this));
  queued_dirs_++;
}

bool ECResyncJob::CheckTopLevelDir(const std::string& ec_path) {
  struct stat st;
  if (::stat(ec_path.c_str(), &st) != 0) {
    ZLOG_ERR(
        LogTopic::General,
        "Failed to stat chunks dir. Resync job can't run. local_osd_id={} peer_osd_id={}, path={}, sys_err={}",
        local_osd_, peer_osd_, ec_path, ErrText(errno));
    return false;
  }
  discovered_dirs_++;
  if (resync_start_ts_.load() < static_cast<int64_t>(st.st_mtime)) QueueDir("");
  return true;
}

bool ECResyncJob::WalkDirs(const std::string& ec_path, const std::string& rel_path, int depth) {
  const std::string dir_path = rel_path.empty() ? ec_path : ec_path + "/" + rel_path;
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) {
    ZLOG_ERR(LogTopic::General, "Failed to open path. local_osd_id={} peer_osd_id={} rel_path={} sys_err={}",
             local_osd_, peer_osd_, rel_path, ErrText(errno));
    return false;
  }
  bool result = true;
  struct dirent* e = nullptr;
  while ((e = StorageTk::ReaddirFiltered(dir)) != nullptr) {
    if (abort_requested_) {
      ::closedir(dir);
      return result;
    }
    const std::string name = e->d_name;
    const std::string child = rel_path.empty() ? name : rel_path + "/" + name;
    const std::string full = ec_path + "/" + child;
    struct stat st;
    // A symbolic link is not followed: the walk stays inside the tree.
    if (::lstat(full.c_str(), &st) != 0) {
      ZLOG_ERR(LogTopic::General,
               "Failed to stat directory, which was discovered previously. Resync job might not be complete. "
               "local_osd_id={} peer_osd_id={} rel_path={} sys_err={}",
               local_osd_, peer_osd_, rel_path, ErrText(errno));
      ::closedir(dir);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (depth < 2) {
      discovered_dirs_++;
      if (resync_start_ts_.load() < static_cast<int64_t>(st.st_mtime)) QueueDir(child);
      if (!WalkDirs(ec_path, child, depth + 1)) result = false;
    } else {
      gather_work_queue_.add(full, this);
    }
  }
  if (errno != 0) {
    ZLOG_ERR(
        LogTopic::General,
        "Failed to read all directories. local_osd_id={} peer_osd_id={} chunks_path={}, rel_path={}, sys_err={}",
        local_osd_, peer_osd_, ec_path, rel_path, ErrText(errno));
    result = false;
  }
  ::closedir(dir);
  return result;
}

void ECResyncJob::InformECPeer() {
  const ResyncJobState s = status();
  if (s != RESYNC_JOB_DONE && s != RESYNC_JOB_ABORTED && s != RESYNC_JOB_ERRORS) {
    ZLOG_WARN(LogTopic::Ec, "Unexpected status={} local_osd={} peer_osd={}", static_cast<int32_t>(s), local_osd_,
              peer_osd_);
    return;
  }
  const OsdConsistencyState state =
      s == RESYNC_JOB_DONE ? OsdConsistencyState_Clean : OsdConsistencyState_Warning;
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(peer_osd_, &node_id) : nullptr;
  if (!node) {
    ZLOG_WARN(LogTopic::Ec, "Failed to ref node={} local_osd={} peer_osd={}", node_id, local_osd_, peer_osd_);
    return;
  }
  const uint16_t master = HasBit12(node) ? local_osd_ : 0;
  const PeerCall c = env_->send_consistency ? env_->send_consistency(node, peer_osd_, state, master) : PeerCall{};
  if (!c.ok())
    ZLOG_WARN(LogTopic::Ec, "Failed to inform peer_node={} peer_osd={} local_osd={} err={}", node_id, peer_osd_,
              local_osd_, c.err != ZarnErr_OK ? c.err : static_cast<ZarnErr>(c.result));
}

bool ECResyncJob::SendResyncStartedMsg(const std::shared_ptr<Node>& node) {
  const PeerCall c = env_->send_plain_start_notice ? env_->send_plain_start_notice(node, peer_osd_) : PeerCall{};
  if (c.err != ZarnErr_OK) {
    ZLOG_ERR(LogTopic::Ec, "Failed to notify resync local={} peer={} err={}", local_osd_, peer_osd_, c.err);
    SetStatus(RESYNC_JOB_FAILED);
    return false;
  }
  if (c.result != 0) {
    ZLOG_ERR(LogTopic::Ec, "Failed to start resync local={} peer={} err={}", local_osd_, peer_osd_,
             static_cast<ZarnErr>(c.result));
    SetStatus(RESYNC_JOB_ERRORS);
    InformECPeer();
    return false;
  }
  return true;
}

bool ECResyncJob::SendResyncStartedMsgWithCheck(const std::shared_ptr<Node>& node, ECPeerParams* params) {
  const PeerCall c = env_->send_ec_start_notice
                         ? env_->send_ec_start_notice(node, peer_osd_, local_osd_, is_fullresync_.load(), params)
                         : PeerCall{};
  if (c.err != ZarnErr_OK) {
    ZLOG_ERR(LogTopic::Ec, "Failed to notify resync local={} peer={} err={}", local_osd_, peer_osd_, c.err);
    SetStatus(RESYNC_JOB_FAILED);
    return false;
  }
  if (c.result != 0) {
    ZLOG_ERR(LogTopic::Ec, "Failed to start resync local={} peer={} err={}", local_osd_, peer_osd_,
             static_cast<ZarnErr>(c.result));
    SetStatus(RESYNC_JOB_ERRORS);
    InformECPeer();
    return false;
  }
  return true;
}

bool ECResyncJob::SendResyncParams(bool is_fullresync, int64_t resync_start_ts) {
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(peer_osd_, &node_id) : nullptr;
  if (!node) {
    ZLOG_ERR(LogTopic::Ec, "Failed to ref node local={} peer={}", local_osd_, peer_osd_);
    SetStatus(RESYNC_JOB_FAILED);
    return false;
  }
  const PeerCall c = env_->send_params
                         ? env_->send_params(node, peer_osd_, local_osd_, is_fullresync, resync_start_ts)
                         : PeerCall{};
  if (c.err != ZarnErr_OK) {
    ZLOG_ERR(LogTopic::Ec, "Failed to send resync params local={} peer={} err={}", local_osd_, peer_osd_, c.err);
    SetStatus(RESYNC_JOB_FAILED);
    return false;
  }
  if (c.result != 0) {
    ZLOG_WARN(LogTopic::Ec, "Failed to send resync params local={} peer={} err={}", local_osd_, peer_osd_,
              static_cast<ZarnErr>(c.result));
    SetStatus(RESYNC_JOB_ERRORS);
    InformECPeer();
    return false;
  }
  return true;
}

void ECResyncJob::WaitSlavesStopped(bool* errors) {
  for (auto& g : gather_slaves_) g->WaitNotRunning();
  *errors = false;
  for (auto& f : file_sync_slaves_) {
    f->WaitNotRunning();
    if (f->files_failed != 0) *errors = true;
  }
  for (auto& d : dir_sync_slaves_) {
    if (!d) continue;
    d->WaitNotRunning();
    auto* c = dynamic_cast<MirrorDirSyncSlaveCounters*>(d.get());
    if (c != nullptr && c->dirs_failed() != 0) *errors = true;
  }
}

void ECResyncJob::Run() {
  SetStatus(RESYNC_JOB_RUNNING);
  start_time_ = NowSec();
  end_time_ = 0;
  dir_queue_.Clear();
  file_queue_.Clear();
  gather_work_queue_.Clear();
  abort_requested_ = false;
  try {
    ZLOG_INFO(LogTopic::General, "Resync enter local_osd={} peer_osd={}", local_osd_, peer_osd_);
    if (env_->resync_notify) env_->resync_notify(local_osd_);
    ZLOG_INFO(LogTopic::General, "Resync notify done local_osd={} peer_osd={}", local_osd_, peer_osd_);
    RunBody();
  } catch (std::exception& e) {
    // A fault of one run leaves the daemon and the job usable: the run
    // fails and the flag stays set for the next one.
    ZLOG_ERR(LogTopic::Ec, "EC resync job failed local_osd={} peer_osd={} err={}", local_osd_, peer_osd_,
             e.what());
    Abort();
    StopGatherSlaves(true, false);
    StopSyncSlaves(true, false);
    for (auto& g : gather_slaves_) g->WaitNotRunning();
    for (auto& f : file_sync_slaves_) f->WaitNotRunning();
    for (auto& d : dir_sync_slaves_)
      if (d) d->WaitNotRunning();
    if (status() == RESYNC_JOB_RUNNING) SetStatus(RESYNC_JOB_FAILED);
  }
  // The end time first: once the mark is cleared a new run may begin.
  end_time_ = NowSec();
  if (env_->clear_in_progress) env_->clear_in_progress(local_osd_, peer_osd_);
  ZLOG_INFO(LogTopic::Ec, "Resync exit local_osd={} peer_osd={}", local_osd_, peer_osd_);
}

void ECResyncJob::RunBody() {
  do {
    const ECResyncSettings s = Settings();
    bool is_override = false;
    const int64_t t = env_->read_last_ping ? env_->read_last_ping(local_osd_, peer_osd_, &is_override) : 0;
    const int64_t window = s.resync_safety_threshold_min * 60;
    ZLOG_INFO(LogTopic::General,
              "Resync local_osd={} peer_osd={} last_ping_time={}s is_override={} default_safe_time={}s",
              local_osd_, peer_osd_, t, is_override, window);
    Mode mode = ChooseMode(t, is_override, s.resync_safety_threshold_min);
    resync_start_ts_ = mode.resync_start_ts;
    is_fullresync_ = mode.is_fullresync;

    uint32_t node_id = 0;
    std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(peer_osd_, &node_id) : nullptr;
    if (!node) {
      ZLOG_ERR(LogTopic::Ec, "Failed to ref peer local_osd={} peer_osd={}", local_osd_, peer_osd_);
      SetStatus(RESYNC_JOB_FAILED);
      break;
    }
    if (env_->detect_nics) {
      ZLOG_INFO(LogTopic::General, "Check for peer nic status before sync osd_id={}", peer_osd_);
      env_->detect_nics(node);
    }
    ECPeerParams params;
    if (HasBit12(node)) {
      if (!SendResyncStartedMsgWithCheck(node, &params)) break;
    } else if (!SendResyncStartedMsg(node)) {
      break;
    }
    ZLOG_INFO(LogTopic::General, "Prepare {} resync local_osd={} peer_osd={} sys_time={}",
              mode.is_fullresync ? "full" : "incremental", local_osd_, peer_osd_,
              CtimeText(mode.resync_start_ts));
    if (HasBit12(node)) {
      mode = Widen(mode, params);
      resync_start_ts_ = mode.resync_start_ts;
      is_fullresync_ = mode.is_fullresync;
      ZLOG_INFO(LogTopic::General, "Write resync param to peer osd local={} peer={}", local_osd_, peer_osd_);
      if (!SendResyncParams(mode.is_fullresync, mode.resync_start_ts)) {
        ZLOG_WARN(LogTopic::Ec, "Failed to notify peer local={} peer={} last_ping={}s override={}", local_osd_,
                  peer_osd_, mode.resync_start_ts, is_override);
        break;
      }
    }
    ZLOG_INFO(LogTopic::General, "{} resync local_osd={} peer_osd={} sys_time={}",
              mode.is_fullresync ? "Full" : "Incremental", local_osd_, peer_osd_,
              CtimeText(mode.resync_start_ts));
    if (env_->increase_epoch) (void)env_->increase_epoch(local_osd_);

    if (!StartGatherSlaves(s)) {
      SetStatus(RESYNC_JOB_FAILED);
      break;
    }
    if (!StartSyncSlaves(s)) {
      SetStatus(RESYNC_JOB_FAILED);
      StopGatherSlaves(true, false);
      JoinGatherSlaves();
      break;
    }
    discovered_dirs_ = 0;
    queued_dirs_ = 0;
    std::string ec_path;
    if (!env_->osd_path || !env_->osd_path(local_osd_, &ec_path)) ec_path = "<unknown_osd>";
    ec_path += "/ec";
    if (!CheckTopLevelDir(ec_path) || !WalkDirs(ec_path, "", 0)) {
      SetStatus(RESYNC_JOB_FAILED);
      StopGatherSlaves(true, false);
      StopSyncSlaves(true, false);
      JoinSyncSlaves();
      JoinGatherSlaves();
      break;
    }
    // A normal end lets the walks finish and both queues drain; after an
    // abort everything stops at once.
    StopGatherSlaves(false, !abort_requested_);
    JoinGatherSlaves();
    StopSyncSlaves(false, !abort_requested_);
    JoinSyncSlaves();
  } while (false);

  bool errors = false;
  WaitSlavesStopped(&errors);
  if (status() != RESYNC_JOB_RUNNING) return;
  if (abort_requested_) {
    ZLOG_WARN(LogTopic::Ec, "Aborting ec resync job local_osd={} peer_osd={}", local_osd_, peer_osd_);
    SetStatus(RESYNC_JOB_ABORTED);
    InformECPeer();
  } else if (errors) {
    ZLOG_WARN(LogTopic::Ec, "Finished ec resync job with errors local_osd={} peer_osd={}", local_osd_, peer_osd_);
    SetStatus(RESYNC_JOB_ERRORS);
    InformECPeer();
  } else {
    ZLOG_INFO(LogTopic::Ec, "Finished ec resync job successfully local_osd={} peer_osd={}", local_osd_,
              peer_osd_);
    if (env_->lock_osd) env_->lock_osd(local_osd_);
    SetStatus(RESYNC_JOB_DONE);
    if (env_->remove_override) env_->remove_override(local_osd_, peer_osd_);
    if (env_->set_needs_resync) (void)env_->set_needs_resync(local_osd_, peer_osd_, false);
    if (env_->unlock_osd) env_->unlock_osd(local_osd_);
    InformECPeer();
  }
}
