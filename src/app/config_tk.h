// Brings a worker pool or the stream listeners to a configured size while the
// daemon runs, and joins what was taken out of service. The caller owns the
// lists and holds the lock over them (the App's modules lock, exclusive) for
// a whole adjustment; nothing here locks a list. Threads taken out of service
// move from their list to the caller's collection list, so each is in exactly
// one; the caller joins and deletes them with JoinThreadList after releasing
// its lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/worker.h"

class AbstractApp;
class MultiWorkQueue;
class ServerHost;
class Thread;

namespace ConfigTk {

// One pool: the workers of `*workers` that serve `queue` with `work_type`.
struct WorkerArgs {
  uint32_t count = 0;
  std::list<Worker*>* workers = nullptr;
  std::weak_ptr<MultiWorkQueue> queue;
  QueueWorkType work_type = QueueWorkType_General;
  uint32_t buf_size = 0;
  // One "{}" for the worker's number (its index + 1).
  std::string name_fmt;
  uint32_t extra_buf_size = 0;
  int32_t nice_delta = 0;
  // Starts new workers (StartWorker); null: the calling thread's application.
  AbstractApp* app = nullptr;
};

// Running workers become `count`: finishing ones are taken back first, the
// rest are made with indices after the highest present, a surplus is asked
// to finish after its current work, and stopped ones move to `gc`.
void DynamicAdjustWorkers(WorkerArgs& args, std::list<Thread*>& gc);
// The running workers of the pool; adds the stopping and finishing ones to
// the first two counters and raises `highest` to the highest index of any.
int QueryWorkers(const WorkerArgs& args, int& stopping, int& finishing, int& highest);
// Takes back up to `limit` finishing workers, oldest first; how many.
int ResumeWorkers(const WorkerArgs& args, int& limit);
// Makes and starts `n` workers, indices from highest + 1; how many run. A
// worker whose thread could not be started is reported and deleted, never
// left in the list to be counted as running.
int IncreaseWorkers(const WorkerArgs& args, int n, int highest);
// Moves stopped workers to `gc` (newest first) and asks up to `surplus`
// running ones to finish.
void ScanWorkers(const WorkerArgs& args, int surplus, std::list<Thread*>& gc);
// Asks one worker to finish and wakes it with a dummy work; true when this
// call set the request.
bool FinishAndStop(Worker* worker);

// Listeners become `count` (at least one): new ones "connlis{}" are started
// through the host's application and join the rotation; the newest are taken
// out first, leaving the rotation before they are asked to stop, and move to
// `gc`. Their connections close when their loop ends.
template <class Listener>
void DynamicAddOrStopConnListeners(std::vector<std::unique_ptr<Listener>>& listeners, std::list<Thread*>& gc,
                                   unsigned count, unsigned nr_work_queues, bool polling, ServerHost* host);

// Waits for one thread, 2 s and then without limit after a warning.
void WaitForModuleTermination(Thread* thread);
// Waits for every thread of the list, then deletes each and nulls its entry.
void JoinThreadList(std::list<Thread*>& threads);

// The forms the management role uses; the storage daemon carries them.
void DynamicAdjustWorkersForMgr(WorkerArgs& args, std::list<Thread*>& gc);
// The workers of the pool in any state.
int QueryWorkers(const WorkerArgs& args);
// Makes and starts workers with indices from `from` to count - 1.
void IncreaseWorkers(const WorkerArgs& args, unsigned from);
// Stops up to `n` of the pool's workers at once, newest first, into `gc`.
void ScanWorkersForMgr(const WorkerArgs& args, int n, std::list<Thread*>& gc);
// Sets the thread's stop flag and wakes it with a dummy work.
void StopWorker(Worker* worker);
// A pool the caller owns outright: grows with plain starts, shrinks from the
// back by stopping, joining and deleting.
void AdjustWorkersOutApp(unsigned count, const std::string& prefix, const std::shared_ptr<MultiWorkQueue>& queue,
                         QueueWorkType work_type, std::list<std::unique_ptr<Worker>>& workers);

}  // namespace ConfigTk
