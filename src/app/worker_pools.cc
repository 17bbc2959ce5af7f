#include "app/worker_pools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "app/config_tk.h"
#include "common/config/config.h"
#include "common/exceptions.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "common/work.h"
#include "common/worker.h"

WorkerPoolCounts WorkerPoolCountsOf(const Config& c) {
  WorkerPoolCounts counts;
  counts.nr_work_queues = c.nr_work_queues.Val();
  counts.nr_workers = c.nr_workers.Val();
  counts.nr_threads_control = c.nr_threads_control.Val();
  counts.nr_threads_s3_get = c.nr_threads_s3_get.Val();
  counts.nr_threads_s3_put = c.nr_threads_s3_put.Val();
  counts.nr_threads_unlink = c.nr_threads_unlink.Val();
  counts.nr_threads_s3_unlink = c.nr_threads_s3_unlink.Val();
  counts.nr_threads_ec_redo = c.nr_threads_ec_redo.Val();
  counts.worker_bufsize = c.worker_bufsize.Val();
  counts.worker_extra_bufsize = c.worker_extra_bufsize.Val();
  counts.enable_listener_numa_affinity = c.enable_listener_numa_affinity.Val();
  counts.enable_worker_numa_affinity = c.enable_worker_numa_affinity.Val();
  return counts;
}

WorkerPools::~WorkerPools() { DeleteAll(); }

void WorkerPools::Create(const WorkerPoolCounts& c, const Queues& queues) {
  const unsigned n_queues = c.nr_work_queues;
  const unsigned nr_workers = c.nr_workers;
  ZLOG_INFO(LogTopic::General,
            "nr_work_queues={} nr_workers={} nr_dworkers={} nr_unlink_workers={} "
            "nr_s3_unlink_workers={} nr_s3get_workers={} nr_s3put_workers={}",
            n_queues, nr_workers, 1, c.nr_threads_unlink, c.nr_threads_s3_unlink, c.nr_threads_s3_get,
            c.nr_threads_s3_put);
  const std::pair<const char*, unsigned> counts[] = {{"nr_s3_get_workers", c.nr_threads_s3_get},
                                                     {"nr_s3_put_workers", c.nr_threads_s3_put},
                                                     {"nr_s3_unlink_workers", c.nr_threads_s3_unlink},
                                                     {"nr_unlink_workers", c.nr_threads_unlink},
                                                     {"nr_work_queues", n_queues},
                                                     {"nr_workers", nr_workers}};
  for (const auto& [name, value] : counts)
    if (value == 0) ZLOG_INFO(LogTopic::General, "{} is set to 0", name);
  ZLOG_INFO(LogTopic::General, "enable_listener_numa_affinity={} enable_worker_numa_affinity={}",
            c.enable_listener_numa_affinity, c.enable_worker_numa_affinity);
  // No queue may be left without workers: a queue nobody serves would hold
  // its requests for ever.
  if (n_queues == 0) throw InvalidConfigException("nr_work_queues must not be 0");
  if (nr_workers < n_queues) {
    throw InvalidConfigException(
        fmt::format("workers_per_queue is 0 nr_workers={} nr_work_queues={}", nr_workers, n_queues));
  }
  WorkerBufSizes sizes;
  sizes.bufin_len = c.worker_bufsize;
  sizes.bufout_len = c.worker_bufsize;
  sizes.extra_buf_len = c.worker_extra_bufsize;
  const unsigned per_queue = nr_workers / n_queues;
  for (unsigned q = 0; q < n_queues; q++) {
    QueueMap& map = queues.requests[static_cast<uint16_t>(q)];
    CreateWorkersByQueueMap(per_queue, fmt::format("w{}-", q), 1, map, sizes, workers_);
    unsigned k = 0;
    for (auto& [osd, queue] : map) {
      k++;
      std::string name = fmt::format("dw{}-1", q);
      if (map.size() > 1) name += "-" + std::to_string(k);
      workers_.push_back(NewWorker(name, queue, QueueWorkType_Direct, sizes, 0));
    }
  }
  CreateWorkers(c.nr_threads_control, "control", 1, queues.control, control_workers_, c.worker_bufsize, -1);
  CreateWorkersByQueueMap(c.nr_threads_s3_get, "s3getw", 1, queues.s3_get, sizes, s3_workers_);
  CreateWorkersByQueueMap(c.nr_threads_s3_put, "s3putw", 1, queues.s3_put, sizes, s3_workers_);
  CreateWorkersByQueueMap(c.nr_threads_unlink, "unlinkw", 1, queues.unlink, sizes, workers_);
  CreateWorkersByQueueMap(c.nr_threads_s3_unlink, "s3unlinkw", 1, queues.s3_unlink, sizes, workers_);
  CreateWorkers(4, "s3ping", 1, queues.s3ping, s3_workers_, c.worker_bufsize, 0);
  CreateWorkersByQueueMap(c.nr_threads_ec_redo, "ecredow", 1, queues.ec_redo, sizes, workers_);
}

