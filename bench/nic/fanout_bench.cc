// The multi-network fan-out's cost: the real mc::MsgTk::SendReq on a real
// MultiWorkQueue (two workers) and NodeConnPool, against scripted peers on
// 127.0.0.2 (network A) and 127.0.0.3 (network B) that answer 1058 at once
// (the client-network lookup of the pools names the two addresses; the
// local NICs are the same two addresses). Cases: A alone; "A,B" with both
// answering; "A,B" with B answering after 50 ms; "A,B" with B's peer address
// gone (nothing listens on 127.0.0.4, which B's record names: its connects
// fail at once). The raw ceiling is one 1057 round trip over one pooled
// connection on A. Prints calls per second, p50 and p99 latency per case and
// the ratio to the raw round trip. Run: build/bench/nic/bench_nic [calls].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kReq = OpCodes::kChangeOsdConsistencyStates;
constexpr uint16_t kResp = OpCodes::kChangeOsdConsistencyStatesResp;

NicAddress Nic(uint8_t last) {
  NicAddress n;
  n.name = "lo";
  n.ip.type = IpAddrType_V4;
  n.ip.addr[0] = 127;
  n.ip.addr[3] = last;
  return n;
}

struct Figures {
  double calls_per_s, p50_us, p99_us;
};

// Calls back to back: a fan-out's workers no longer count as busy once it
// returned, so the next one is admitted on every network at once.
Figures Run(int calls, const std::function<void()>& one) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(calls));
  const auto start = Clock::now();
  for (int i = 0; i < calls; i++) {
    const auto t0 = Clock::now();
    one();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  return {calls / secs, us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? atoi(argv[1]) : 2000;
  fakepeer::FakePeer a(0, "127.0.0.2");
  fakepeer::FakePeer b(a.port(), "127.0.0.3");
  const std::string ok = fakepeer::FakePeer::Encode(ChangeOsdConsistencyStatesRespMsg(0));
  a.SetDefault(kReq, fakepeer::Action::Reply(ok));
  b.SetDefault(kReq, fakepeer::Action::Reply(ok));

  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  env.local_nics = std::make_shared<std::list<NicAddress>>(std::list<NicAddress>{Nic(2), Nic(3)});
  env.query_cidr = [](const IpAddr& ip) -> std::string {
    if (ip.type != IpAddrType_V4 || ip.addr[0] != 127) return "";
    return ip.addr[3] == 2 ? "A" : (ip.addr[3] == 3 || ip.addr[3] == 4) ? "B" : "";
  };
  NetMessageFactory factory;
  factory.RegisterResponse(kResp, &MakeNetMessage<ChangeOsdConsistencyStatesRespMsg>);
  mc::MsgTkEnv& mc = mc::MsgTkEnv::Get();
  mc.cidr_to_id = [](const std::string& c) { return c == "A" ? 0 : c == "B" ? 1 : -1; };
  mc.factory = &factory;

  auto queue = std::make_shared<MultiWorkQueue>(0, 1000);
  std::vector<std::unique_ptr<Worker>> workers;
  WorkerBufSizes sizes;
  sizes.bufin_len = sizes.bufout_len = 64 * 1024;
  sizes.extra_buf_len = 0;
  for (int i = 0; i < 2; i++) {
    workers.push_back(std::make_unique<Worker>("bw" + std::to_string(i), queue, QueueWorkType_Direct, sizes));
    workers.back()->Start();
  }
  auto live = std::make_shared<Node>("mgr", 1, 0, a.port(), std::list<NicAddress>{Nic(2), Nic(3)}, nullptr);
  auto dead_b = std::make_shared<Node>("mgr", 2, 0, a.port(), std::list<NicAddress>{Nic(2), Nic(4)}, nullptr);
  live->type = dead_b->type = NODETYPE_Mgr;

  SimpleIntMsg req(kReq, 7);
  int failures = 0;
  auto fan = [&](const std::shared_ptr<Node>& n, const char* cidrs) {
    return [&, n, cidrs] { failures += mc::MsgTk::SendReq(n, &req, kResp, cidrs, queue.get()) != ZarnErr_OK; };
  };

  // The raw round trip over one pooled connection on A.
  NodeConnPool* pool = live->conn_pool.get();
  std::vector<char> in(4096), out(4096);
  auto raw = [&] {
    Socket* s = pool->AcquireSpecialSocket("A");
    Encoder enc = req.EncodeMessage(in.data(), static_cast<uint32_t>(in.size()));
    s->Send(in.data(), enc.length(), 0);
    failures += MsgBuf::RecvMsgBuf(s, out.data(), out.size(), 10000) == 0;
    pool->ReleaseSpecialStreamSocket("A", s);
  };
  (void)Run(100, raw);
  const Figures base = Run(calls, raw);
  printf("%-28s %10s %10s %10s %8s\n", "case", "calls/s", "p50 us", "p99 us", "p50/raw");
  auto show = [&](const char* name, const Figures& f) {
    printf("%-28s %10.0f %10.1f %10.1f %8.2f\n", name, f.calls_per_s, f.p50_us, f.p99_us, f.p50_us / base.p50_us);
  };
  show("raw round trip on A", base);
  (void)Run(100, fan(live, "A,B"));
  failures = 0;
  show("A alone", Run(calls, fan(live, "A")));
  show("A,B both answering", Run(calls, fan(live, "A,B")));
  show("A,B dead B address", Run(calls, fan(dead_b, "A,B")));
  b.SetDefault(kReq, fakepeer::Action::Reply(ok, 50));
  show("A,B with B after 50 ms", Run(std::max(20, calls / 40), fan(live, "A,B")));
  printf("calls without a 0 answer: %d\n", failures);

  for (auto& w : workers) w->TerminateSelf();
  for (auto& w : workers) queue->AddPersonalWork(new DummyWork(), w->personal_works());
  for (auto& w : workers) w->Join();
  return 0;
}
