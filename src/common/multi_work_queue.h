// The queue a pool of Workers serves: direct works (any worker), indirect
// works (general workers only) and personal works (one worker, first). Shared
// by the app (owner), the producers and the statistics collector; workers hold
// weak references. Every public call may come from any thread; all state
// lives under `mutex_`, and adders signal after releasing it.
//
// Waking: an idle worker sleeps on a word of its own, linked on the idle list
// of its kind. An add wakes at most one of them, and none when the workers
// already woken and not yet back under the mutex are enough for the queued
// works; a worker that takes a work hands the wake-up on when works are left
// uncovered. So one request costs one wake-up, not one per condition.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/abstract_work_container.h"
#include "common/high_resolution_stats.h"
#include "common/personal_work_queue.h"
#include "common/work.h"
#include "common/work_settings.h"

// What the stream listeners see of a work queue.
class TCPServerWorkQueue {
 public:
  virtual ~TCPServerWorkQueue() = default;
  virtual void AddDirectWork(Work* work, uint32_t user) = 0;
  virtual void AddIndirectWork(Work* work, uint32_t user) = 0;
  // Counts a work of this queue that its producer ran itself (a listener
  // that answered a request at once), of network `cidr_id`: one request and
  // its traffic, as a worker's next fetch folds what it ran.
  virtual void CountWorkRunElsewhere(int /*cidr_id*/, const HighResolutionCidrStatsMap& /*traffic*/) {}
};

// Combines two non-negative numbers into one key by decimal concatenation:
// (3, 1057) -> 31057. -1 (logged) for a negative input or a key above INT_MAX.
int CombineIDs(int id1, int id2);

class MultiWorkQueue : public TCPServerWorkQueue {
 public:
  // `settings` outlives the queue; null means the built-in defaults.
  MultiWorkQueue(uint16_t queue_id, uint16_t direct_log_threshold_ms, const WorkSettings* settings = nullptr);
  ~MultiWorkQueue() override;
  MultiWorkQueue(const MultiWorkQueue&) = delete;
  MultiWorkQueue& operator=(const MultiWorkQueue&) = delete;

  // The queue takes ownership of `work`. A null work is refused (logged).
  void AddDirectWork(Work* work, uint32_t user) override;
  void AddIndirectWork(Work* work, uint32_t user) override;
  void CountWorkRunElsewhere(int cidr_id, const HighResolutionCidrStatsMap& traffic) override;
  // Several direct works at once, all queued before the first worker is
  // woken: a woken worker often takes the adder's CPU at once, and then it
  // wakes the next worker itself (the hand-on of a fetch) instead of the
  // later works waiting until the adder runs again. Null works are refused
  // (logged); the queue owns the others.
  void AddDirectWorks(const std::vector<Work*>& works, uint32_t user);
  void AddPersonalWork(Work* work, PersonalWorkQueue* list);

  // True when no work with the combined key is queued and at most one worker
  // is busy with one.
  bool CanAddWork(int id1, int id2);

  // Next work for a general worker (personal, then indirect and direct in
  // turn); blocks until there is one. Folds `worker_stats` (the worker's last
  // finished work, of network `pre_cidr_id`) into the queue's statistics.
  // Throws Exception when the counts and containers disagree.
  Work* FetchWork(const HighResolutionCidrStatsMap& worker_stats, int pre_cidr_id, PersonalWorkQueue* list);
  // Next work for a direct-only worker: personal, then direct; never indirect.
  Work* FetchDirectWork(const HighResolutionCidrStatsMap& worker_stats, int pre_cidr_id, PersonalWorkQueue* list);

  // A starting worker counts as busy on network -1 until its first fetch.
  void IncNumWorkers();

  // A work that tells its waiter it is done before its worker can fetch
  // again ends its worker's busy count here first, then answers
  // kBusyReleased from GetCidrId, which the worker hands to its next fetch
  // as the previous network: nothing is counted twice. Without this, a
  // caller woken by the work could find the worker still busy and have
  // its next work refused by CanAddWork.
  static constexpr int kBusyReleased = INT_MIN;
  void EndBusy(int cidr_id);

  // Installs a new indirect container (the queue owns it). Only before any
  // work is added and before workers start: it takes no lock.
  void ReplaceIndirectWorkList(AbstractWorkContainer* container);

  // Texts for the "msgqueuestats" debug command; `busy` is appended to.
  void ConvertStatsToStr(std::string& general, std::string& direct, std::string& busy);

  // One statistics sample: the traffic and busy counts since the last call
  // and the pending counts as they stand; empties the traffic figures.
  // `time_ms` is left for the caller to set.
  HighResolutionCidrStatsMap TakeStatsSample();

  uint16_t queue_id() const { return queue_id_; }
  const WorkSettings& settings() const { return *settings_; }
  uint64_t NrPending();
  // The works waiting in the general (indirect) and the direct container,
  // read together under the queue's mutex.
  void ContainerSizes(uint64_t* general, uint64_t* direct);

 private:
  // A worker waiting in a fetch; lives in the fetch's frame.
  struct Waiter {
    std::atomic<uint32_t> state{0};
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    PersonalWorkQueue* list = nullptr;
    int kind = 0;  // kDirectOnly or kGeneral
  };
  static constexpr int kDirectOnly = 0;
  static constexpr int kGeneral = 1;

  // Sleeps until an adder picks `me`; the mutex is released meanwhile.
  void WaitUnlocked(std::unique_lock<std::mutex>& lk, Waiter& me);
  void UnlinkUnlocked(Waiter* w);
  // The idle worker the queued works need next, unlinked and counted as
  // waking; null when the waking workers cover them. Signal it after unlock.
  Waiter* PickWaiterUnlocked();
  static void Signal(Waiter* w);
  void FoldWorkerStatsUnlocked(const HighResolutionCidrStatsMap& worker_stats, int pre_cidr_id);
  void DecPendingUnlocked(Work* w, bool direct);
  // Applies the resync-oplog rule to a personal work; returns the work to run.
  Work* PersonalPathUnlocked(PersonalWorkQueue* list, bool direct_only);
  int ChooseContainerUnlocked();

  const uint16_t queue_id_;
  const uint16_t direct_log_threshold_ms_;
  const WorkSettings* settings_;
  AbstractWorkContainer* direct_works_;
  AbstractWorkContainer* indirect_works_;
  std::mutex mutex_;
  Waiter* idle_[2] = {nullptr, nullptr};  // most recent first, by kind
  uint64_t nr_waking_[2] = {0, 0};
  uint64_t nr_direct_pending_ = 0;
  std::map<int, uint64_t> pending_by_cidr_;
  uint64_t nr_pending_ = 0;
  int last_container_ = 0;
  AbstractWorkContainer* containers_[2];
  HighResolutionCidrStatsMap cidr_stats_;
};
