// A listener answers a request itself when its message says it can be
// answered without waiting: the same answer as a worker's, counted in the
// queue's statistics as a worker's would be; every other request, and one
// whose payload is not all there yet, still goes to a worker.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "server_harness.h"
#include "support/process/child_process.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kQuickOp = OpCodes::kReadChunk;  // the only opcode a listener tries

// Answers value + 1, and notes whether a listener answered it; an even value
// says it can be answered without waiting.
std::atomic<int> g_by_listener{0}, g_by_worker{0};
class QuickMsg : public SimpleIntMsg {
 public:
  QuickMsg() : SimpleIntMsg(kQuickOp) {}
  bool PrepareNonBlocking(RespCtx&) override { return value % 2 == 0; }
  bool Process(RespCtx& ctx) override {
    (Thread::GetCurrentThreadName().starts_with("connlis") ? g_by_listener : g_by_worker)++;
    ctx.SendResponse(SimpleIntMsg(kQuickOp + 1, value + 1));
    return true;
  }
};

uint64_t ServedHere(ServerHarness& srv) { return srv.Sum(&TCPServerV2::NumServedHere); }

struct Roads : testing::Test {
  void Start(void (*hook)(ServerSettings&) = nullptr) {
    g_by_listener = g_by_worker = 0;
    srv = std::make_unique<ServerHarness>(2, 0, 64 * 1024, std::list<NicAddress>{}, hook);
    srv->factory.RegisterRequest(kQuickOp, &MakeNetMessage<QuickMsg>);
  }
  std::unique_ptr<ServerHarness> srv;
};

TEST_F(Roads, QuickRequestsAnsweredByTheListenerTheRestByWorkers) {
  Start();
  TestClient c(srv->port());
  constexpr int kRequests = 100;
  // A listener that answered re-arms the connection in its own epoll set
  // and gets the next request there.
  for (int i = 0; i < kRequests; i++) ASSERT_EQ(c.Ping(2 * i, kQuickOp), 2 * i + 1) << i;
  EXPECT_EQ(g_by_listener.load(), kRequests);
  EXPECT_EQ(g_by_worker.load(), 0);
  // Counted once the answer is out.
  EXPECT_TRUE(WaitFor([&] { return ServedHere(*srv) == kRequests; }, 10s)) << ServedHere(*srv);
  // Each counts one request and its bytes in the queue, as a worker's does.
  const HighResolutionCidrStatsMap s = srv->normal_q->TakeStatsSample();
  ASSERT_TRUE(s.raw_vals.count(-1));
  EXPECT_EQ(s.raw_vals.at(-1).work_reqs, static_cast<uint64_t>(kRequests));
  EXPECT_EQ(s.raw_vals.at(-1).net_bytes_received, static_cast<uint64_t>(kRequests) * 44);

  for (int i = 0; i < kRequests; i++) ASSERT_EQ(c.Ping(2 * i + 1, kQuickOp), 2 * i + 2) << i;
  EXPECT_EQ(g_by_worker.load(), kRequests);
  // Mixed: a worker that answered may take the next request waiting on its
  // connection itself; every request is answered once and right.
  for (int i = 0; i < kRequests; i++) ASSERT_EQ(c.Ping(i, kQuickOp), i + 1) << i;
  EXPECT_EQ(g_by_listener.load() + g_by_worker.load(), 3 * kRequests);
  EXPECT_GE(g_by_worker.load(), kRequests + kRequests / 2);
  EXPECT_EQ(srv->app.failures.load(), 0);
}

TEST_F(Roads, APayloadTheListenerTookIsCountedOnceByTheWorker) {
  Start();
  constexpr int kRequests = 20;
  // One request per connection, so that no work serves a second one and
  // works and requests match.
  for (int i = 0; i < kRequests; i++)
    ASSERT_EQ(TestClient(srv->port()).Ping(2 * i + 1, kQuickOp), 2 * i + 2) << i;
  EXPECT_EQ(g_by_worker.load(), kRequests);
  uint64_t reqs = 0, received = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        const HighResolutionCidrStatsMap w = srv->normal_q->TakeStatsSample();  // empties the figures
        if (w.raw_vals.count(-1)) {
          reqs += w.raw_vals.at(-1).work_reqs;
          received += w.raw_vals.at(-1).net_bytes_received;
        }
        return reqs >= static_cast<uint64_t>(kRequests);
      },
      10s));
  EXPECT_EQ(reqs, static_cast<uint64_t>(kRequests));
  EXPECT_EQ(received, static_cast<uint64_t>(kRequests) * 44);
}

