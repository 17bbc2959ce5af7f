// The multi-network fan-out's cost: the real mc::MsgTk::SendReq on a real
// MultiWorkQueue (the daemon's six general control workers, 4 MiB buffers)
// and NodeConnPool, across two real networks. The bench's sending side
// lives in a private "node" namespace, the peers in a "cluster" one, joined
// by the test rig's two veth pairs: network A (198.51.100.0/24) and network
// B (203.0.113.0/24). On each network a scripted peer answers 1058 at once.
// Cases: A alone; "A,B" with both answering; "A,B" with B answering after
// 50 ms; "A,B" with the peer's B address removed while both links stay up,
// so B's connects time out. The raw ceiling is one 1057 round trip over one
// pooled connection on A from the calling thread. Prints calls per second,
// p50 and p99 latency per case and the ratio to the raw round trip, then
// the two goals: "A,B" at most 1.3 times A alone, and a dead B never
// holding a call past the end of the first 1 s period.
// The cases that are compared take turns in blocks of 100 calls, and the
// same blocks time two raw round trips, on A and on B, overlapped from the
// calling thread: what the host gives two exchanges at once, the ceiling
// for the two works of a fan-out.
// Run: build/bench/nic/bench_nic [calls] [dead-B seconds] [--rt]. With --rt
// every thread runs SCHED_FIFO 1, so the host's other work does not decide
// the figures (it may, on a shared host with no idle CPU: a fan-out's two
// works need two CPUs at once, a single exchange only one at a time).
// Skips, with the reason, where the namespaces or the links cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/multi_work_queue.h"
#include "common/work.h"
#include "common/worker.h"
#include "fake_peer/fake_peer.h"
#include "net/message/net_message_factory.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/server/msg_buf.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "nic/msg_tk.h"
#include "nodes/node.h"
#include "support/process/two_networks.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kReq = OpCodes::kChangeOsdConsistencyStates;
constexpr uint16_t kResp = OpCodes::kChangeOsdConsistencyStatesResp;
// The daemon's control queue: nr_threads_control and worker_bufsize.
constexpr int kWorkers = 6;
constexpr uint64_t kWorkerBuf = 4 * 1024 * 1024;

NicAddress Nic(const char* name, const char* text) {
  NicAddress n;
  n.name = name;
  n.ip.type = IpAddrType_V4;
  if (inet_pton(AF_INET, text, n.ip.addr) != 1) abort();
  return n;
}

bool In(const IpAddr& ip, uint8_t a, uint8_t b, uint8_t c) {
  return ip.type == IpAddrType_V4 && ip.addr[0] == a && ip.addr[1] == b && ip.addr[2] == c;
}

// Moves the calling thread into a network namespace; the threads it starts
// afterwards are born there, and so are the sockets it opens.
std::string EnterNetNs(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + strerror(errno);
  const int rc = setns(fd, CLONE_NEWNET);
  const int err = errno;
  close(fd);
  return rc == 0 ? "" : std::string("setns: ") + strerror(err);
}

struct Figures {
  double calls_per_s = 0, p50_us = 0, p99_us = 0, max_us = 0;
  int slow = 0;  // calls of 0.5 s or more
};

// The latencies of one case, gathered over one or more runs.
struct Samples {
  std::vector<double> us;
  double secs = 0;

  Figures Summary() const {
    Figures f;
    if (us.empty()) return f;
    std::vector<double> v = us;
    std::sort(v.begin(), v.end());
    f.calls_per_s = static_cast<double>(v.size()) / secs;
    f.p50_us = v[v.size() / 2];
    f.p99_us = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    f.max_us = v.back();
    f.slow = static_cast<int>(std::count_if(v.begin(), v.end(), [](double x) { return x >= 500000; }));
    return f;
  }
};

