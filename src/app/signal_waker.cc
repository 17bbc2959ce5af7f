#include "app/signal_waker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

// The waker the handler reaches; set by Install, cleared by its destructor.
std::atomic<SignalWaker*> g_signal_waker{nullptr};

}  // namespace

SignalWaker::~SignalWaker() {
  SignalWaker* self = this;
  g_signal_waker.compare_exchange_strong(self, nullptr);
  for (int& fd : pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void SignalWaker::Open() {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "Failed to create wake-up pipe");
}

namespace {

void Route(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void SignalWaker::Install(void (*handler)(int)) {
  g_signal_waker.store(this);
  Route(SIGINT, handler);
  Route(SIGTERM, handler);
}

void SignalWaker::InstallHangup(void (*handler)(int)) {
  g_signal_waker.store(this);
  Route(SIGHUP, handler);
}

void SignalWaker::OnSignal(int sig) {
  int saved = errno;
  if (sig != SIGHUP) Route(sig, SIG_DFL);
  SignalWaker* waker = g_signal_waker.load();
  if (waker != nullptr) {
    if (sig == SIGHUP)
      waker->hangups_.fetch_add(1);
    else
      waker->pending_.store(sig);
    char b = 1;
    (void)!write(waker->pipe_[1], &b, 1);  // a full pipe wakes already
  }
  errno = saved;
}

void SignalWaker::Wake() {
  char b = 0;
  (void)!write(pipe_[1], &b, 1);  // a full pipe wakes already
}

bool SignalWaker::Wait(int ms) {
  pollfd p{pipe_[0], POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

int SignalWaker::TakeSignal() {
  char buf[64];
  while (read(pipe_[0], buf, sizeof(buf)) > 0) {
  }
  return pending_.exchange(0);
}
