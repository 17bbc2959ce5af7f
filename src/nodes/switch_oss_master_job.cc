#include "nodes/switch_oss_master_job.h"

#include <chrono>
#include <set>
#include <string>

#include "common/abstract_app.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "common/process_registry.h"
#include "common/worker.h"
#include "nodes/io_block_host.h"

namespace {

// The work uses none of its worker's buffers.
WorkerBufSizes SmallBuffers() {
  WorkerBufSizes s;
  s.bufin_len = 4096;
  s.bufout_len = 4096;
  s.extra_buf_len = 0;
  return s;
}

constexpr uint32_t kNoNetwork = UINT32_MAX;

}  // namespace

SwitchOssMasterJob::SwitchOssMasterJob(const std::list<uint16_t>& osd_ids, NodeType type, Clock& clock)
    : Thread("switchm"), node_type_(type), clock_(&clock) {
  const int64_t now = clock_->NowMs();
  std::set<uint16_t> distinct;
  for (uint16_t osd : osd_ids) {
    distinct.insert(osd);
    block_states_[osd] = IoBlockState::Idle;
    block_times_[osd] = now;
    block_flags_[osd] = false;
  }
  buildWorkers(static_cast<uint32_t>(distinct.size()));
}

SwitchOssMasterJob::SwitchOssMasterJob(uint32_t count, NodeType type, Clock& clock)
    : Thread("switchm"), node_type_(type), clock_(&clock) {
  buildWorkers(count);
}

void SwitchOssMasterJob::buildWorkers(uint32_t count) {
  queue_ = std::make_shared<MultiWorkQueue>(0, 1000);
  // With no worker a block would stay Queued for ever and the mgr's switch
  // would never complete.
  if (count == 0) count = 1;
  for (uint32_t i = 1; i <= count; i++)
    workers_.push_back(
        std::make_unique<Worker>("switchmw" + std::to_string(i), queue_, QueueWorkType_Direct, SmallBuffers()));
}

SwitchOssMasterJob::~SwitchOssMasterJob() { StopWorkers(); }

void SwitchOssMasterJob::StopWorkers() {
  // Every worker is told first: a wake-up work taken by a worker that was
  // not yet told would be spent on it, and the last one told would wait
  // for ever, with the daemon's exit joining it.
  for (auto& w : workers_) w->TerminateSelf();
  for (size_t i = 0; i < workers_.size(); i++) queue_->AddDirectWork(new DummyWork(), kNoNetwork);
  for (auto& w : workers_)
    if (w->handle() != 0 && !w->joined()) w->Join();
  workers_.clear();
}

IoBlockState SwitchOssMasterJob::BlockStateLocked(uint16_t osd) {
  auto it = block_states_.find(osd);
  if (it != block_states_.end()) return it->second;
  block_times_.emplace(osd, clock_->NowMs());
  block_flags_.emplace(osd, false);
  return block_states_[osd] = IoBlockState::Idle;
}

IoBlockState SwitchOssMasterJob::PeekBlockStateLocked(uint16_t osd) const {
  auto it = block_states_.find(osd);
  return it == block_states_.end() ? IoBlockState::Idle : it->second;
}

void SwitchOssMasterJob::SetBlockStateLocked(uint16_t osd, IoBlockState state) { block_states_[osd] = state; }

bool SwitchOssMasterJob::BeginBlockRequestLocked(uint16_t osd) {
  const IoBlockState state = PeekBlockStateLocked(osd);
  if (state != IoBlockState::Idle && state != IoBlockState::Blocked) return false;
  return held_requests_.insert(osd).second;
}

bool SwitchOssMasterJob::BlockRequestHeldLocked(uint16_t osd) const { return held_requests_.count(osd) != 0; }

void SwitchOssMasterJob::EndBlockRequestLocked(uint16_t osd, bool requested, bool manual) {
  held_requests_.erase(osd);
  if (!requested) return;
  block_states_[osd] = IoBlockState::Requested;
  block_times_[osd] = clock_->NowMs();
  block_flags_[osd] = manual;
}

bool SwitchOssMasterJob::BlockFlagLocked(uint16_t osd) { return block_flags_.emplace(osd, false).first->second; }

void SwitchOssMasterJob::SetBlockFlagLocked(uint16_t osd, bool flag) { block_flags_[osd] = flag; }

int64_t SwitchOssMasterJob::BlockElapsedMsLocked(uint16_t osd) {
  const int64_t now = clock_->NowMs();
  return now - block_times_.emplace(osd, now).first->second;
}

void SwitchOssMasterJob::SetBlockTimeNowLocked(uint16_t osd) { block_times_[osd] = clock_->NowMs(); }

void SwitchOssMasterJob::Signal() { job_cond_.notify_all(); }

void SwitchOssMasterJob::TerminateSelf() {
  Thread::TerminateSelf();
  // Under the job's mutex: the loop reads the stop flag holding it, so the
  // wake-up cannot fall between that read and its wait.
  std::lock_guard<std::mutex> lk(job_mutex_);
  job_cond_.notify_all();
}

IoBlockState SwitchOssMasterJob::BlockState(uint16_t osd) {
  std::lock_guard<std::mutex> lk(job_mutex_);
  return BlockStateLocked(osd);
}