// Calls back to back, `calls` of them or until `limit` has passed: a
// fan-out's workers no longer count as busy once it returned, so the next
// one is admitted on every network at once.
void Run(Samples& into, int calls, const std::function<void()>& one,
         Clock::duration limit = Clock::duration::max()) {
  const auto start = Clock::now();
  for (int i = 0; i < calls && Clock::now() - start < limit; i++) {
    const auto t0 = Clock::now();
    one();
    into.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  into.secs += std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 4000, dead_secs = 15;
  bool rt = false;
  for (int i = 1, n = 0; i < argc; i++) {
    if (strcmp(argv[i], "--rt") == 0)
      rt = true;
    else
      (n++ == 0 ? calls : dead_secs) = atoi(argv[i]);
  }
  if (rt) {
    // Before any thread starts: they inherit the policy.
    sched_param sp{};
    sp.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) {
      printf("bench_nic: --rt refused (%s)\n", strerror(errno));
      return 1;
    }
  }
  TwoNetworks nets;
  if (!nets.ok()) {
    printf("bench_nic: skipped: %s\n", nets.why_not().c_str());
    return 0;
  }

  // The peers are made on a thread of the cluster namespace; their
  // acceptors and connection threads are born there.
  std::unique_ptr<fakepeer::FakePeer> a, b;
  std::string why;
  std::thread([&] {
    why = EnterNetNs(nets.cluster_ns());
    if (!why.empty()) return;
    try {
      a = std::make_unique<fakepeer::FakePeer>(0, TwoNetworks::kClusterA);
      b = std::make_unique<fakepeer::FakePeer>(a->port(), TwoNetworks::kClusterB);
    } catch (const std::exception& e) {
      why = e.what();
    }
  }).join();
  if (why.empty()) why = EnterNetNs(nets.node_ns());
  if (!why.empty()) {
    printf("bench_nic: skipped: no peers in the cluster namespace (%s)\n", why.c_str());
    return 0;
  }
  const std::string ok = fakepeer::FakePeer::Encode(ChangeOsdConsistencyStatesRespMsg(0));
  a->SetDefault(kReq, fakepeer::Action::Reply(ok));
  b->SetDefault(kReq, fakepeer::Action::Reply(ok));

  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  env.local_nics = std::make_shared<std::list<NicAddress>>(
      std::list<NicAddress>{Nic("va0", TwoNetworks::kNodeA), Nic("vb0", TwoNetworks::kNodeB)});
  env.query_cidr = [](const IpAddr& ip) -> std::string {
    return In(ip, 198, 51, 100) ? "A" : In(ip, 203, 0, 113) ? "B" : "";
  };
  NetMessageFactory factory;
  factory.RegisterResponse(kResp, &MakeNetMessage<ChangeOsdConsistencyStatesRespMsg>);
  mc::MsgTkEnv& mc = mc::MsgTkEnv::Get();
  mc.cidr_to_id = [](const std::string& c) { return c == "A" ? 0 : c == "B" ? 1 : -1; };
  mc.factory = &factory;

  auto queue = std::make_shared<MultiWorkQueue>(0, 1000);
  std::vector<std::unique_ptr<Worker>> workers;
  WorkerBufSizes sizes;
  sizes.bufin_len = sizes.bufout_len = kWorkerBuf;
  sizes.extra_buf_len = 0;
  for (int i = 0; i < kWorkers; i++) {
    workers.push_back(
        std::make_unique<Worker>("control" + std::to_string(i), queue, QueueWorkType_General, sizes));
    workers.back()->Start();
  }
  auto mgr = std::make_shared<Node>(
      "mgr", 1, 0, a->port(),
      std::list<NicAddress>{Nic("ca0", TwoNetworks::kClusterA), Nic("cb0", TwoNetworks::kClusterB)}, nullptr);
  mgr->type = NODETYPE_Mgr;
  NodeConnPool* pool = mgr->conn_pool.get();

  SimpleIntMsg req(kReq, 7);
  int failures = 0;
  auto fan = [&](const char* cidrs) {
    return [&, cidrs] { failures += mc::MsgTk::SendReq(mgr, &req, kResp, cidrs, queue.get()) != ZarnErr_OK; };
  };

  // The raw round trip over one pooled connection on A.
  std::vector<char> in(4096), out(4096);
  auto raw = [&] {
    Socket* s = pool->AcquireSpecialSocket("A");
    if (s == nullptr) {
      failures++;
      return;
    }
    Encoder enc = req.EncodeMessage(in.data(), static_cast<uint32_t>(in.size()));
    s->Send(in.data(), enc.length(), 0);
    failures += MsgBuf::RecvMsgBuf(s, out.data(), out.size(), 10000) == 0;
    pool->ReleaseSpecialStreamSocket("A", s);
  };
  std::vector<char> out_b(4096);
  auto raw2 = [&] {
    Socket* s = pool->AcquireSpecialSocket("A");
    Socket* t = pool->AcquireSpecialSocket("B");
    if (s == nullptr || t == nullptr) {
      failures++;
      if (s != nullptr) pool->ReleaseSpecialStreamSocket("A", s);
      if (t != nullptr) pool->ReleaseSpecialStreamSocket("B", t);
      return;
    }
    Encoder enc = req.EncodeMessage(in.data(), static_cast<uint32_t>(in.size()));
    s->Send(in.data(), enc.length(), 0);
    t->Send(in.data(), enc.length(), 0);
    failures += MsgBuf::RecvMsgBuf(s, out.data(), out.size(), 10000) == 0;
    failures += MsgBuf::RecvMsgBuf(t, out_b.data(), out_b.size(), 10000) == 0;
    pool->ReleaseSpecialStreamSocket("A", s);
    pool->ReleaseSpecialStreamSocket("B", t);
  };
  Samples warm;
  Run(warm, 200, raw);
  Run(warm, 200, raw2);
  if (failures != 0) {
    printf("bench_nic: skipped: no round trip over the two networks\n");
    return 0;
  }
  Run(warm, 200, fan("A,B"));
  failures = 0;
  // The host is shared: the three cases that are compared take turns in
  // short blocks, so a change of its load falls on all of them alike.
  constexpr int kBlock = 100;
  Samples raw_s, one_s, two_s, raw2_s;
  for (int done = 0; done < calls; done += kBlock) {
    Run(raw_s, kBlock, raw);
    Run(raw2_s, kBlock, raw2);
    Run(one_s, kBlock, fan("A"));
    Run(two_s, kBlock, fan("A,B"));
  }
  const Figures base = raw_s.Summary();
  printf("%-26s %9s %9s %9s %10s %8s\n", "case", "calls/s", "p50 us", "p99 us", "max us", "p50/raw");
  auto show = [&](const char* name, const Figures& f) {
    printf("%-26s %9.0f %9.1f %9.1f %10.1f %8.2f\n", name, f.calls_per_s, f.p50_us, f.p99_us, f.max_us,
           f.p50_us / base.p50_us);
    return f;
  };
  show("raw round trip on A", base);
  const Figures both_raw = show("raw A and B overlapped", raw2_s.Summary());
  const Figures one = show("A alone", one_s.Summary());
  const Figures two = show("A,B both answering", two_s.Summary());
  b->SetDefault(kReq, fakepeer::Action::Reply(ok, 50));
  Samples late;
  Run(late, std::max(20, calls / 40), fan("A,B"));
  show("A,B with B after 50 ms", late.Summary());
  b->SetDefault(kReq, fakepeer::Action::Reply(ok));
  const int answered_failures = failures;

  // B's peer address goes; the pooled B streams with it, so every B work
  // connects anew and waits out its connect.
  nets.IpInCluster({"addr", "del", std::string(TwoNetworks::kClusterB) + "/24", "dev", "cb0"});
  pool->InvalidateAllAvailableSpecialStreams(false);
  failures = 0;
  Samples dead_s;
  Run(dead_s, 1 << 30, fan("A,B"), std::chrono::seconds(std::max(1, dead_secs)));
  const Figures dead = show("A,B dead B address", dead_s.Summary());
  nets.IpInCluster({"addr", "add", std::string(TwoNetworks::kClusterB) + "/24", "dev", "cb0"});

  printf("calls without a 0 answer: %d (answering cases), %d (dead B)\n", answered_failures, failures);
  printf("A,B both answering / A alone: p50 %.2f, calls/s %.2f (goal <= 1.30)\n", two.p50_us / one.p50_us,
         one.calls_per_s / two.calls_per_s);
  printf("raw A and B overlapped / raw on A: p50 %.2f (what the host gives two exchanges at once)\n",
         both_raw.p50_us / base.p50_us);
  printf("dead B: %d calls held by B's connects, the longest %.3f s (goal: within the first 1 s period)\n",
         dead.slow, dead.max_us / 1e6);

  for (auto& w : workers) w->TerminateSelf();
  for (auto& w : workers) queue->AddPersonalWork(new DummyWork(), w->personal_works());
  for (auto& w : workers) w->Join();
  return 0;
}
