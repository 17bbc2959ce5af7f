#include "net/server/epoll_wake.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/logger.h"

EpollWake::EpollWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid())
    ZLOG_WARN(LogTopic::General, "Failed to create stop wake-up eventfd. sys_err={}", strerror(errno));
}

bool EpollWake::AddTo(int epoll_fd, const char* owner) {
  if (!fd_.valid()) return false;
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd_.get(), &ev) == 0) return true;
  ZLOG_WARN(LogTopic::General, "Failed to add stop wake-up eventfd to epoll set. owner={} sys_err={}", owner,
            strerror(errno));
  return false;
}

void EpollWake::Wake() {
  if (!fd_.valid()) return;
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_.get(), &one, sizeof(one));
  } while (n == -1 && errno == EINTR);
  // EAGAIN means the counter is already far from zero: still readable.
}

void EpollWake::Drain() {
  if (!fd_.valid()) return;
  uint64_t v;
  ssize_t n;
  do {
    n = ::read(fd_.get(), &v, sizeof(v));
  } while (n == -1 && errno == EINTR);
}