void WorkerPools::CreateWorkersByQueueMap(unsigned count, const std::string& prefix, int type,
                                          const QueueMap& map, const WorkerBufSizes& sizes,
                                          std::list<Worker*>& list) {
  unsigned k = 0;
  for (auto& [osd, queue] : map) {
    k++;
    for (unsigned i = 0; i < count; i++) {
      std::string name = prefix + std::to_string(i + 1);
      if (map.size() > 1) name += "-" + std::to_string(k);
      list.push_back(NewWorker(name, queue, type, sizes, static_cast<int>(i)));
    }
  }
}

void WorkerPools::CreateWorkers(unsigned count, const std::string& prefix, int type,
                                const std::shared_ptr<MultiWorkQueue>& queue, std::list<Worker*>& list,
                                uint64_t bufsize, int nice_delta) {
  WorkerBufSizes sizes;
  sizes.bufin_len = bufsize;
  sizes.bufout_len = bufsize;
  sizes.extra_buf_len = 0;
  for (unsigned i = 0; i < count; i++) {
    Worker* w = NewWorker(prefix + std::to_string(i + 1), queue, type, sizes, static_cast<int>(i));
    w->set_nice_delta(nice_delta);
    list.push_back(w);
  }
}

Worker* WorkerPools::NewWorker(const std::string& name, const std::shared_ptr<MultiWorkQueue>& queue, int type,
                               const WorkerBufSizes& sizes, int index) {
  auto* w = new Worker(name, queue, static_cast<QueueWorkType>(type), sizes);
  w->set_index(index);
  worker_queues_[w] = queue;
  return w;
}

void WorkerPools::PlaceCpus(std::map<int, std::list<int>> cores, int numa_count, int bind, unsigned nr_listeners,
                            bool listener_affinity, const std::list<uint16_t>& osds, bool worker_affinity) {
  // Without a node to choose from, no thread gets a CPU set and all start
  // unbound.
  if (bind == -1 && numa_count <= 0) return;
  auto node_for = [&](unsigned i) { return bind != -1 ? bind : static_cast<int>(i % numa_count); };
  if (listener_affinity) {
    for (unsigned i = 0; i < nr_listeners; i++) {
      int node = node_for(i);
      std::list<int>& list = cores[node];
      if (list.empty()) {
        ZLOG_WARN(LogTopic::General, "No enough cores for epoll threads. numa_id {}", node);
        return;
      }
      int cpu = list.back();
      list.pop_back();
      cpu_set_t set;
      CPU_ZERO(&set);
      if (cpu < 1024) CPU_SET(cpu, &set);
      listener_cpu_sets_[static_cast<int>(i)] = set;
    }
  }
  if (worker_affinity) {
    for (uint16_t osd : osds) {
      int node = node_for(osd);
      const std::list<int>& list = cores[node];
      if (list.empty()) {
        ZLOG_WARN(LogTopic::General, "No enough cores in numa for normal workers");
        return;
      }
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : list)
        if (cpu < 1024) CPU_SET(cpu, &set);
      worker_cpu_sets_[osd] = set;
    }
  }
}

void WorkerPools::StartAll(bool worker_affinity) {
  for (auto* list : {&workers_, &s3_workers_, &control_workers_})
    for (Worker* w : *list) StartWorker(w, worker_affinity);
  std::lock_guard<std::mutex> lk(started_mutex_);
  started_ = true;
}

void WorkerPools::StartWorker(Worker* worker, bool worker_affinity) {
  worker_queues_[worker] = worker->queue();
  if (worker_affinity) {
    // All pools of an osd share the osd's set; a worker of a shared queue
    // (osd 0) has none unless one was recorded for 0.
    std::shared_ptr<MultiWorkQueue> q = QueueOf(worker);
    auto it = q ? worker_cpu_sets_.find(q->queue_id()) : worker_cpu_sets_.end();
    if (it != worker_cpu_sets_.end() && worker->StartOnCpuSet(it->second)) return;
  }
  worker->Start();
}