bool SwitchOssMasterJob::BlockFlag(uint16_t osd) {
  std::lock_guard<std::mutex> lk(job_mutex_);
  return BlockFlagLocked(osd);
}

int64_t SwitchOssMasterJob::BlockElapsedMs(uint16_t osd) {
  std::lock_guard<std::mutex> lk(job_mutex_);
  return BlockElapsedMsLocked(osd);
}

bool SwitchOssMasterJob::isMaster() {
  IoBlockHost* host = ProcessRegistry::Get().io_block_host.load(std::memory_order_acquire);
  return host != nullptr && host->IsMaster();
}

ZarnErr SwitchOssMasterJob::CheckGroupBlockState(NodeType type, uint16_t group, bool flag) {
  if (!isMaster()) return ZarnErr_TryAgain;
  {
    std::lock_guard<std::mutex> lk(job_mutex_);
    auto key = std::make_pair(type, group);
    auto it = group_block_states_.find(key);
    if (it != group_block_states_.end()) {
      if (it->second != IoBlockState::Blocked) return ZarnErr_TryAgain;
      group_block_states_.erase(it);
      return ZarnErr_OK;
    }
    group_block_states_[key] = IoBlockState::Requested;
    if (type == NODETYPE_Oss) group_flag_ = flag;
  }
  Signal();
  return ZarnErr_TryAgain;
}

void SwitchOssMasterJob::UpdateGroupIdBlockState(NodeType type, uint16_t group, ZarnErr err) {
  if (!isMaster()) return;
  std::lock_guard<std::mutex> lk(job_mutex_);
  auto it = group_block_states_.find(std::make_pair(type, group));
  if (it == group_block_states_.end()) return;
  if (err != ZarnErr_OK)
    group_block_states_.erase(it);
  else
    it->second = IoBlockState::Blocked;
}

void SwitchOssMasterJob::RemoveInvalidGroupId(NodeType type, bool flag,
                                              const std::unordered_set<uint16_t>& valid) {
  if (!isMaster()) return;
  std::lock_guard<std::mutex> lk(job_mutex_);
  if (type == NODETYPE_Oss && group_flag_ != flag) return;
  for (auto it = group_block_states_.begin(); it != group_block_states_.end();) {
    if (it->first.first == type && valid.count(it->first.second) == 0)
      it = group_block_states_.erase(it);
    else
      ++it;
  }
}

void SwitchOssMasterJob::ClearBlockMap() {
  std::lock_guard<std::mutex> lk(job_mutex_);
  group_block_states_.clear();
}

void SwitchOssMasterJob::Run() {
  try {
    RegSignalHandler();
    for (auto& w : workers_) w->Start();
    runLoop();
    ZLOG_DBG(LogTopic::General, "Module stopped");
  } catch (std::exception& e) {
    HandleRunException(e);
  }
}

void SwitchOssMasterJob::runLoop() {
  while (true) {
    if (IsTerminating()) return;
    if (node_type_ == NODETYPE_Mgr && !isMaster()) {
      ClearBlockMap();
      if (WaitForTerminate(std::chrono::seconds(3))) return;
      continue;
    }
    std::unique_lock<std::mutex> lk(job_mutex_);
    while (true) {
      if (IsTerminating()) return;
      bool queued = false;
      if (node_type_ == NODETYPE_Oss || node_type_ == NODETYPE_Mds) {
        for (auto& [osd, state] : block_states_) {
          if (state != IoBlockState::Requested) continue;
          state = IoBlockState::Queued;
          queue_->AddDirectWork(new IoBlockWork(osd), kNoNetwork);
          queued = true;
        }
      } else if (node_type_ == NODETYPE_Mgr) {
        for (auto& [key, state] : group_block_states_) {
          if (state != IoBlockState::Requested) continue;
          state = IoBlockState::Queued;
          queue_->AddDirectWork(new IoBlockWork(key.first, key.second, group_flag_), kNoNetwork);
          queued = true;
        }
      }
      if (queued) break;
      // Every request and the stop request signal the condition after
      // changing what this loop reads, so an idle job sleeps until then.
      job_cond_.wait(lk);
    }
  }
}

void IoBlockWork::Process(char*, uint32_t, char*, uint32_t) {
  IoBlockHost* app = ProcessRegistry::Get().io_block_host.load(std::memory_order_acquire);
  if (app == nullptr) return;
  const uint32_t type = app->GetNodeType();
  if (type == NODETYPE_Oss || type == NODETYPE_Mds) {
    SwitchOssMasterJob* job = app->switch_master_job();
    if (job == nullptr) return;
    {
      std::lock_guard<std::mutex> lk(job->mutex());
      job->SetBlockStateLocked(osd_id, IoBlockState::Blocking);
    }
    app->BlockOsdNotify(osd_id);
    int64_t used = 0;
    {
      std::lock_guard<std::mutex> lk(job->mutex());
      job->SetBlockStateLocked(osd_id, IoBlockState::Blocked);
      used = job->BlockElapsedMsLocked(osd_id);
    }
    ZLOG_INFO(LogTopic::General, "Io block used={} osds={}", used, osd_id);
  }
  // The mgr role hands the group to the application's master notification;
  // the storage server has none.
}
