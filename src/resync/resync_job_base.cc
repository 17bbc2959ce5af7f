#include "resync/resync_job_base.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "common/logger.h"
#include "common/storage_tk.h"
#include "resync/mirror_dir_sync_slave_counters.h"

namespace {

void StopAndJoin(const std::vector<Thread*>& started) {
  for (Thread* t : started) t->TerminateSelf();
  for (Thread* t : started) t->Join();
}

}  // namespace

ResyncJobBase::ResyncJobBase(std::string thread_name, uint16_t local_osd, uint16_t peer)
    : Thread(std::move(thread_name)), local_osd_(local_osd), peer_(peer) {}

ResyncJobBase::~ResyncJobBase() = default;

unsigned ResyncJobBase::GatherSlaveCount(unsigned nr_threads_treewalk) {
  // Without a gather slave nobody empties the work queue and the walk would
  // stop for good at its bound; an index is one byte.
  return std::clamp(nr_threads_treewalk, 1u, 255u);
}

unsigned ResyncJobBase::SyncSlaveCount(unsigned nr_threads_resync) {
  return std::clamp(nr_threads_resync < 2 ? 1u : nr_threads_resync / 2, 1u, 255u);
}

std::string ResyncJobBase::CtimeText(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  char buf[64] = {};
  if (ctime_r(&tt, buf) == nullptr) return "?\n";
  return buf;
}

ResyncJobState ResyncJobBase::status() {
  std::lock_guard lk(status_mutex_);
  return status_;
}

void ResyncJobBase::SetStatus(ResyncJobState s) {
  std::lock_guard lk(status_mutex_);
  status_ = s;
}

