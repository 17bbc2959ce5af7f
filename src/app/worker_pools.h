// The daemon's worker threads: the per-osd pools (normal, direct, unlink, S3
// get, put and unlink, erasure-coded redo), the control and S3 ping pools, the
// queue each worker serves and the CPU sets the stream listeners and the
// per-osd pools start on. Owned by the App. Built on the main thread before
// the start (Create, PlaceCpus); the lists are then read by any thread under
// lock() shared, and changed by the run-time pool adjustment and DeleteAll
// under it exclusive. The started flag has a mutex of its own.
#pragma once

#include <sched.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

class MultiWorkQueue;
class Thread;
class Worker;
struct WorkerBufSizes;

// How many workers each pool has and the buffers they run with (the
// configuration's names).
struct WorkerPoolCounts {
  unsigned nr_work_queues = 1;
  unsigned nr_workers = 1;
  unsigned nr_threads_control = 0;
  unsigned nr_threads_s3_get = 0;
  unsigned nr_threads_s3_put = 0;
  unsigned nr_threads_unlink = 0;
  unsigned nr_threads_s3_unlink = 0;
  unsigned nr_threads_ec_redo = 0;
  uint64_t worker_bufsize = 0;
  uint64_t worker_extra_bufsize = 0;
  // Only logged here; they take effect in PlaceCpus and the start.
  bool enable_listener_numa_affinity = false;
  bool enable_worker_numa_affinity = false;
};

class AbstractApp;
class Config;

// The counts and buffers of the configuration.
WorkerPoolCounts WorkerPoolCountsOf(const Config& c);

class WorkerPools {
 public:
  using QueueMap = std::map<uint16_t, std::shared_ptr<MultiWorkQueue>>;

  // The queues the pools serve, all made by the App: per request queue index
  // the osds' queues, the osds' queues of the other kinds, and the shared
  // control and S3 ping queues.
  struct Queues {
    std::map<uint16_t, QueueMap>& requests;
    QueueMap& unlink;
    QueueMap& s3_unlink;
    QueueMap& s3_get;
    QueueMap& s3_put;
    QueueMap& ec_redo;
    std::shared_ptr<MultiWorkQueue> control;
    std::shared_ptr<MultiWorkQueue> s3ping;
  };

  WorkerPools() = default;
  ~WorkerPools();
  WorkerPools(const WorkerPools&) = delete;
  WorkerPools& operator=(const WorkerPools&) = delete;

  // Creates every pool's workers (not started), logging the counts. Throws
  // InvalidConfigException when a request queue would have no worker. Every
  // request queue index gets its entry in `queues.requests`, with or without
  // osds.
  void Create(const WorkerPoolCounts& counts, const Queues& queues);

  // Chooses the CPUs: with listener affinity each listener in turn takes the
  // last free core of its NUMA node (`bind`, or the index modulo the node
  // count); with worker affinity each osd's pools get every core of the
  // osd's node. `cores` lists each node's cores. Without a node to choose
  // from nothing is bound; a node without cores ends the placement there,
  // logged.
  void PlaceCpus(std::map<int, std::list<int>> cores, int numa_count, int bind, unsigned nr_listeners,
                 bool listener_affinity, const std::list<uint16_t>& osds, bool worker_affinity);

  // Starts the lists (normal, S3, control in this order), each worker on its
  // osd's CPU set when `worker_affinity` is on and one was placed, then marks
  // the pools started.
  void StartAll(bool worker_affinity);
  // Also records the queue of a worker made after Create (the run-time
  // adjustment's); lock() held exclusive then.
  void StartWorker(Worker* worker, bool worker_affinity);
  // Drops the records of threads the adjustment took out of the lists.
  void ForgetUnlocked(const std::list<Thread*>& gone);
  // The run-time adjustment: the request, control, S3 and unlink pools to
  // `counts` (the redo and S3 ping pools keep their size), new workers
  // started through `app`; what goes out of service is appended to
  // `stopped` and forgotten. lock() held exclusive.
  void AdjustUnlocked(const WorkerPoolCounts& counts, const Queues& queues, AbstractApp* app,
                      std::list<Thread*>& stopped);
  // Asks every worker to stop and wakes each with a dummy work.
  void StopAll();
  // Waits for every worker with `join` (its time limit and warnings), then
  // marks the pools no longer started.
  void JoinAll(const std::function<void(Thread*)>& join);
  void DeleteAll();

  // The queue the worker serves; null once it is gone or for a stranger.
  std::shared_ptr<MultiWorkQueue> QueueOf(Worker* worker) const;
  // Whether the workers run (between StartAll and JoinAll). A caller that
  // must post to running workers only holds started_mutex() meanwhile.
  std::mutex& started_mutex() const { return started_mutex_; }
  bool StartedUnlocked() const { return started_; }

  std::shared_mutex& lock() { return lock_; }
  const std::list<Worker*>& workers() const { return workers_; }
  const std::list<Worker*>& control_workers() const { return control_workers_; }
  const std::list<Worker*>& s3_workers() const { return s3_workers_; }
  // The lists as the run-time adjustment changes them; lock() held exclusive.
  std::list<Worker*>& WorkersUnlocked() { return workers_; }
  std::list<Worker*>& ControlWorkersUnlocked() { return control_workers_; }
  std::list<Worker*>& S3WorkersUnlocked() { return s3_workers_; }
  const std::map<int, cpu_set_t>& listener_cpu_sets() const { return listener_cpu_sets_; }
  const std::map<uint16_t, cpu_set_t>& worker_cpu_sets() const { return worker_cpu_sets_; }

 private:
  void CreateWorkersByQueueMap(unsigned count, const std::string& prefix, int type, const QueueMap& map,
                               const WorkerBufSizes& sizes, std::list<Worker*>& list);
  void CreateWorkers(unsigned count, const std::string& prefix, int type,
                     const std::shared_ptr<MultiWorkQueue>& queue, std::list<Worker*>& list, uint64_t bufsize,
                     int nice_delta);
  // One pool per queue of the map (names get "-k" for the k-th osd when
  // there are several), and one pool of one queue.
  static void AdjustPools(unsigned count, const QueueMap& queues, const std::string& name_fmt,
                          const WorkerPoolCounts& counts, AbstractApp* app, std::list<Worker*>& workers,
                          std::list<Thread*>& stopped);
  static void AdjustPool(unsigned count, const std::shared_ptr<MultiWorkQueue>& queue,
                         const std::string& name_fmt, const WorkerPoolCounts& counts, AbstractApp* app,
                         std::list<Worker*>& workers, std::list<Thread*>& stopped, int nice_delta);
  Worker* NewWorker(const std::string& name, const std::shared_ptr<MultiWorkQueue>& queue, int type,
                    const WorkerBufSizes& sizes, int index);

  std::shared_mutex lock_;
  std::list<Worker*> workers_;
  std::list<Worker*> control_workers_;
  std::list<Worker*> s3_workers_;
  // The queue each worker serves (the worker keeps only its own weak copy).
  std::unordered_map<Worker*, std::weak_ptr<MultiWorkQueue>> worker_queues_;
  std::map<int, cpu_set_t> listener_cpu_sets_;
  std::map<uint16_t, cpu_set_t> worker_cpu_sets_;
  mutable std::mutex started_mutex_;
  bool started_ = false;
};
