#include "common/multi_work_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cmath>

#include "common/abstract_app.h"
#include "common/cidr_names.h"
#include "common/exceptions.h"
#include "common/list_work_container.h"
#include "common/logger.h"
#include "common/process_registry.h"

namespace {

// Waiter states. Only the waiter moves kIdle -> kSleeping, only the waker
// sets kWoken, so the waker knows whether a futex wake is needed at all.
constexpr uint32_t kIdle = 0;
constexpr uint32_t kSleeping = 1;
constexpr uint32_t kWoken = 2;

// A worker that just ran out of work polls its word this many times before
// it sleeps: under a stream of requests the next add then finds it awake
// and costs neither a futex wake nor a context switch. A few microseconds:
// a longer poll takes the CPU from the listeners when the host is busy.
constexpr int kWaitSpins = 400;
// Tries at the queue's mutex before blocking on it; the holders keep it for
// a few hundred nanoseconds.
constexpr int kLockSpins = 200;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

void LockSpinning(std::mutex& m) {
  for (int i = 0; i < kLockSpins; i++) {
    if (m.try_lock()) return;
    CpuRelax();
  }
  m.lock();
}

}  // namespace

int CombineIDs(int id1, int id2) {
  if (id1 < 0 || id2 < 0) {
    ZLOG_ERR(LogTopic::General, "id1={} and id2={} must be non-negative integers.", id1, id2);
    return -1;
  }
  int digits = 1;
  for (int v = id2; v >= 10; v /= 10) digits++;
  // Compared in double before narrowing, so that a large id1 cannot overflow.
  double v = static_cast<double>(id1) * std::pow(10.0, digits) + id2;
  if (v > static_cast<double>(INT_MAX)) {
    ZLOG_ERR(LogTopic::General, "id1={} and id2={} Combined ID exceeds max int.", id1, id2);
    return -1;
  }
  return static_cast<int>(static_cast<int64_t>(v));
}

MultiWorkQueue::MultiWorkQueue(uint16_t queue_id, uint16_t direct_log_threshold_ms, const WorkSettings* settings)
    : queue_id_(queue_id),
      direct_log_threshold_ms_(direct_log_threshold_ms),
      settings_(settings ? settings : &WorkSettings::Defaults()),
      direct_works_(new ListWorkContainer()),
      indirect_works_(new ListWorkContainer()),
      containers_{direct_works_, indirect_works_} {}

MultiWorkQueue::~MultiWorkQueue() {
  delete direct_works_;
  delete indirect_works_;
}

void MultiWorkQueue::AddDirectWork(Work* work, uint32_t user) {
  if (work == nullptr) {
    ZLOG_ERR(LogTopic::WorkQueues, "Refused a null direct work");
    return;
  }
  int cidr = work->GetCidrId();
  Waiter* wake = nullptr;
  {
    LockSpinning(mutex_);
    std::lock_guard<std::mutex> lk(mutex_, std::adopt_lock);
    direct_works_->AddWork(work, user);
    pending_by_cidr_[cidr]++;
    nr_pending_++;
    nr_direct_pending_++;
    wake = PickWaiterUnlocked();
  }
  Signal(wake);
}

void MultiWorkQueue::AddDirectWorks(const std::vector<Work*>& works, uint32_t user) {
  Waiter* wake = nullptr;
  {
    LockSpinning(mutex_);
    std::lock_guard<std::mutex> lk(mutex_, std::adopt_lock);
    for (Work* work : works) {
      if (work == nullptr) {
        ZLOG_ERR(LogTopic::WorkQueues, "Refused a null direct work");
        continue;
      }
      direct_works_->AddWork(work, user);
      pending_by_cidr_[work->GetCidrId()]++;
      nr_pending_++;
      nr_direct_pending_++;
    }
    wake = PickWaiterUnlocked();
  }
  // One worker per pass: each pick counts its worker as waking, so a worker
  // that already handed the wake-up on leaves nothing to pick here.
  while (wake != nullptr) {
    Signal(wake);
    LockSpinning(mutex_);
    std::lock_guard<std::mutex> lk(mutex_, std::adopt_lock);
    wake = PickWaiterUnlocked();
  }
}

