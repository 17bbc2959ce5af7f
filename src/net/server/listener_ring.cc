#include "net/server/listener_ring.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/err_text.h"
#include "common/logger.h"

#ifdef ZARN_HAVE_URING
#include <liburing.h>
#endif

struct ListenerRing::Impl {
#ifdef ZARN_HAVE_URING
  io_uring ring{};
  bool ring_made = false;
  // A submit failed: its entries may still sit in the ring, where any later
  // submit would send them into a buffer nobody waits on. No more go in.
  bool closed = false;
  // Queued since the last Flush, in the order the kernel takes them.
  std::vector<std::pair<io_uring_sqe*, uint64_t>> queued;
#endif
  int efd = -1;
};

ListenerRing::ListenerRing() : impl_(std::make_unique<Impl>()) {}

ListenerRing::~ListenerRing() {
#ifdef ZARN_HAVE_URING
  if (impl_->ring_made) io_uring_queue_exit(&impl_->ring);
#endif
  if (impl_->efd != -1) close(impl_->efd);
}

bool ListenerRing::ready() const { return impl_->efd != -1; }
int ListenerRing::event_fd() const { return impl_->efd; }

#ifdef ZARN_HAVE_URING

bool ListenerRing::Init(uint32_t depth) {
  if (ready()) return true;
  const int rc = io_uring_queue_init(depth, &impl_->ring, 0);
  if (rc < 0) {
    ZLOG_INFO(LogTopic::General, "No io_uring for the listener's direct reads; workers read. sys_err={}",
              ErrText(-rc));
    return false;
  }
  impl_->ring_made = true;
  const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd == -1 || io_uring_register_eventfd(&impl_->ring, efd) != 0) {
    ZLOG_WARN(LogTopic::General, "No event descriptor for the listener's ring; workers read. sys_err={}",
              ErrText(errno));
    if (efd != -1) close(efd);
    io_uring_queue_exit(&impl_->ring);
    impl_->ring_made = false;
    return false;
  }
  impl_->efd = efd;
  return true;
}

bool ListenerRing::QueueRead(int fd, char* buf, uint32_t len, int64_t offset, uint64_t tag) {
  if (!ready() || impl_->closed) return false;
  io_uring_sqe* sqe = io_uring_get_sqe(&impl_->ring);
  if (sqe == nullptr) return false;
  io_uring_prep_read(sqe, fd, buf, len, static_cast<uint64_t>(offset));
  io_uring_sqe_set_data64(sqe, tag);
  impl_->queued.emplace_back(sqe, tag);
  return true;
}

void ListenerRing::Flush(const std::function<void(uint64_t)>& failed) {
  if (impl_->queued.empty()) return;
  int rc;
  do {
    rc = io_uring_submit(&impl_->ring);
  } while (rc == -EINTR);
  const size_t taken = rc < 0 ? 0 : std::min<size_t>(static_cast<size_t>(rc), impl_->queued.size());
  if (taken == impl_->queued.size()) {
    impl_->queued.clear();
    return;
  }
  // The entries the kernel did not take may still sit in the ring's queue:
  // they become no-ops whose completions nobody claims, and this ring takes
  // no more reads (the callers' requests go to workers).
  std::vector<std::pair<io_uring_sqe*, uint64_t>> left(impl_->queued.begin() + static_cast<ptrdiff_t>(taken),
                                                       impl_->queued.end());
  impl_->queued.clear();
  for (auto& [sqe, tag] : left) {
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data64(sqe, kNoTag);
  }
  impl_->closed = true;
  ZLOG_WARN(LogTopic::General,
            "Failed to submit listener reads rc={} left={}; the listener's reads go to workers", rc, left.size());
  for (auto& [sqe, tag] : left) failed(tag);
}

int ListenerRing::Reap(const std::function<void(uint64_t, int64_t)>& done) {
  if (!ready()) return 0;
  int n = 0;
  io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(&impl_->ring, &cqe) == 0 && cqe != nullptr) {
    const uint64_t tag = io_uring_cqe_get_data64(cqe);
    const int64_t res = cqe->res;
    io_uring_cqe_seen(&impl_->ring, cqe);
    done(tag, res);
    ++n;
  }
  return n;
}

bool ListenerRing::WaitOne(const std::function<void(uint64_t, int64_t)>& done) {
  if (!ready()) return false;
  io_uring_cqe* cqe = nullptr;
  int rc;
  do {
    rc = io_uring_wait_cqe(&impl_->ring, &cqe);
  } while (rc == -EINTR);
  if (rc != 0 || cqe == nullptr) return false;
  const uint64_t tag = io_uring_cqe_get_data64(cqe);
  const int64_t res = cqe->res;
  io_uring_cqe_seen(&impl_->ring, cqe);
  done(tag, res);
  return true;
}

#else

bool ListenerRing::Init(uint32_t) { return false; }
bool ListenerRing::QueueRead(int, char*, uint32_t, int64_t, uint64_t) { return false; }
void ListenerRing::Flush(const std::function<void(uint64_t)>&) {}
int ListenerRing::Reap(const std::function<void(uint64_t, int64_t)>&) { return 0; }
bool ListenerRing::WaitOne(const std::function<void(uint64_t, int64_t)>&) { return false; }

#endif
