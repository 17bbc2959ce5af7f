#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/abstract_app.h"
#include "common/logger.h"
#include "common/thread.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"

namespace {

using namespace std::chrono_literals;

class FnThread : public Thread {
 public:
  FnThread(std::string name, std::function<void(FnThread&)> fn) : Thread(std::move(name)), fn_(std::move(fn)) {}
  bool Wait(std::chrono::milliseconds d) { return WaitForTerminate(d); }

 protected:
  // A body that throws ends as every module's Run() ends.
  void Run() override {
    try {
      fn_(*this);
    } catch (std::exception& e) {
      HandleRunException(e);
    }
  }

 private:
  std::function<void(FnThread&)> fn_;
};

std::string KernelName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

}  // namespace

TEST(ThreadTest, NamesAreSetOnTheNewThread) {
  std::string log_name, kernel_name;
  Thread* seen = nullptr;
  FnThread t("a-twenty-char-name-x", [&](FnThread& self) {
    log_name = Thread::GetCurrentThreadName();
    kernel_name = KernelName();
    seen = Thread::CurrentThread();
    (void)self;
  });
  t.Start();
  t.Join();
  EXPECT_TRUE(t.joined());
  EXPECT_EQ(log_name, "a-twenty-char-name-x");
  EXPECT_EQ(kernel_name, "a-twenty-char-n");
  EXPECT_EQ(seen, &t);
}

TEST(ThreadTest, PrefixModeKernelNames) {
  std::string first, second;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "zarn/old");
    FnThread main_obj("main", [&](FnThread&) {
      first = KernelName();
      Thread::SetCurrentKernelThreadName("again");
      second = KernelName();
    });
    main_obj.set_prefix_kernel_name(true);
    main_obj.RunInPlace();
  }).join();
  EXPECT_EQ(first, "zarn/main");
  EXPECT_EQ(second, "zarn/again");

  std::string unchanged;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "fifteen-chars-x");
    FnThread main_obj("main", [&](FnThread&) { unchanged = KernelName(); });
    main_obj.set_prefix_kernel_name(true);
    main_obj.RunInPlace();
  }).join();
  EXPECT_EQ(unchanged, "fifteen-chars-x");
}

TEST(ThreadTest, TimedJoinAndStopFlag) {
  FnThread quick("quick", [](FnThread&) { std::this_thread::sleep_for(200ms); });
  quick.Start();
  EXPECT_TRUE(quick.TimedJoin(5000));
  EXPECT_TRUE(quick.joined());

  FnThread waiter("waiter", [](FnThread& self) {
    while (!self.Wait(10s)) {
    }
  });
  waiter.Start();
  EXPECT_FALSE(waiter.TimedJoin(300));
  EXPECT_FALSE(waiter.joined());
  waiter.TerminateSelf();
  EXPECT_TRUE(waiter.IsTerminating());
  EXPECT_TRUE(waiter.TimedJoin(5000));
}

TEST(ThreadTest, NeverStartedThread) {
  FnThread t("idle", [](FnThread&) {});
  EXPECT_EQ(t.detach(), 0);
  t.Join();
  EXPECT_TRUE(t.joined());
  FnThread t2("idle2", [](FnThread&) {});
  EXPECT_TRUE(t2.TimedJoin(0));
}

TEST(ThreadTest, StartOnCpuSetBindsAndLogsTheList) {
  LogCapture cap(LogInfo);
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  cpu_set_t want;
  CPU_ZERO(&want);
  int first = -1;
  for (int i = 0; i < 128 && first < 0; i++)
    if (CPU_ISSET(i, &allowed)) first = i;
  ASSERT_GE(first, 0);
  CPU_SET(first, &want);
  cpu_set_t got;
  CPU_ZERO(&got);
  FnThread t("pinned", [&](FnThread&) { sched_getaffinity(0, sizeof(got), &got); });
  ASSERT_TRUE(t.StartOnCpuSet(want));
  t.Join();
  EXPECT_TRUE(CPU_EQUAL(&got, &want));
  EXPECT_TRUE(cap.Contains("Start thread=pinned on cpuset=" + std::to_string(first) + ","));
}

TEST(ThreadTest, StartOnCpuSetReportsFailure) {
  LogCapture cap(LogWarn);
  cpu_set_t none;
  CPU_ZERO(&none);
  bool ran = false;
  FnThread t("nowhere", [&](FnThread&) { ran = true; });
  EXPECT_FALSE(t.StartOnCpuSet(none));
  t.Join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(t.handle(), pthread_t{});
  EXPECT_TRUE(cap.Contains("Failed to pthread_create thread=nowhere cpuset= err="));
}

namespace {
// An application that only counts the stops a failing module asks for.
struct StubApp : AbstractApp {
  StubApp() : AbstractApp("main") {}
  void StopModules() override { stops++; }
  void Run() override {}
  std::atomic<int> stops{0};
};
}  // namespace