void MultiWorkQueue::AddIndirectWork(Work* work, uint32_t user) {
  if (work == nullptr) {
    ZLOG_ERR(LogTopic::WorkQueues, "Refused a null indirect work");
    return;
  }
  int cidr = work->GetCidrId();
  Waiter* wake = nullptr;
  {
    LockSpinning(mutex_);
    std::lock_guard<std::mutex> lk(mutex_, std::adopt_lock);
    indirect_works_->AddWork(work, user);
    pending_by_cidr_[cidr]++;
    nr_pending_++;
    wake = PickWaiterUnlocked();
  }
  Signal(wake);
}

void MultiWorkQueue::AddPersonalWork(Work* work, PersonalWorkQueue* list) {
  if (work == nullptr || list == nullptr) {
    ZLOG_ERR(LogTopic::WorkQueues, "Refused a personal work without work or list");
    delete work;
    return;
  }
  Waiter* wake = nullptr;
  {
    LockSpinning(mutex_);
    std::lock_guard<std::mutex> lk(mutex_, std::adopt_lock);
    list->AddUnlocked(work);
    // Only the addressee can take it; when it is not idle it is running or
    // already woken, and looks at its list before anything else.
    for (Waiter* head : idle_) {
      for (Waiter* w = head; w != nullptr; w = w->next) {
        if (w->list == list) {
          wake = w;
          break;
        }
      }
      if (wake != nullptr) break;
    }
    if (wake != nullptr) {
      UnlinkUnlocked(wake);
      nr_waking_[wake->kind]++;
    }
  }
  Signal(wake);
}

void MultiWorkQueue::UnlinkUnlocked(Waiter* w) {
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    idle_[w->kind] = w->next;
  }
  if (w->next != nullptr) w->next->prev = w->prev;
  w->prev = w->next = nullptr;
}

MultiWorkQueue::Waiter* MultiWorkQueue::PickWaiterUnlocked() {
  // Woken direct-only workers are counted against the direct works first,
  // the woken general workers against everything left.
  uint64_t direct_left =
      nr_direct_pending_ > nr_waking_[kDirectOnly] ? nr_direct_pending_ - nr_waking_[kDirectOnly] : 0;
  uint64_t left = direct_left + (nr_pending_ - nr_direct_pending_);
  if (left <= nr_waking_[kGeneral]) return nullptr;
  // A direct work goes to a direct-only worker when one is idle, which keeps
  // the general workers for the works only they may take.
  int kind = direct_left > 0 && idle_[kDirectOnly] != nullptr ? kDirectOnly : kGeneral;
  Waiter* w = idle_[kind];
  if (w == nullptr) return nullptr;
  UnlinkUnlocked(w);
  nr_waking_[kind]++;
  return w;
}

