// A worker that answered may watch its connection a moment for the next
// request: one that arrives meanwhile is served by that worker without a
// listener reading its header; once the hold is over, or the peer closes,
// the connection is the listener's again.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server_harness.h"

namespace {

using namespace std::chrono_literals;

uint64_t HeadersRead(ServerHarness& srv) { return srv.Sum(&TCPServerV2::NumHeadersRead); }

template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 2000 && !done(); i++) std::this_thread::sleep_for(5ms);
  return done();
}

struct WorkerHold : testing::Test {
  void Start(uint32_t hold_us) {
    hold = hold_us;
    srv = std::make_unique<ServerHarness>(2, 0, 64 * 1024, std::list<NicAddress>{}, [](ServerSettings& s) {
      s.worker_hold_us.store(hold);
      s.listener_read_max.store(0);
    });
  }
  // No worker holds a work: every connection is in a listener's hands.
  bool WorkersIdle() {
    std::string general, direct, busy;
    srv->normal_q->ConvertStatsToStr(general, direct, busy);
    return busy.find("BusyWorkers=0 ") != std::string::npos;
  }
  static inline uint32_t hold = 0;
  std::unique_ptr<ServerHarness> srv;
};

constexpr int kRequests = 16;

TEST_F(WorkerHold, RequestWithinTheHoldIsTheWorkersOwn) {
  // Far longer than the client's turn-around, so every next request comes
  // within it; the hold then ends only by the work's bound of requests.
  Start(30'000'000);
  auto c = std::make_unique<TestClient>(srv->port());
  for (int i = 0; i < kRequests; i++) ASSERT_EQ(c->Ping(i), i + 1) << i;
  // One request in flight at a time, so without the hold a listener reads
  // every header; with it, a listener reads one per work: eight requests,
  // fewer when a busy machine keeps a worker past its serving budget.
  EXPECT_LT(HeadersRead(*srv), static_cast<uint64_t>(kRequests));
  EXPECT_GE(HeadersRead(*srv), static_cast<uint64_t>(kRequests / 8));
  // A peer that goes away ends the hold at once.
  c.reset();
  EXPECT_TRUE(WaitFor([&] { return WorkersIdle(); }));
  TestClient again(srv->port());
  EXPECT_EQ(again.Ping(7), 8);
  EXPECT_EQ(srv->app.failures.load(), 0);
}

TEST_F(WorkerHold, HoldOverTheListenerReadsTheNextRequest) {
  for (uint32_t hold_us : {0u, 200u}) {
    SCOPED_TRACE(hold_us);
    Start(hold_us);
    TestClient c(srv->port());
    for (int i = 0; i < kRequests; i++) {
      ASSERT_TRUE(WaitFor([&] { return WorkersIdle(); })) << i;
      ASSERT_EQ(c.Ping(i), i + 1) << i;
    }
    EXPECT_EQ(HeadersRead(*srv), static_cast<uint64_t>(kRequests));
    EXPECT_EQ(srv->app.failures.load(), 0);
  }
}

}  // namespace
