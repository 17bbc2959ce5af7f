#include "resync/mirror/mirror_resync_job.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "common/err_text.h"
#include "common/logger.h"
#include "common/storage_tk.h"
#include "resync/mirror/mirror_resync_limiters.h"
#include "resync/mirror/mirror_resyncer_file_sync_slave.h"
#include "resync/mirror_resyncer_gather_slave.h"

namespace {

int64_t Count(uint64_t v) { return static_cast<int64_t>(v); }

int64_t NowSec() { return static_cast<int64_t>(time(nullptr)); }

std::string CtimeText(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  char buf[64] = {};
  if (ctime_r(&tt, buf) == nullptr) return "?\n";
  return buf;
}

template <class Vec>
void StartAll(Vec& slaves, std::vector<Thread*>& started) {
  for (auto& s : slaves) {
    s->Start();
    started.push_back(s.get());
  }
}

void StopAndJoin(const std::vector<Thread*>& started) {
  for (Thread* t : started) t->TerminateSelf();
  for (Thread* t : started) t->Join();
}

}  // namespace

MirrorResyncJob::MirrorResyncJob(uint16_t osd, const MirrorResyncEnv* env, MirrorResyncLimiters* limiters)
    : Thread("resyncjob" + std::to_string(osd)), osd_id_(osd), env_(env), limiters_(limiters) {
  if (env_->make_kv_resyncer) kv_resyncer_ = env_->make_kv_resyncer(osd);
}

MirrorResyncJob::~MirrorResyncJob() = default;

unsigned MirrorResyncJob::GatherSlaveCount(unsigned nr_threads_treewalk) {
  // Without a gather slave nobody empties the work queue and the walk would
  // stop for good at its bound; an index is one byte.
  return std::clamp(nr_threads_treewalk, 1u, 255u);
}

unsigned MirrorResyncJob::SyncSlaveCount(unsigned nr_threads_resync) {
  return std::clamp(nr_threads_resync < 2 ? 1u : nr_threads_resync / 2, 1u, 255u);
}

MirrorResyncJob::Mode MirrorResyncJob::ChooseMode(int64_t t, bool is_override, int64_t threshold_min) {
  const int64_t window = threshold_min * 60;
  if (threshold_min == 0 && !is_override) return Mode{0, true};
  if (window < t) return Mode{t - window, false};
  return Mode{t, t == 0};
}

MirrorResyncSettings MirrorResyncJob::Settings() const {
  return env_->settings ? env_->settings() : MirrorResyncSettings{};
}

ResyncJobState MirrorResyncJob::status() {
  std::lock_guard lk(status_mutex_);
  return status_;
}

void MirrorResyncJob::setStatus(ResyncJobState s) {
  std::lock_guard lk(status_mutex_);
  status_ = s;
}