void MultiWorkQueue::Signal(Waiter* w) {
  if (w == nullptr) return;
  // The waiter cannot leave before it sees kWoken, so `w` is alive for the
  // exchange; after that a wake may reach a frame already left, which at
  // worst is one spurious futex return for whoever waits there.
  uint32_t* word = reinterpret_cast<uint32_t*>(&w->state);
  if (w->state.exchange(kWoken, std::memory_order_release) == kSleeping) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void MultiWorkQueue::WaitUnlocked(std::unique_lock<std::mutex>& lk, Waiter& me) {
  me.state.store(kIdle, std::memory_order_relaxed);
  me.prev = nullptr;
  me.next = idle_[me.kind];
  if (me.next != nullptr) me.next->prev = &me;
  idle_[me.kind] = &me;
  lk.unlock();
  uint32_t* word = reinterpret_cast<uint32_t*>(&me.state);
  for (int i = 0; i < kWaitSpins && me.state.load(std::memory_order_relaxed) != kWoken; i++) CpuRelax();
  for (;;) {
    uint32_t s = me.state.load(std::memory_order_acquire);
    if (s == kWoken) break;
    if (s == kIdle && !me.state.compare_exchange_strong(s, kSleeping, std::memory_order_acquire)) continue;
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
  }
  LockSpinning(mutex_);
  lk = std::unique_lock<std::mutex>(mutex_, std::adopt_lock);
  nr_waking_[me.kind]--;
}

bool MultiWorkQueue::CanAddWork(int id1, int id2) {
  int key = CombineIDs(id1, id2);
  std::lock_guard<std::mutex> lk(mutex_);
  auto p = pending_by_cidr_.find(key);
  if (p != pending_by_cidr_.end() && p->second != 0) {
    ZLOG_CTX(LogTopic::S3, "cidr={} nr_pending={}", key, p->second);
    return false;
  }
  auto s = cidr_stats_.raw_vals.find(key);
  uint32_t busy = s == cidr_stats_.raw_vals.end() ? 0 : s->second.busy_workers;
  if (busy > 1) {
    ZLOG_CTX(LogTopic::S3, "cidr={} nr_busy={}", key, busy);
    return false;
  }
  ZLOG_CTX(LogTopic::S3, "cidr={} nr_pending={} nr_busy={}", key, 0, busy);
  return true;
}

void MultiWorkQueue::FoldWorkerStatsUnlocked(const HighResolutionCidrStatsMap& worker_stats, int pre_cidr_id) {
  for (const auto& [cidr, entry] : worker_stats.raw_vals) {
    cidr_stats_.raw_vals[cidr].AddTraffic(entry);
  }
  if (pre_cidr_id == kBusyReleased) return;
  HighResolutionStats& pre = cidr_stats_.raw_vals[pre_cidr_id];
  if (pre.busy_workers != 0) {
    ZLOG_CTX(LogTopic::WorkQueues, "Decrease busy workers pre_cidr_id={} busy_workers={}", pre_cidr_id,
             pre.busy_workers);
    pre.busy_workers--;
  }
}

void MultiWorkQueue::CountWorkRunElsewhere(int cidr_id, const HighResolutionCidrStatsMap& traffic) {
  std::lock_guard<std::mutex> lk(mutex_);
  cidr_stats_.raw_vals[cidr_id].work_reqs++;
  for (const auto& [cidr, entry] : traffic.raw_vals) cidr_stats_.raw_vals[cidr].AddTraffic(entry);
}

void MultiWorkQueue::DecPendingUnlocked(Work* w, bool direct) {
  uint64_t& n = pending_by_cidr_[w->GetCidrId()];
  if (n > 0) n--;
  if (nr_pending_ > 0) nr_pending_--;
  if (direct && nr_direct_pending_ > 0) nr_direct_pending_--;
}

int MultiWorkQueue::ChooseContainerUnlocked() {
  int i = (last_container_ + 1) % 2;
  if (containers_[i]->IsEmpty()) i = 1 - i;
  if (containers_[i]->IsEmpty()) return -1;
  return i;
}

Work* MultiWorkQueue::PersonalPathUnlocked(PersonalWorkQueue* list, bool direct_only) {
  Work* w = list->PopUnlocked();
  if (!w->IsDelayFromResyncOplog() ||
      !settings_->resync_oplog_delay_ignore_readonly_io.load(std::memory_order_relaxed)) {
    return w;
  }
  AbstractWorkContainer* c = nullptr;
  int index = -1;
  if (direct_only) {
    c = direct_works_;
  } else {
    index = ChooseContainerUnlocked();
    if (index < 0) return w;
    c = containers_[index];
  }
  Work* head = c->PeekWork();
  if (head == nullptr || !head->CanSkipResyncOplogDelay()) return w;
  if (!direct_only) last_container_ = index;
  Work* s = c->GetAndPopNextWork();
  if (s == nullptr) return w;
  delete w;  // the delay is dropped in favour of a work that may skip it
  DecPendingUnlocked(s, c == direct_works_);
  return s;
}

Work* MultiWorkQueue::FetchWork(const HighResolutionCidrStatsMap& worker_stats, int pre_cidr_id,
                                PersonalWorkQueue* list) {
  LockSpinning(mutex_);
  std::unique_lock<std::mutex> lk(mutex_, std::adopt_lock);
  FoldWorkerStatsUnlocked(worker_stats, pre_cidr_id);
  Work* w = nullptr;
  Waiter me;
  me.list = list;
  me.kind = kGeneral;
  for (;;) {
    if (list != nullptr && !list->IsEmptyUnlocked()) {
      w = PersonalPathUnlocked(list, false);
      break;
    }
    if (nr_pending_ > 0) {
      int i = ChooseContainerUnlocked();
      if (i < 0) throw Exception("Wont reach here: FetchWork got nothing");
      last_container_ = i;
      w = containers_[i]->GetAndPopNextWork();
      if (w == nullptr) throw Exception("Wont reach here: FetchWork got nothing");
      DecPendingUnlocked(w, i == 0);
      break;
    }
    WaitUnlocked(lk, me);
  }
  cidr_stats_.raw_vals[w->GetCidrId()].busy_workers++;
  Waiter* wake = PickWaiterUnlocked();
  lk.unlock();
  Signal(wake);
  return w;
}

Work* MultiWorkQueue::FetchDirectWork(const HighResolutionCidrStatsMap& worker_stats, int pre_cidr_id,
                                      PersonalWorkQueue* list) {
  LockSpinning(mutex_);
  std::unique_lock<std::mutex> lk(mutex_, std::adopt_lock);
  FoldWorkerStatsUnlocked(worker_stats, pre_cidr_id);
  Work* w = nullptr;
  bool from_direct = false;
  Waiter me;
  me.list = list;
  me.kind = kDirectOnly;
  for (;;) {
    if (list != nullptr && !list->IsEmptyUnlocked()) {
      w = PersonalPathUnlocked(list, true);
      break;
    }
    if (!direct_works_->IsEmpty()) {
      w = direct_works_->GetAndPopNextWork();
      DecPendingUnlocked(w, true);
      from_direct = true;
      break;
    }
    WaitUnlocked(lk, me);
  }
  cidr_stats_.raw_vals[w->GetCidrId()].busy_workers++;
  Waiter* wake = PickWaiterUnlocked();
  lk.unlock();
  Signal(wake);
  if (from_direct && w->timed()) {
    uint32_t elapsed = w->create_time().ElapsedMicro();
    int level = static_cast<uint64_t>(direct_log_threshold_ms_) * 1000 < elapsed ? LogInfo : LogCtx;
    if (LogEnabled(LogTopic::WorkQueues, level)) {
      uint64_t pending = NrPending();
      ZLOG(LogTopic::WorkQueues, level, "Get dwork={} queued={} pending_works={}", fmt::ptr(w),
           Time::Print(elapsed), pending);
    }
  }
  return w;
}

void MultiWorkQueue::EndBusy(int cidr_id) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = cidr_stats_.raw_vals.find(cidr_id);
  if (it != cidr_stats_.raw_vals.end() && it->second.busy_workers != 0) it->second.busy_workers--;
}