void ResyncJobBase::StartRun() {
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

void ResyncJobBase::JoinRun() {
  if (!thread_pending_) return;
  Join();
  thread_pending_ = false;
}

void ResyncJobBase::RequestAbort(bool at_once) {
  abort_requested_ = true;
  if (at_once) TerminateSelf();
  std::lock_guard lk(slaves_mutex_);
  auto flag = [at_once](MirrorResyncSlave* s) {
    if (s == nullptr) return;
    s->exit_when_idle = 0;
    if (at_once) s->TerminateSelf();
  };
  for (auto& s : gather_slaves_) flag(s.get());
  for (auto& s : file_sync_slaves_) flag(s.get());
  for (auto& s : dir_sync_slaves_) flag(s.get());
  if (at_once) WakeQueues();
}

ResyncJobBase::SlaveCounts ResyncJobBase::CountSlaves() {
  SlaveCounts c;
  std::lock_guard lk(slaves_mutex_);
  for (auto& s : gather_slaves_) {
    if (!s) continue;
    c.discovered_files += s->files_scanned;
    c.queued_files += s->files_queued;
    c.discovered_dirs += s->dirs_scanned;
    c.queued_dirs += s->dirs_queued;
  }
  for (auto& s : file_sync_slaves_) {
    if (!s) continue;
    uint64_t synced = 0, failed = 0;
    CountFileSlave(*s, &synced, &failed);
    c.synced_files += synced;
    c.failed_files += failed;
  }
  for (auto& s : dir_sync_slaves_) {
    auto* d = dynamic_cast<MirrorDirSyncSlaveCounters*>(s.get());
    if (d == nullptr) continue;
    c.discovered_dirs += d->dirs_queued();
    c.queued_dirs += d->dirs_queued();
    c.synced_dirs += d->dirs_synced();
    c.failed_dirs += d->dirs_failed();
  }
  return c;
}

void ResyncJobBase::BeginRun() {
  SetStatus(RESYNC_JOB_RUNNING);
  start_time_ = static_cast<int64_t>(time(nullptr));
  end_time_ = 0;
  abort_requested_ = false;
  dir_queue_.Clear();
  file_queue_.Clear();
  gather_work_queue_.Clear();
}

bool ResyncJobBase::StartGatherSlaves(unsigned n, const std::string& root) {
  {
    // Only this thread resizes; aborts and statistics read under the mutex.
    std::lock_guard lk(slaves_mutex_);
    gather_slaves_.resize(n);
    for (unsigned i = 0; i < n; i++) {
      if (!gather_slaves_[i])
        gather_slaves_[i] = std::make_unique<MirrorResyncerGatherSlave>(
            local_osd_, &dir_queue_, &file_queue_, &gather_work_queue_, static_cast<uint8_t>(i), peer_);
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

bool ResyncJobBase::StartSyncSlaves(unsigned n) {
  {
    std::lock_guard lk(slaves_mutex_);
    file_sync_slaves_.resize(n);
    dir_sync_slaves_.resize(n);
    for (unsigned i = 0; i < n; i++) {
      if (!file_sync_slaves_[i]) file_sync_slaves_[i].reset(MakeFileSlave(static_cast<uint8_t>(i)));
      if (!dir_sync_slaves_[i]) dir_sync_slaves_[i].reset(MakeDirSlave(static_cast<uint8_t>(i)));
      if (!file_sync_slaves_[i] || !dir_sync_slaves_[i]) {
        ZLOG_ERR(LogTopic::General, "Failed to start thread err={}", "no directory sync slave");
        return false;
      }
    }
  }
  std::vector<Thread*> started;
  try {
    for (auto* slaves : {&file_sync_slaves_, &dir_sync_slaves_}) {
      for (auto& s : *slaves) {
        s->ClearTerminate();
        s->exit_when_idle = 0;
        s->set_app(app());
        s->Start();
        started.push_back(s.get());
      }
    }
  } catch (const std::system_error& e) {
    ZLOG_ERR(LogTopic::General, "Failed to start thread err={}", e.what());
    StopAndJoin(started);
    return false;
  }
  return true;
}

void ResyncJobBase::StopGatherSlaves(bool keep_idle_flag, bool idle) {
  for (auto& g : gather_slaves_) {
    if (!keep_idle_flag) g->exit_when_idle = idle ? 1 : 0;
    g->TerminateSelf();
  }
  WakeQueues();
}

void ResyncJobBase::StopSyncSlaves(bool keep_idle_flag, bool idle) {
  for (auto* slaves : {&file_sync_slaves_, &dir_sync_slaves_}) {
    for (auto& s : *slaves) {
      if (!keep_idle_flag) s->exit_when_idle = idle ? 1 : 0;
      s->TerminateSelf();
    }
  }
  WakeQueues();
}

void ResyncJobBase::WakeQueues() {
  // A terminate request signals no queue: without this a slave waiting on
  // an empty queue would notice it only at the end of its wait step.
  dir_queue_.WakeAll();
  file_queue_.WakeAll();
  gather_work_queue_.WakeAll();
}

void ResyncJobBase::JoinGatherSlaves() {
  for (auto& g : gather_slaves_) g->Join();
  LogSlavesJoined(true);
}

void ResyncJobBase::JoinSyncSlaves() {
  for (auto& f : file_sync_slaves_) f->Join();
  for (auto& d : dir_sync_slaves_) d->Join();
  LogSlavesJoined(false);
}

void ResyncJobBase::QueueDir(const std::string& rel_path) {
  dir_queue_.Add(ForSyncDir{rel_path, local_osd_, peer_}, static_cast<Thread*>(this));
  queued_dirs_++;
}

bool ResyncJobBase::CheckTopLevelDir(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    LogTopStatFailed(root, errno);
    return false;
  }
  discovered_dirs_++;
  if (resync_start_ts_.load() < static_cast<int64_t>(st.st_mtime)) QueueDir("");
  return true;
}

bool ResyncJobBase::WalkDirs(const std::string& root, const std::string& rel_path, int depth) {
  const std::string dir_path = rel_path.empty() ? root : root + "/" + rel_path;
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) {
    LogOpenFailed(rel_path, errno);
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
    const std::string full = root + "/" + child;
    struct stat st;
    // A symbolic link is not followed: the walk stays inside the tree.
    if (::lstat(full.c_str(), &st) != 0) {
      if (EntryStatFailed(full, rel_path, errno)) continue;
      ::closedir(dir);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (depth < 2) {
      discovered_dirs_++;
      if (resync_start_ts_.load() < static_cast<int64_t>(st.st_mtime)) QueueDir(child);
      if (!WalkDirs(root, child, depth + 1)) result = false;
    } else {
      gather_work_queue_.add(full, this);
    }
  }
  if (errno != 0) {
    LogReadFailed(root, rel_path, errno);
    result = false;
  }
  ::closedir(dir);
  return result;
}

bool ResyncJobBase::SyncTree(const std::string& root, unsigned gather_slaves, unsigned sync_slaves) {
  if (!StartGatherSlaves(gather_slaves, root)) {
    SetStatus(RESYNC_JOB_FAILED);
    return false;
  }
  if (!StartSyncSlaves(sync_slaves)) {
    SetStatus(RESYNC_JOB_FAILED);
    StopGatherSlaves(true, false);
    JoinGatherSlaves();
    return false;
  }
  discovered_dirs_ = 0;
  queued_dirs_ = 0;
  if (!CheckTopLevelDir(root) || !WalkDirs(root, "", 0)) {
    SetStatus(RESYNC_JOB_FAILED);
    StopGatherSlaves(true, false);
    StopSyncSlaves(true, false);
    JoinSyncSlaves();
    JoinGatherSlaves();
    return false;
  }
  // A normal end lets the walks finish and both queues drain; after an
  // abort everything stops at once.
  StopGatherSlaves(false, !abort_requested_);
  JoinGatherSlaves();
  StopSyncSlaves(false, !abort_requested_);
  JoinSyncSlaves();
  return true;
}

bool ResyncJobBase::WaitSlavesStopped() {
  for (auto& g : gather_slaves_) g->WaitNotRunning();
  bool errors = false;
  for (auto& f : file_sync_slaves_) {
    if (!f) continue;
    f->WaitNotRunning();
    uint64_t synced = 0, failed = 0;
    CountFileSlave(*f, &synced, &failed);
    if (failed != 0) errors = true;
  }
  for (auto& d : dir_sync_slaves_) {
    if (!d) continue;
    d->WaitNotRunning();
    auto* c = dynamic_cast<MirrorDirSyncSlaveCounters*>(d.get());
    if (c != nullptr && c->dirs_failed() != 0) errors = true;
  }
  return errors;
}

void ResyncJobBase::StopSlavesAfterFault() {
  RequestAbort(true);
  for (auto& g : gather_slaves_) g->WaitNotRunning();
  for (auto& f : file_sync_slaves_)
    if (f) f->WaitNotRunning();
  for (auto& d : dir_sync_slaves_)
    if (d) d->WaitNotRunning();
}
