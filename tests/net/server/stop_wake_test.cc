// A stop request ends the acceptor and the stream listeners at once, also
// while their loops sleep in epoll_wait with its long time-out.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/server/conn_acceptor.h"
#include "net/server/tcp_server_v2.h"
#include "server_harness.h"
#include "support/log_capture.h"
#include "support/thread_probe.h"

using namespace std::chrono_literals;

namespace {

// Here the loops wait two minutes for events. A stop that waits the time-out
// out lasts about that long, one that wakes the loop a few milliseconds; the
// bound is a fifth of the wait, which a woken loop keeps however loaded the
// machine and a sleeping one cannot.
constexpr auto kLoopWait = 120000ms;
constexpr auto kStopBound = kLoopWait / 5;

struct ServerCase {
  const char* what;
  // Builds the server thread; the kernel name it runs under is `thread_name`.
  std::function<std::unique_ptr<Thread>(ServerHost*)> make;
  const char* thread_name;
};

const std::vector<ServerCase> kServers = {
    {"acceptor",
     [](ServerHost* h) -> std::unique_ptr<Thread> {
       return std::make_unique<ConnAcceptor>(h, std::list<NicAddress>{}, 0);
     },
     "connac"},
    {"stream listener",
     [](ServerHost* h) -> std::unique_ptr<Thread> {
       return std::make_unique<StorageTCPServerV2>("connlis7", h, 0, 1);
     },
     "connlis7"},
};

TEST(ServerStopTest, StopWakesTheLoopOutOfItsEpollWait) {
  if (!CanSeeBlockedSyscalls()) GTEST_SKIP() << "/proc does not show blocking system calls";
  LogCapture log(LogDbg);
  TestApp app;
  ServerSettings settings;
  settings.accept_wait_ms = static_cast<int>(kLoopWait.count());
  settings.idle_wait_ms = static_cast<int>(kLoopWait.count());
  NetMessageFactory factory;
  ServerHost host(&app, &settings, &factory);
  for (const ServerCase& c : kServers) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Thread> t = c.make(&host);
    t->Start();
    // Stopped before it sleeps, any loop ends at once; the case that matters
    // is the loop that already sleeps.
    ASSERT_TRUE(WaitUntilInEpollWait({c.thread_name}, 5s)) << c.thread_name << " never waited";
    auto start = std::chrono::steady_clock::now();
    t->TerminateSelf();
    bool ended = t->TimedJoin(static_cast<int>(kStopBound.count()));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(ended) << c.what << " still ran " << took.count() << " ms after the stop";
    if (!ended) t->Join();
  }
  EXPECT_EQ(app.failures.load(), 0);
  // They ended by their own way out, not by an error.
  EXPECT_FALSE(log.Contains("epoll_wait"));
  EXPECT_FALSE(log.Contains("should never happen"));
}

}  // namespace