TEST(ThreadTest, AppIsInheritedFromTheCreator) {
  StubApp app;
  Thread::SetCurrentApp(&app);
  AbstractApp* seen = nullptr;
  FnThread t("child", [&](FnThread& self) {
    seen = Thread::CurrentApp();
    std::runtime_error e("disk gone");
    self.app()->HandleModuleException(e);
  });
  Thread::SetCurrentApp(nullptr);
  LogCapture cap(LogErr);
  t.Start();
  t.Join();
  EXPECT_EQ(seen, &app);
  EXPECT_EQ(app.stops.load(), 1);
  EXPECT_TRUE(cap.Contains("The module [child] encountered an unrecoverable error. sys_err="));
  EXPECT_TRUE(cap.Contains("exception_msg=disk gone"));
  EXPECT_TRUE(cap.Contains("] Shutting down"));
}

TEST(ThreadTest, ARunThatThrowsGoesToItsAppOrToTheLog) {
  StubApp app;
  for (AbstractApp* owner : {static_cast<AbstractApp*>(&app), static_cast<AbstractApp*>(nullptr)}) {
    Thread::SetCurrentApp(owner);
    FnThread t("failing", [](FnThread&) { throw std::runtime_error("disk gone"); });
    Thread::SetCurrentApp(nullptr);
    LogCapture cap(LogErr);
    t.Start();
    t.Join();
    EXPECT_EQ(cap.Contains("] Shutting down"), owner != nullptr);
    EXPECT_EQ(cap.Contains("The module [failing] encountered an unrecoverable error. exception_msg=disk gone"),
              owner == nullptr);
    EXPECT_EQ(cap.Contains("The module [failing] encountered an unrecoverable error. sys_err="),
              owner != nullptr);
  }
  EXPECT_EQ(app.stops.load(), 1);
}

TEST(ThreadTest, InterruptSignalsCanBeBlockedAndUnblocked) {
  std::thread([] {
    ASSERT_TRUE(Thread::BlockInterruptSignals());
    sigset_t cur;
    pthread_sigmask(SIG_SETMASK, nullptr, &cur);
    EXPECT_TRUE(sigismember(&cur, SIGINT));
    EXPECT_TRUE(sigismember(&cur, SIGTERM));
    ASSERT_TRUE(Thread::UnblockInterruptSignals());
    pthread_sigmask(SIG_SETMASK, nullptr, &cur);
    EXPECT_FALSE(sigismember(&cur, SIGINT));
  }).join();
}

// A fatal signal writes its line and the backtrace to the log, then the
// process dies by that very signal (so a core is taken where enabled).
class FatalSignalTest : public ::testing::TestWithParam<std::pair<int, const char*>> {};

namespace {
volatile int g_zero = 0;
volatile int g_num = 1000;

// A real hardware fault. UBSan's division check would report the division
// and stop the child before the CPU faults, so it is off here.
__attribute__((no_sanitize("integer-divide-by-zero"))) int DivideByZero() { return g_num / g_zero; }

[[noreturn]] void ChildCrash(const std::string& log_path, int sig) {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  Logger::logger_ = std::make_unique<Logger>(LogInfo, log_path);
  Thread::RegSignalHandler();
  FnThread t("crasher", [sig](FnThread&) {
    Thread::RegSignalHandler();
    if (sig == SIGFPE) {
      volatile int x = DivideByZero();
      (void)x;
    } else if (sig == SIGABRT) {
      abort();
    } else {
      raise(sig);
    }
  });
  t.Start();
  t.Join();
  _exit(0);  // not reached when the handler works
}
}  // namespace

TEST_P(FatalSignalTest, LogsAndDiesBySignal) {
  auto [sig, text] = GetParam();
  TestDir dir;
  std::string log = dir / "crash.log";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ChildCrash(log, sig);
  int status = 0;
  pid_t r = 0;
  if (!WaitFor([&] { return (r = waitpid(pid, &status, WNOHANG)) != 0; }, 20s, 10ms)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "child hung in the signal handler";
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "status=" << status;
  EXPECT_EQ(WTERMSIG(status), sig);
  std::string out = ReadFileText(log);
  EXPECT_NE(out.find(std::string("crasher SignalHandler:")), std::string::npos) << out;
  EXPECT_NE(out.find(text), std::string::npos) << out;
  EXPECT_NE(out.find("crasher :0] Backtrace:"), std::string::npos) << out;
  EXPECT_NE(out.find("test_common"), std::string::npos) << "no frame lines:\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignalTest,
                         ::testing::Values(std::make_pair(SIGFPE, "Received a SIGFPE and shutting down..."),
                                           std::make_pair(SIGABRT, "Received a SIGABRT and shutting down..."),
                                           std::make_pair(SIGBUS, "Received a SIGBUS and shutting down..."),
                                           std::make_pair(SIGILL, "Received a SIGILL and shutting down...")),
                         [](const auto& info) { return std::to_string(info.param.first); });