void MirrorResyncJob::StartRun() {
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

void MirrorResyncJob::JoinRun() {
  if (!thread_pending_) return;
  Join();
  thread_pending_ = false;
}

void MirrorResyncJob::abort() {
  abort_requested_ = true;
  TerminateSelf();
  std::lock_guard lk(slaves_mutex_);
  for (auto& s : gather_slaves_) {
    if (!s) continue;
    s->exit_when_idle = 0;
    s->TerminateSelf();
  }
  for (auto& s : file_sync_slaves_) {
    if (!s) continue;
    s->exit_when_idle = 0;
    s->TerminateSelf();
  }
  for (auto& s : dir_sync_slaves_) {
    if (!s) continue;
    s->exit_when_idle = 0;
    s->TerminateSelf();
  }
  WakeQueues();
}

bool MirrorResyncJob::job_stats(OssResyncJobStats& out) {
  out = OssResyncJobStats{};
  out.status = status();
  out.start_time = start_time_;
  out.end_time = end_time_;
  out.resync_start_ts = resync_start_ts_;
  out.is_fullresync = is_fullresync_;
  out.discovered_dirs = Count(discovered_dirs_);
  out.queued_dirs = Count(queued_dirs_);
  {
    std::lock_guard lk(slaves_mutex_);
    for (auto& s : gather_slaves_) {
      if (!s) continue;
      out.discovered_files += Count(s->files_scanned);
      out.queued_files += Count(s->files_queued);
      out.discovered_dirs += Count(s->dirs_scanned);
      out.queued_dirs += Count(s->dirs_queued);
    }
    for (auto& s : file_sync_slaves_) {
      if (!s) continue;
      out.synced_files += Count(s->files_synced);
      out.failed_files += Count(s->files_failed);
    }
    for (auto& s : dir_sync_slaves_) {
      auto* c = dynamic_cast<MirrorDirSyncSlaveCounters*>(s.get());
      if (c == nullptr) continue;
      out.discovered_dirs += Count(c->dirs_queued());
      out.queued_dirs += Count(c->dirs_queued());
      out.synced_dirs += Count(c->dirs_synced());
      out.failed_dirs += Count(c->dirs_failed());
    }
  }
  if (kv_resyncer_) {
    out.kv_fetched = Count(kv_resyncer_->fetched());
    out.kv_synced = Count(kv_resyncer_->synced());
    out.kv_failed = kv_resyncer_->failed() ? 1 : 0;
  }
  return out.is_fullresync;
}

bool MirrorResyncJob::startGatherSlaves(const MirrorResyncSettings& s) {
  const unsigned n = GatherSlaveCount(s.nr_threads_treewalk);
  std::string root;
  if (!env_->osd_path || !env_->osd_path(osd_id_, &root)) root = "<unknown_osd>";
  root += "/replica";
  {
    // Only this thread resizes; abort and job_stats read under the mutex.
    std::lock_guard lk(slaves_mutex_);
    gather_slaves_.resize(n);
    for (unsigned i = 0; i < n; i++) {
      if (!gather_slaves_[i])
        gather_slaves_[i] = std::make_unique<MirrorResyncerGatherSlave>(
            osd_id_, &dir_queue_, &file_queue_, &gather_work_queue_, static_cast<uint8_t>(i));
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

bool MirrorResyncJob::startSyncSlaves(const MirrorResyncSettings& s) {
  const unsigned k = SyncSlaveCount(s.nr_threads_resync);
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
        file_sync_slaves_[i] = std::make_unique<MirrorResyncerFileSyncSlave>(
            osd_id_, &file_queue_, static_cast<uint8_t>(i), env_, limiters_, [this] { abort(); });
      if (!dir_sync_slaves_[i])
        dir_sync_slaves_[i].reset(env_->make_dir_slave(osd_id_, &dir_queue_, static_cast<uint8_t>(i)));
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

void MirrorResyncJob::StopGatherSlaves(bool keep_idle_flag, bool idle) {
  for (auto& g : gather_slaves_) {
    if (!keep_idle_flag) g->exit_when_idle = idle ? 1 : 0;
    g->TerminateSelf();
  }
  WakeQueues();
}

void MirrorResyncJob::StopSyncSlaves(bool keep_idle_flag, bool idle) {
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

void MirrorResyncJob::WakeQueues() {
  // A terminate request signals no queue: without this a slave waiting on
  // an empty queue would notice it only at the end of its wait step.
  dir_queue_.WakeAll();
  file_queue_.WakeAll();
  gather_work_queue_.WakeAll();
}

void MirrorResyncJob::joinGatherSlaves() {
  for (auto& g : gather_slaves_) g->Join();
  ZLOG_INFO(LogTopic::Mirroring, "Finished gather slaves");
}

void MirrorResyncJob::joinSyncSlaves() {
  for (auto& f : file_sync_slaves_) f->Join();
  for (auto& d : dir_sync_slaves_) d->Join();
  ZLOG_INFO(LogTopic::Mirroring, "Finished sync slaves");
}

void MirrorResyncJob::QueueDir(const std::string& rel_path) {
  dir_queue_.Add(ForSyncDir{rel_path, osd_id_, 0}, static_cast<Thread*>(this));
  queued_dirs_++;
}

bool MirrorResyncJob::checkTopLevelDir(const std::string& chunks_path) {
  struct stat st;
  if (::stat(chunks_path.c_str(), &st) != 0) {
    ZLOG_ERR(LogTopic::General, "Failed to stat dir osd={} path={} err={}", osd_id_, chunks_path, ErrText(errno));
    return false;
  }
  discovered_dirs_++;
  if (resync_start_ts_.load() < static_cast<int64_t>(st.st_mtime)) QueueDir("");
  return true;
}

bool MirrorResyncJob::walkDirs(const std::string& chunks_path, const std::string& rel_path, int depth) {
  const std::string dir_path = rel_path.empty() ? chunks_path : chunks_path + "/" + rel_path;
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) {
    ZLOG_ERR(LogTopic::General, "Failed to open path. osd_id={}, rel_path={}, sys_err={}", osd_id_, rel_path,
             ErrText(errno));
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
    const std::string full = chunks_path + "/" + child;
    struct stat st;
    // A symbolic link is not followed: the walk stays inside the tree.
    if (::lstat(full.c_str(), &st) != 0) {
      ZLOG_INFO(LogTopic::General, "Failed to stat dir={} osd={} err={}", full, osd_id_, ErrText(errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (depth < 2) {
      discovered_dirs_++;
      if (resync_start_ts_.load() < static_cast<int64_t>(st.st_mtime)) QueueDir(child);
      if (!walkDirs(chunks_path, child, depth + 1)) result = false;
    } else {
      gather_work_queue_.add(full, this);
    }
  }
  if (errno != 0) {
    ZLOG_ERR(LogTopic::General, "Failed to read all directories. chunks_path={}, rel_path={}, sys_err={}",
             chunks_path, rel_path, ErrText(errno));
    result = false;
  }
  ::closedir(dir);
  return result;
}

void MirrorResyncJob::informMirror() {
  const ResyncJobState s = status();
  if (s != RESYNC_JOB_DONE && s != RESYNC_JOB_ABORTED && s != RESYNC_JOB_ERRORS) {
    ZLOG_WARN(
        LogTopic::Mirroring,
        "Refusing to set a state for mirror osd, because resync status isn't well-defined. local_osd_id={}, "
        "resync_state={}",
        osd_id_, static_cast<int32_t>(s));
    return;
  }
  const OsdConsistencyState state =
      s == RESYNC_JOB_DONE ? OsdConsistencyState_Clean : OsdConsistencyState_Warning;
  const uint16_t peer = env_->mirror_peer ? env_->mirror_peer(osd_id_) : 0;
  uint32_t node_id = 0;
  std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(peer, &node_id) : nullptr;
  if (!node) {
    ZLOG_WARN(LogTopic::Mirroring,
              "Failed to inform mirror about finished resync, unknown oss node. osd_id={}, mirror_osd_id={}, "
              "mirror_node_id={}",
              osd_id_, peer, node_id);
    return;
  }
  const PeerCall c = env_->send_consistency ? env_->send_consistency(node, peer, state) : PeerCall{};
  if (c.err != ZarnErr_OK) {
    ZLOG_WARN(
        LogTopic::Mirroring,
        "Failed to comm mirror while inform resync finished. osd_id={}, mirror_osd_id={}, mirror_node_id={}",
        osd_id_, peer, node_id);
  } else if (c.result != 0) {
    ZLOG_WARN(
        LogTopic::Mirroring,
        "Failed to inform mirror about resync finished. osd_id={}, mirror_osd_id={}, mirror_node_id={}, err={}",
        osd_id_, peer, node_id, static_cast<ZarnErr>(c.result));
  }
}

void MirrorResyncJob::WaitSlavesStopped(bool* errors) {
  for (auto& g : gather_slaves_) g->WaitNotRunning();
  *errors = kv_resyncer_ && kv_resyncer_->failed();
  if (*errors) ZLOG_WARN(LogTopic::Mirroring, "Failed to resync quota osd_id={}", osd_id_);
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

void MirrorResyncJob::Run() {
  setStatus(RESYNC_JOB_RUNNING);
  start_time_ = NowSec();
  end_time_ = 0;
  abort_requested_ = false;
  dir_queue_.Clear();
  file_queue_.Clear();
  gather_work_queue_.Clear();
  try {
    const uint16_t peer = env_->mirror_peer ? env_->mirror_peer(osd_id_) : 0;
    OsdPeerState ps;
    if (env_->cluster_state && env_->cluster_state(peer, &ps) && ps.reach == OsdReachState_Up &&
        ps.consistency == OsdConsistencyState_Warning) {
      ZLOG_INFO(LogTopic::General, "Resync set state of peer={} saved in local from warning to dirty", peer);
      if (env_->set_peer_dirty) env_->set_peer_dirty(peer);
    }
    ZLOG_INFO(LogTopic::General, "Resync enter, started resync. osd_id={}", osd_id_);
    if (env_->resync_notify) env_->resync_notify(osd_id_);
    ZLOG_INFO(LogTopic::General, "Inc synced counter work done and notify slave for resyncing");
    RunBody(peer);
  } catch (std::exception& e) {
    // A fault of one run leaves the daemon and the job usable: the run ends
    // with errors and the flag stays set for the next one.
    ZLOG_ERR(LogTopic::Mirroring, "Mirror resync job failed osd_id={} err={}", osd_id_, e.what());
    abort();
    for (auto& g : gather_slaves_) g->WaitNotRunning();
    for (auto& f : file_sync_slaves_) f->WaitNotRunning();
    for (auto& d : dir_sync_slaves_)
      if (d) d->WaitNotRunning();
    if (status() == RESYNC_JOB_RUNNING) setStatus(RESYNC_JOB_FAILED);
  }
  // The end time first: once the mark is cleared a new run may begin.
  end_time_ = NowSec();
  if (env_->clear_in_progress) env_->clear_in_progress(osd_id_);
  ZLOG_INFO(LogTopic::Mirroring, "Resync exit. osd_id={}", osd_id_);
}

void MirrorResyncJob::RunBody(uint16_t peer) {
  do {
    uint32_t node_id = 0;
    std::shared_ptr<Node> node = env_->node_of_osd ? env_->node_of_osd(peer, &node_id) : nullptr;
    if (!node) {
      ZLOG_ERR(LogTopic::Mirroring, "Failed to ref node. Resync will not start. osd_id={}, mirror_osd_id={}",
               osd_id_, peer);
      setStatus(RESYNC_JOB_FAILED);
      break;
    }
    if (env_->detect_nics) {
      ZLOG_INFO(LogTopic::General, "Check for peer nic status before sync osd_id={}", osd_id_);
      env_->detect_nics(node);
    }
    const PeerCall notice = env_->send_start_notice ? env_->send_start_notice(node, peer) : PeerCall{};
    if (notice.err != ZarnErr_OK) {
      ZLOG_ERR(LogTopic::Mirroring,
               "Failed to notify mirror about resync attempt. Resync will not start. osd_id={}, mirror_osd_id={}",
               osd_id_, peer);
      setStatus(RESYNC_JOB_FAILED);
      if (env_->inform_mgr) env_->inform_mgr(peer, OsdConsistencyState_Warning);
      break;
    }
    if (notice.result != 0) {
      ZLOG_ERR(LogTopic::Mirroring, "Failed to start osd resync, osd_id={} mirror_osd_id={} err={}", osd_id_,
               peer, static_cast<ZarnErr>(notice.result));
      setStatus(RESYNC_JOB_ERRORS);
      informMirror();
      break;
    }
    if (env_->increase_epoch) (void)env_->increase_epoch(osd_id_);
    const MirrorResyncSettings s = Settings();
    bool is_override = false;
    const int64_t t = env_->read_last_ping ? env_->read_last_ping(osd_id_, &is_override) : 0;
    const int64_t window = s.resync_safety_threshold_min * 60;
    ZLOG_INFO(LogTopic::General,
              "Resync. osd_id={}, last_ping_mirror_time={}s, is_override={}, default_resync_safe_time={}s",
              osd_id_, t, is_override, window);
    const Mode mode = ChooseMode(t, is_override, s.resync_safety_threshold_min);
    resync_start_ts_ = mode.resync_start_ts;
    is_fullresync_ = mode.is_fullresync;
    ZLOG_INFO(LogTopic::General, "{} resync. osd_id={}, sys_time= {}", mode.is_fullresync ? "Full" : "Increase",
              osd_id_, CtimeText(mode.resync_start_ts));

    if (!startGatherSlaves(s)) {
      setStatus(RESYNC_JOB_FAILED);
      break;
    }
    if (!startSyncSlaves(s)) {
      setStatus(RESYNC_JOB_FAILED);
      StopGatherSlaves(true, false);
      joinGatherSlaves();
      break;
    }
    discovered_dirs_ = 0;
    queued_dirs_ = 0;
    std::string chunks_path;
    if (!env_->osd_path || !env_->osd_path(osd_id_, &chunks_path)) chunks_path = "<unknown_osd>";
    chunks_path += "/replica";
    if (!checkTopLevelDir(chunks_path) || !walkDirs(chunks_path, "", 0)) {
      setStatus(RESYNC_JOB_FAILED);
      StopGatherSlaves(true, false);
      StopSyncSlaves(true, false);
      joinSyncSlaves();
      joinGatherSlaves();
      break;
    }
    // A normal end lets the walks finish and both queues drain; after an
    // abort everything stops at once.
    const bool idle = !abort_requested_;
    StopGatherSlaves(false, idle);
    joinGatherSlaves();
    StopSyncSlaves(false, !abort_requested_);
    joinSyncSlaves();

    // An aborted run leaves the key-value family for the run that follows.
    if (status() == RESYNC_JOB_RUNNING && !abort_requested_) {
      ZLOG_INFO(LogTopic::Mirroring, "Start to resync s3 quota");
      if (kv_resyncer_ && env_->root_mirrored && env_->root_mirrored()) kv_resyncer_->DoSync(peer);
      ZLOG_INFO(LogTopic::Mirroring, "Resync s3 quota done");
    }
  } while (false);

  bool errors = false;
  WaitSlavesStopped(&errors);
  if (status() != RESYNC_JOB_RUNNING) return;
  if (abort_requested_) {
    ZLOG_WARN(LogTopic::Mirroring, "Aborting mirror resync job. osd_id={}", osd_id_);
    setStatus(RESYNC_JOB_ABORTED);
    informMirror();
  } else if (errors) {
    ZLOG_WARN(LogTopic::Mirroring, "Finished mirror resync job with errors. osd_id={}", osd_id_);
    setStatus(RESYNC_JOB_ERRORS);
    informMirror();
  } else {
    ZLOG_INFO(LogTopic::Mirroring, "Finished mirror resync job successfully. osd_id={}", osd_id_);
    if (env_->lock_osd) env_->lock_osd(osd_id_);
    setStatus(RESYNC_JOB_DONE);
    if (env_->remove_override) env_->remove_override(osd_id_);
    if (env_->set_needs_resync) (void)env_->set_needs_resync(osd_id_, false);
    if (env_->unlock_osd) env_->unlock_osd(osd_id_);
    informMirror();
  }
}
