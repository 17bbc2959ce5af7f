// The signal path to the main thread: a recorded signal or a plain wake-up
// ends the wait, and the signal is taken once.
#include <signal.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/signal_waker.h"

namespace {

void Handler(int sig) { SignalWaker::OnSignal(sig); }

// Keeps the test process's own actions for the three signals.
class SavedActions {
 public:
  SavedActions() {
    sigaction(SIGINT, nullptr, &int_);
    sigaction(SIGTERM, nullptr, &term_);
    sigaction(SIGHUP, nullptr, &hup_);
  }
  ~SavedActions() {
    sigaction(SIGINT, &int_, nullptr);
    sigaction(SIGTERM, &term_, nullptr);
    sigaction(SIGHUP, &hup_, nullptr);
  }

 private:
  struct sigaction int_ {};
  struct sigaction term_ {};
  struct sigaction hup_ {};
};

bool HasDefaultAction(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler == SIG_DFL;
}

TEST(SignalWaker, AWakeUpEndsTheWaitWithoutASignal) {
  SignalWaker w;
  w.Open();
  EXPECT_FALSE(w.Wait(0));
  std::thread waker([&] { w.Wake(); });
  EXPECT_TRUE(w.Wait(10000));
  waker.join();
  EXPECT_EQ(w.TakeSignal(), 0);
  // Taking drains every byte: the next wait finds nothing.
  w.Wake();
  w.Wake();
  EXPECT_EQ(w.TakeSignal(), 0);
  EXPECT_FALSE(w.Wait(0));
}

TEST(SignalWaker, TheHandlerRecordsTheSignalAndRestoresTheDefault) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    SavedActions saved;
    SignalWaker w;
    w.Open();
    w.Install(&Handler);
    EXPECT_FALSE(HasDefaultAction(sig));
    ASSERT_EQ(raise(sig), 0);
    // A second signal would end the process: the default action is back.
    EXPECT_TRUE(HasDefaultAction(sig));
    EXPECT_TRUE(w.Wait(10000));
    EXPECT_EQ(w.TakeSignal(), sig);
    EXPECT_EQ(w.TakeSignal(), 0);
    EXPECT_FALSE(w.Wait(0));
  }
}

// A hang-up wakes the waiter and is counted, but is no stop: its handler
// stays (a second one must not end the process by the default action), and
// it neither records nor overwrites a stop signal taken with it.
TEST(SignalWaker, AHangupIsCountedKeepsItsHandlerAndLeavesTheStopSignal) {
  SavedActions saved;
  SignalWaker w;
  w.Open();
  w.Install(&Handler);
  w.InstallHangup(&Handler);
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_EQ(raise(SIGHUP), 0);
  EXPECT_FALSE(HasDefaultAction(SIGHUP));
  EXPECT_TRUE(w.Wait(10000));
  EXPECT_EQ(w.TakeSignal(), 0);
  EXPECT_EQ(w.TakeHangups(), 2);
  EXPECT_EQ(w.TakeHangups(), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(raise(SIGHUP), 0);
  EXPECT_TRUE(w.Wait(10000));
  EXPECT_EQ(w.TakeSignal(), SIGTERM);
  EXPECT_EQ(w.TakeHangups(), 1);
  EXPECT_FALSE(HasDefaultAction(SIGHUP));
}

TEST(SignalWaker, ASignalAfterTheWakerWentReachesNoOne) {
  SavedActions saved;
  auto first = std::make_unique<SignalWaker>();
  first->Open();
  first->Install(&Handler);
  first.reset();
  SignalWaker second;
  second.Open();
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_FALSE(second.Wait(0));
  EXPECT_EQ(second.TakeSignal(), 0);
}

}  // namespace