TEST_F(Roads, ANextRequestTheWorkerTakesIsCountedOnce) {
  Start();
  TestClient c(srv->port());
  // A first request, so that the worker that serves the pair below is not
  // one starting cold; its figures are taken out of the way.
  ASSERT_EQ(c.Ping(5, kQuickOp), 6);
  uint64_t first = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const HighResolutionCidrStatsMap w = srv->normal_q->TakeStatsSample();
        if (w.raw_vals.count(-1)) first += w.raw_vals.at(-1).net_bytes_received;
        return first >= 44;
      },
      10s));
  // Two worker-road requests in one write: the second is on the connection
  // before the first is served, so the worker that serves the first finds
  // it waiting and may take it there itself.
  char buf[512];
  size_t len = 0;
  for (int32_t v : {1, 3}) {
    SimpleIntMsg req(kQuickOp, v);
    req.header.aux16 = 1;
    Encoder enc = req.EncodeMessage(buf + len, sizeof(buf) - len);
    ASSERT_EQ(enc.length(), 44u);
    len += enc.length();
  }
  c.SendRaw(buf, len);
  EXPECT_EQ(ReadPingAnswer(*c.sock, kQuickOp), 2);
  EXPECT_EQ(ReadPingAnswer(*c.sock, kQuickOp), 4);
  EXPECT_EQ(g_by_worker.load(), 3);
  // The figures come in once per work, whole: one work when the worker took
  // the second request itself, two when it gave the connection back first.
  uint64_t works = 0, received = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        const HighResolutionCidrStatsMap w = srv->normal_q->TakeStatsSample();  // empties the figures
        if (w.raw_vals.count(-1)) {
          works += w.raw_vals.at(-1).work_reqs;
          received += w.raw_vals.at(-1).net_bytes_received;
        }
        return received >= 2 * 44;
      },
      10s));
  EXPECT_EQ(received, 2u * 44);
  EXPECT_GE(works, 1u);
  EXPECT_LE(works, 2u);
}

TEST_F(Roads, SwitchedOffEveryRequestGoesToAWorker) {
  Start([](ServerSettings& s) { s.listener_read_max.store(0); });
  TestClient c(srv->port());
  for (int i = 0; i < 20; i++) ASSERT_EQ(c.Ping(2 * i, kQuickOp), 2 * i + 1);
  EXPECT_EQ(g_by_listener.load(), 0);
  EXPECT_EQ(ServedHere(*srv), 0u);
}

TEST_F(Roads, PayloadStillOnItsWayGoesToAWorker) {
  Start();
  TestClient c(srv->port());
  SimpleIntMsg req(kQuickOp, 4);
  req.header.aux16 = 1;
  char buf[256];
  Encoder enc = req.EncodeMessage(buf, sizeof(buf));
  ASSERT_GT(enc.length(), 41u);
  // The header and a byte of the payload; the rest once a worker holds the
  // request (the listener has decided by then).
  auto busy = [&](const char* n) {
    std::string general, direct, b;
    srv->normal_q->ConvertStatsToStr(general, direct, b);
    return b.find(std::string("BusyWorkers=") + n + " ") != std::string::npos;
  };
  ASSERT_TRUE(WaitFor([&] { return busy("0"); }, 10s));  // every worker has started
  c.SendRaw(buf, 41);
  ASSERT_TRUE(WaitFor([&] { return busy("1"); }, 10s));
  c.SendRaw(buf + 41, enc.length() - 41);
  EXPECT_EQ(ReadPingAnswer(*c.sock, kQuickOp), 5);
  EXPECT_EQ(g_by_worker.load(), 1);
  EXPECT_EQ(ServedHere(*srv), 0u);
  // The connection serves on, here again.
  ASSERT_TRUE(srv->WaitIdleConns(1));
  EXPECT_EQ(c.Ping(6, kQuickOp), 7);
  EXPECT_TRUE(WaitFor([&] { return ServedHere(*srv) == 1; }, 10s));
}

}  // namespace