void MultiWorkQueue::IncNumWorkers() {
  std::lock_guard<std::mutex> lk(mutex_);
  cidr_stats_.raw_vals[-1].busy_workers++;
}

void MultiWorkQueue::ReplaceIndirectWorkList(AbstractWorkContainer* container) {
  if (container == nullptr) return;
  delete indirect_works_;
  indirect_works_ = container;
  containers_[1] = container;
}

void MultiWorkQueue::ConvertStatsToStr(std::string& general, std::string& direct, std::string& busy) {
  CidrNames* cidrs = ProcessRegistry::Get().cidr_names.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> lk(mutex_);
  general = indirect_works_->StatsToStr();
  direct = direct_works_->StatsToStr();
  for (const auto& [cidr, e] : cidr_stats_.raw_vals) {
    std::string name = cidrs ? cidrs->IdToCidr(cidr) : std::to_string(cidr);
    busy += fmt::format("* Cidr={} BusyWorkers={} WorkReqsPerSec={} BytesReadPerSec={} BytesWrittenPerSec={}\n",
                        name, e.busy_workers, e.work_reqs, e.bytes_read, e.bytes_written);
  }
}

HighResolutionCidrStatsMap MultiWorkQueue::TakeStatsSample() {
  std::lock_guard<std::mutex> lk(mutex_);
  HighResolutionCidrStatsMap sample = cidr_stats_;
  for (const auto& [cidr, n] : pending_by_cidr_) {
    sample.raw_vals[cidr].pending_works = static_cast<uint32_t>(n);
  }
  cidr_stats_.Clear();
  return sample;
}

void MultiWorkQueue::ContainerSizes(uint64_t* general, uint64_t* direct) {
  std::lock_guard<std::mutex> lk(mutex_);
  *general = indirect_works_->GetSize();
  *direct = direct_works_->GetSize();
}

uint64_t MultiWorkQueue::NrPending() {
  std::lock_guard<std::mutex> lk(mutex_);
  return nr_pending_;
}
