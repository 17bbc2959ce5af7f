// The run-time adjustment of the worker pools and stream listeners
// (ConfigTk), and the App's walk over its pools in their fixed order.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <utility>

#include "app/app.h"
#include "app/config_tk.h"
#include "app/module_registry.h"
#include "common/abstract_app.h"
#include "common/config/config.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "common/thread.h"
#include "common/work.h"
#include "common/worker.h"
#include "net/server/server_host.h"
#include "net/server/tcp_server_v2.h"

namespace {

// The pattern's first "{}" replaced by the number; a pattern without one is
// used as it stands. A hand-rolled fill, so a pattern with stray braces from
// the caller can never throw out of an adjustment.
std::string FillName(const std::string& fmt_text, long number) {
  std::string out = fmt_text;
  size_t p = out.find("{}");
  if (p != std::string::npos) out.replace(p, 2, std::to_string(number));
  return out;
}

bool InPool(const ConfigTk::WorkerArgs& args, MultiWorkQueue* queue, Worker* w) {
  return w != nullptr && w->work_type() == args.work_type && w->queue().lock().get() == queue;
}

int CountOf(uint32_t count) { return static_cast<int>(std::min<uint32_t>(count, INT_MAX)); }

void ReportEmptyName(const ConfigTk::WorkerArgs& args) {
  if (args.name_fmt.empty()) ZLOG_FN(LogTopic::General, LogInfo, "Assert", "Unexpected condition {}", "");
}

// Makes worker `index` of the pool and starts it; false when it does not run
// (then it is not in the list).
bool MakeAndStart(const ConfigTk::WorkerArgs& args, const std::shared_ptr<MultiWorkQueue>& queue, int index) {
  WorkerBufSizes sizes;
  sizes.bufin_len = args.buf_size;
  sizes.bufout_len = args.buf_size;
  sizes.extra_buf_len = args.extra_buf_size;
  auto w = std::make_unique<Worker>(FillName(args.name_fmt, index + 1L), queue, args.work_type, sizes);
  w->set_index(index);
  w->set_nice_delta(args.nice_delta);
  AbstractApp* app = args.app != nullptr ? args.app : Thread::CurrentApp();
  if (app == nullptr) {
    ZLOG_FN(LogTopic::General, LogErr, "StartWorker", "BUG!!! Run here unexpected");
  } else {
    try {
      app->StartWorker(w.get());
    } catch (const std::exception& e) {
      ZLOG_ERR(LogTopic::General, "Failed to start worker={} err={}", w->name(), e.what());
    }
  }
  // A worker whose thread never ran would be counted as running by every
  // later adjustment while its queue stays short.
  if (w->handle() == 0) {
    ZLOG_ERR(LogTopic::General, "Worker not started; the pool stays short. worker={}", w->name());
    return false;
  }
  args.workers->push_back(w.release());
  return true;
}

}  // namespace

