// The worker pools built over queue maps of their own, without an App: which
// worker serves which queue, the refused counts, and the CPU placement.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/worker_pools.h"
#include "common/exceptions.h"
#include "common/multi_work_queue.h"
#include "common/work_settings.h"
#include "common/worker.h"
#include "support/log_capture.h"

namespace {

using QueueMap = WorkerPools::QueueMap;

// The queues of the App's kinds over the given osds.
struct Queues {
  explicit Queues(const std::vector<uint16_t>& osds, unsigned nr_queues = 1) {
    for (uint16_t osd : osds) {
      for (unsigned q = 0; q < nr_queues; q++) requests[static_cast<uint16_t>(q)][osd] = New(osd);
      for (QueueMap* m : {&unlink, &s3_unlink, &s3_get, &s3_put, &ec_redo}) (*m)[osd] = New(osd);
    }
  }
  std::shared_ptr<MultiWorkQueue> New(uint16_t osd) {
    return std::make_shared<MultiWorkQueue>(osd, 1000, &settings);
  }
  WorkerPools::Queues View() { return {requests, unlink, s3_unlink, s3_get, s3_put, ec_redo, control, s3ping}; }

  WorkSettings settings;
  std::map<uint16_t, QueueMap> requests;
  QueueMap unlink, s3_unlink, s3_get, s3_put, ec_redo;
  std::shared_ptr<MultiWorkQueue> control = New(0);
  std::shared_ptr<MultiWorkQueue> s3ping = New(0);
};

WorkerPoolCounts Counts(unsigned queues, unsigned workers) {
  WorkerPoolCounts c;
  c.nr_work_queues = queues;
  c.nr_workers = workers;
  c.nr_threads_control = 2;
  c.nr_threads_s3_get = 1;
  c.nr_threads_s3_put = 1;
  c.nr_threads_unlink = 1;
  c.nr_threads_s3_unlink = 1;
  c.nr_threads_ec_redo = 1;
  c.worker_bufsize = 4096;
  return c;
}

// Each worker's name with the queue it serves.
std::map<std::string, MultiWorkQueue*> Served(const WorkerPools& pools, const std::list<Worker*>& list) {
  std::map<std::string, MultiWorkQueue*> out;
  for (Worker* w : list) out[w->name()] = pools.QueueOf(w).get();
  return out;
}

TEST(WorkerPools, EachWorkerServesItsOsdsQueue) {
  LogCapture log(LogInfo);
  Queues q({1, 2}, 2);
  WorkerPools pools;
  pools.Create(Counts(2, 4), q.View());
  const std::map<std::string, MultiWorkQueue*> want = {
      {"w0-1-1", q.requests[0][1].get()},     {"w0-2-1", q.requests[0][1].get()},
      {"w0-1-2", q.requests[0][2].get()},     {"w0-2-2", q.requests[0][2].get()},
      {"w1-1-1", q.requests[1][1].get()},     {"w1-2-1", q.requests[1][1].get()},
      {"w1-1-2", q.requests[1][2].get()},     {"w1-2-2", q.requests[1][2].get()},
      {"dw0-1-1", q.requests[0][1].get()},    {"dw0-1-2", q.requests[0][2].get()},
      {"dw1-1-1", q.requests[1][1].get()},    {"dw1-1-2", q.requests[1][2].get()},
      {"unlinkw1-1", q.unlink[1].get()},      {"unlinkw1-2", q.unlink[2].get()},
      {"s3unlinkw1-1", q.s3_unlink[1].get()}, {"s3unlinkw1-2", q.s3_unlink[2].get()},
      {"ecredow1-1", q.ec_redo[1].get()},     {"ecredow1-2", q.ec_redo[2].get()},
  };
  EXPECT_EQ(Served(pools, pools.workers()), want);
  EXPECT_EQ(
      Served(pools, pools.control_workers()),
      (std::map<std::string, MultiWorkQueue*>{{"control1", q.control.get()}, {"control2", q.control.get()}}));
  EXPECT_EQ(Served(pools, pools.s3_workers()),
            (std::map<std::string, MultiWorkQueue*>{{"s3getw1-1", q.s3_get[1].get()},
                                                    {"s3getw1-2", q.s3_get[2].get()},
                                                    {"s3putw1-1", q.s3_put[1].get()},
                                                    {"s3putw1-2", q.s3_put[2].get()},
                                                    {"s3ping1", q.s3ping.get()},
                                                    {"s3ping2", q.s3ping.get()},
                                                    {"s3ping3", q.s3ping.get()},
                                                    {"s3ping4", q.s3ping.get()}}));
  for (Worker* w : pools.workers()) {
    const bool direct = w->name().rfind("dw", 0) == 0;
    EXPECT_EQ(w->work_type(), direct ? QueueWorkType_Direct : QueueWorkType_General) << w->name();
  }
  for (Worker* w : pools.control_workers()) EXPECT_EQ(w->nice_delta(), -1);
  WorkerPools other;
  EXPECT_EQ(other.QueueOf(pools.workers().front()), nullptr);
  pools.DeleteAll();
  EXPECT_TRUE(pools.workers().empty());
  EXPECT_TRUE(pools.s3_workers().empty());
}

TEST(WorkerPools, EveryRequestQueueIndexGetsAnEntryWithoutOsds) {
  LogCapture log(LogInfo);
  Queues q({});
  WorkerPools pools;
  pools.Create(Counts(3, 3), q.View());
  EXPECT_EQ(q.requests.size(), 3u);
  EXPECT_EQ(Served(pools, pools.workers()).size(), 0u);
  EXPECT_EQ(pools.control_workers().size(), 2u);
  EXPECT_EQ(pools.s3_workers().size(), 4u);  // the S3 ping pool
}

TEST(WorkerPools, AQueueWithoutWorkersIsRefused) {
  struct {
    unsigned queues, workers;
    const char* text;
  } cases[] = {
      {0, 4, "nr_work_queues must not be 0"},
      {3, 2, "workers_per_queue is 0 nr_workers=2 nr_work_queues=3"},
  };
  for (const auto& c : cases) {
    LogCapture log(LogInfo);
    Queues q({1});
    WorkerPools pools;
    try {
      pools.Create(Counts(c.queues, c.workers), q.View());
      ADD_FAILURE() << c.text;
    } catch (const InvalidConfigException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_TRUE(pools.workers().empty());
  }
}

std::set<int> Cpus(const cpu_set_t& set) {
  std::set<int> out;
  for (int c = 0; c < 64; c++)
    if (CPU_ISSET(c, &set)) out.insert(c);
  return out;
}

TEST(WorkerPools, CpuPlacement) {
  const std::map<int, std::list<int>> two_nodes = {{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}};
  struct Case {
    const char* what;
    std::map<int, std::list<int>> cores;
    int numa_count;
    int bind;
    unsigned listeners;
    bool listener_affinity;
    std::list<uint16_t> osds;
    bool worker_affinity;
    std::map<int, std::set<int>> want_listeners;
    std::map<uint16_t, std::set<int>> want_workers;
    const char* warning;
  } cases[] = {
      {"no node to choose from", two_nodes, 0, -1, 2, true, {1}, true, {}, {}, nullptr},
      {"listeners alternate over the nodes from their last core; the osds keep the rest",
       two_nodes,
       2,
       -1,
       3,
       true,
       {1, 2},
       true,
       {{0, {3}}, {1, {7}}, {2, {2}}},
       {{1, {4, 5, 6}}, {2, {0, 1}}},
       nullptr},
      {"affinity off", two_nodes, 2, -1, 3, false, {1, 2}, false, {}, {}, nullptr},
      {"bound to one node",
       two_nodes,
       2,
       1,
       2,
       true,
       {1, 2},
       true,
       {{0, {7}}, {1, {6}}},
       {{1, {4, 5}}, {2, {4, 5}}},
       nullptr},
      {"listeners run out of cores: the placement ends there",
       {{0, {0}}},
       1,
       -1,
       2,
       true,
       {1},
       true,
       {{0, {0}}},
       {},
       "No enough cores for epoll threads. numa_id 0"},
      {"a node without cores for the workers",
       {{0, {0, 1}}, {1, {}}},
       2,
       -1,
       0,
       true,
       {2, 1},
       true,
       {},
       {{2, {0, 1}}},
       "No enough cores in numa for normal workers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(LogInfo);
    WorkerPools pools;
    pools.PlaceCpus(c.cores, c.numa_count, c.bind, c.listeners, c.listener_affinity, c.osds, c.worker_affinity);
    std::map<int, std::set<int>> listeners;
    for (const auto& [i, set] : pools.listener_cpu_sets()) listeners[i] = Cpus(set);
    std::map<uint16_t, std::set<int>> workers;
    for (const auto& [osd, set] : pools.worker_cpu_sets()) workers[osd] = Cpus(set);
    EXPECT_EQ(listeners, c.want_listeners);
    EXPECT_EQ(workers, c.want_workers);
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
    }
  }
}

}  // namespace