void WorkerPools::ForgetUnlocked(const std::list<Thread*>& gone) {
  for (Thread* t : gone) {
    for (auto it = worker_queues_.begin(); it != worker_queues_.end(); ++it) {
      if (static_cast<Thread*>(it->first) == t) {
        worker_queues_.erase(it);
        break;
      }
    }
  }
}

void WorkerPools::StopAll() {
  std::shared_lock lk(lock_);
  for (auto* list : {&workers_, &s3_workers_, &control_workers_}) {
    for (Worker* w : *list) w->TerminateSelf();
    for (Worker* w : *list) {
      std::shared_ptr<MultiWorkQueue> q = QueueOf(w);
      if (q) q->AddDirectWork(new DummyWork(), UINT32_MAX);
    }
  }
}

void WorkerPools::JoinAll(const std::function<void(Thread*)>& join) {
  for (auto* list : {&workers_, &s3_workers_, &control_workers_})
    for (Worker* w : *list) join(w);
  std::lock_guard<std::mutex> lk(started_mutex_);
  started_ = false;
}

void WorkerPools::DeleteAll() {
  std::unique_lock lk(lock_);
  for (auto* list : {&workers_, &s3_workers_, &control_workers_}) {
    for (Worker* w : *list) delete w;
    list->clear();
  }
  worker_queues_.clear();
}

std::shared_ptr<MultiWorkQueue> WorkerPools::QueueOf(Worker* worker) const {
  auto it = worker_queues_.find(worker);
  return it == worker_queues_.end() ? nullptr : it->second.lock();
}

void WorkerPools::AdjustUnlocked(const WorkerPoolCounts& c, const Queues& queues, AbstractApp* app,
                                 std::list<Thread*>& stopped) {
  const unsigned n_queues = std::max(1u, c.nr_work_queues);
  // The configuration lifts nr_workers to nr_work_queues; a queue without a
  // worker would hold its requests for ever, so one per queue stays anyway.
  const unsigned per_queue = std::max(1u, c.nr_workers / n_queues);
  for (unsigned q = 0; q < n_queues; q++) {
    // Every index got its entry when the pools were made.
    auto it = queues.requests.find(static_cast<uint16_t>(q));
    if (it == queues.requests.end()) continue;
    AdjustPools(per_queue, it->second, fmt::format("w{}-{{}}", q), c, app, workers_, stopped);
  }
  AdjustPool(c.nr_threads_control, queues.control, "control{}", c, app, control_workers_, stopped, -1);
  AdjustPools(c.nr_threads_s3_get, queues.s3_get, "s3getw{}", c, app, s3_workers_, stopped);
  AdjustPools(c.nr_threads_s3_put, queues.s3_put, "s3putw{}", c, app, s3_workers_, stopped);
  AdjustPools(c.nr_threads_unlink, queues.unlink, "unlinkw{}", c, app, workers_, stopped);
  AdjustPools(c.nr_threads_s3_unlink, queues.s3_unlink, "unlinks3w{}", c, app, workers_, stopped);
  ForgetUnlocked(stopped);
}

void WorkerPools::AdjustPools(unsigned count, const QueueMap& queues, const std::string& name_fmt,
                              const WorkerPoolCounts& counts, AbstractApp* app, std::list<Worker*>& workers,
                              std::list<Thread*>& stopped) {
  unsigned k = 0;
  for (const auto& [osd, queue] : queues) {
    k++;
    std::string fmt_k = name_fmt;
    if (queues.size() > 1) fmt_k += "-" + std::to_string(k);
    AdjustPool(count, queue, fmt_k, counts, app, workers, stopped, 0);
  }
}

void WorkerPools::AdjustPool(unsigned count, const std::shared_ptr<MultiWorkQueue>& queue,
                             const std::string& name_fmt, const WorkerPoolCounts& counts, AbstractApp* app,
                             std::list<Worker*>& workers, std::list<Thread*>& stopped, int nice_delta) {
  if (!queue) return;
  ConfigTk::WorkerArgs args;
  args.count = count;
  args.workers = &workers;
  args.queue = queue;
  args.work_type = QueueWorkType_General;
  args.buf_size = static_cast<uint32_t>(counts.worker_bufsize);
  args.name_fmt = name_fmt;
  args.extra_buf_size = static_cast<uint32_t>(counts.worker_extra_bufsize);
  args.nice_delta = nice_delta;
  args.app = app;
  ConfigTk::DynamicAdjustWorkers(args, stopped);
}