namespace ConfigTk {

void DynamicAdjustWorkers(WorkerArgs& args, std::list<Thread*>& gc) {
  ReportEmptyName(args);
  if (args.workers == nullptr) return;
  int stopping = 0, finishing = 0, highest = 0;
  const int count = CountOf(args.count);
  const int running = QueryWorkers(args, stopping, finishing, highest);
  if (running < count) {
    int need = count - running;
    int take = std::min(finishing, need);
    if (take > 0) need -= ResumeWorkers(args, take);
    (void)IncreaseWorkers(args, need, highest);  // logged
  }
  ScanWorkers(args, std::max(running - count, 0), gc);
}

int QueryWorkers(const WorkerArgs& args, int& stopping, int& finishing, int& highest) {
  std::shared_ptr<MultiWorkQueue> queue = args.queue.lock();
  int running = 0;
  for (Worker* w : *args.workers) {
    if (!InPool(args, queue.get(), w)) continue;
    if (w->IsTerminating())
      stopping++;
    else if (w->IsFinishing())
      finishing++;
    else
      running++;
    highest = std::max(highest, w->index());
  }
  return running;
}

int ResumeWorkers(const WorkerArgs& args, int& limit) {
  std::shared_ptr<MultiWorkQueue> queue = args.queue.lock();
  int resumed = 0;
  for (Worker* w : *args.workers) {
    if (resumed >= limit) break;
    if (InPool(args, queue.get(), w) && w->ResumeFinishAndTerminal()) resumed++;
  }
  return resumed;
}

int IncreaseWorkers(const WorkerArgs& args, int n, int highest) {
  if (n < 1) return 0;
  std::shared_ptr<MultiWorkQueue> queue = args.queue.lock();
  if (!queue) {
    // A worker of a vanished queue would end its thread at once.
    ZLOG_WARN(LogTopic::General, "Work queue is gone; no worker added. name={}", args.name_fmt);
    return 0;
  }
  int started = 0;
  for (int index = highest + 1; index <= highest + n; index++) {
    if (!MakeAndStart(args, queue, index)) break;
    started++;
  }
  return started;
}

static void RenameAsLastOfPool(const WorkerArgs& args, Worker* w) {
  std::string name = FillName(args.name_fmt, static_cast<long>(args.count));
  w->set_index(CountOf(args.count));
  w->Rename(name);
  Thread::SetCurrentThreadNames(name);
}

void ScanWorkers(const WorkerArgs& args, int surplus, std::list<Thread*>& gc) {
  std::shared_ptr<MultiWorkQueue> queue = args.queue.lock();
  Thread* self = Thread::CurrentThread();
  std::list<Worker*>& list = *args.workers;
  auto it = list.end();
  while (it != list.begin()) {
    --it;
    Worker* w = *it;
    if (!InPool(args, queue.get(), w)) continue;
    if (w == self) {
      // The caller never stops itself; it takes the last number of the pool.
      RenameAsLastOfPool(args, w);
      continue;
    }
    if (w->IsTerminating()) {
      ZLOG_INFO(LogTopic::General, "Add thread to gc list. thread_name={}", w->name());
      gc.push_back(w);
      it = list.erase(it);
      continue;
    }
    if (surplus > 0 && FinishAndStop(w)) surplus--;
  }
}

bool FinishAndStop(Worker* worker) {
  if (worker == nullptr) return false;
  bool set = worker->FinishAndTerminal();
  std::shared_ptr<MultiWorkQueue> queue = worker->queue().lock();
  if (!queue) return set;
  // An idle worker waits in its fetch: the dummy wakes it to see its flag.
  queue->AddPersonalWork(new DummyWork(), worker->personal_works());
  return set;
}

template <class Listener>
void DynamicAddOrStopConnListeners(std::vector<std::unique_ptr<Listener>>& listeners, std::list<Thread*>& gc,
                                   unsigned count, unsigned nr_work_queues, bool polling, ServerHost* host) {
  if (host == nullptr) return;
  if (count == 0) {
    // The rotation and the acceptor need a listener to hand connections to.
    ZLOG_WARN(LogTopic::General, "Refused nr_conn_listeners=0; keeping at least one listener");
    count = 1;
  }
  AbstractApp* app = host->app();
  while (listeners.size() < count) {
    const auto index = static_cast<uint32_t>(listeners.size());
    std::unique_ptr<Listener> l;
    try {
      l = std::make_unique<Listener>("connlis" + std::to_string(index + 1), host, index, nr_work_queues);
      l->set_nice_delta(-1);
      l->set_polling(polling);
      if (app != nullptr) app->StartListener(l.get(), index);
    } catch (const std::exception& e) {
      ZLOG_ERR(LogTopic::General, "Failed to add listener={} err={}", index + 1, e.what());
      if (l && l->handle() != 0) {
        // Started before the failure: it must not run on unowned.
        l->TerminateSelf();
        WaitForModuleTermination(l.get());
      }
      break;
    }
    if (l->handle() == 0) {
      ZLOG_ERR(LogTopic::General, "Listener not started. listener={}", l->name());
      break;
    }
    host->AddListener(l.get());
    listeners.push_back(std::move(l));
  }
  while (listeners.size() > count) {
    Listener* l = listeners.back().release();
    listeners.pop_back();
    // Out of the rotation first: once RemoveListener returns nobody hands it
    // a connection any more, so it can be joined and deleted.
    host->RemoveListener(l);
    l->TerminateSelf();
    ZLOG_INFO(LogTopic::General, "Add thread to gc list. thread_name={}", l->name());
    gc.push_back(l);
  }
}

template void DynamicAddOrStopConnListeners<StorageTCPServerV2>(std::vector<std::unique_ptr<StorageTCPServerV2>>&,
                                                                std::list<Thread*>&, unsigned, unsigned, bool,
                                                                ServerHost*);

void WaitForModuleTermination(Thread* thread) { JoinModule(thread); }

void JoinThreadList(std::list<Thread*>& threads) {
  for (Thread* t : threads) WaitForModuleTermination(t);
  for (Thread*& t : threads) {
    delete t;
    t = nullptr;
  }
}

void DynamicAdjustWorkersForMgr(WorkerArgs& args, std::list<Thread*>& gc) {
  ReportEmptyName(args);
  if (args.workers == nullptr) return;
  const int n = QueryWorkers(args);
  const int count = CountOf(args.count);
  if (n < count)
    IncreaseWorkers(args, static_cast<unsigned>(n));
  else if (n > count)
    ScanWorkersForMgr(args, n - count, gc);
}

int QueryWorkers(const WorkerArgs& args) {
  std::shared_ptr<MultiWorkQueue> queue = args.queue.lock();
  int n = 0;
  for (Worker* w : *args.workers)
    if (InPool(args, queue.get(), w)) n++;
  return n;
}

void IncreaseWorkers(const WorkerArgs& args, unsigned from) {
  std::shared_ptr<MultiWorkQueue> queue = args.queue.lock();
  if (!queue) {
    ZLOG_WARN(LogTopic::General, "Work queue is gone; no worker added. name={}", args.name_fmt);
    return;
  }
  for (unsigned index = from; index < args.count; index++)
    if (!MakeAndStart(args, queue, static_cast<int>(index))) return;
}

void ScanWorkersForMgr(const WorkerArgs& args, int n, std::list<Thread*>& gc) {
  std::shared_ptr<MultiWorkQueue> queue = args.queue.lock();
  Thread* self = Thread::CurrentThread();
  std::list<Worker*>& list = *args.workers;
  auto it = list.end();
  while (n > 0 && it != list.begin()) {
    --it;
    Worker* w = *it;
    if (!InPool(args, queue.get(), w)) continue;
    if (w == self) {
      RenameAsLastOfPool(args, w);
      continue;
    }
    it = list.erase(it);
    StopWorker(w);
    ZLOG_INFO(LogTopic::General, "Add thread to gc list. thread_name={}", w->name());
    gc.push_back(w);
    n--;
  }
}

void StopWorker(Worker* worker) {
  if (worker == nullptr) return;
  worker->TerminateSelf();
  std::shared_ptr<MultiWorkQueue> queue = worker->queue().lock();
  if (queue) queue->AddPersonalWork(new DummyWork(), worker->personal_works());
}

void AdjustWorkersOutApp(unsigned count, const std::string& prefix, const std::shared_ptr<MultiWorkQueue>& queue,
                         QueueWorkType work_type, std::list<std::unique_ptr<Worker>>& workers) {
  ZLOG_INFO(LogTopic::General, "Nr workers changing. name={} curr={} new={}", prefix, workers.size(), count);
  while (workers.size() < count) {
    auto w = std::make_unique<Worker>(prefix + std::to_string(workers.size() + 1), queue, work_type);
    try {
      w->Start();
    } catch (const std::exception& e) {
      ZLOG_ERR(LogTopic::General, "Failed to start worker={} err={}", w->name(), e.what());
      break;
    }
    workers.push_back(std::move(w));
  }
  std::list<std::unique_ptr<Worker>> removed;
  while (workers.size() > count) {
    std::unique_ptr<Worker> w = std::move(workers.back());
    workers.pop_back();
    StopWorker(w.get());
    ZLOG_INFO(LogTopic::General, "Add thread to gc list. thread_name={}", w->name());
    removed.push_back(std::move(w));
  }
  for (auto& w : removed) WaitForModuleTermination(w.get());
  removed.clear();
  ZLOG_INFO(LogTopic::General, "Nr workers changed. name={} curr={}", prefix, workers.size());
}

}  // namespace ConfigTk

// ---------------------------------------------------------------- App

void App::DynamicAddOrStopThreads(std::list<Thread*>& stopped) {
  std::unique_lock lk(pools_.lock());
  if (stopping_.load()) {
    ZLOG_INFO(LogTopic::General, "App stopping. Will not adjust workers");
    return;
  }
  const Config& c = *config_;
  if (server_host_) {
    ConfigTk::DynamicAddOrStopConnListeners(stream_listeners_, stopped, c.nr_conn_listeners.Val(),
                                            std::max(1u, c.nr_work_queues.Val()), c.enable_polling_mode.Val(),
                                            server_host_.get());
  }
  pools_.AdjustUnlocked(WorkerPoolCountsOf(c),
                        {osd_work_queues_, unlink_queues_, s3_unlink_queues_, s3_get_queues_, s3_put_queues_,
                         ec_redo_queues_, control_queue_, s3ping_queue_},
                        this, stopped);
}
