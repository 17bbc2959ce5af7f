#include "common/worker.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "common/abstract_app.h"
#include "common/exceptions.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "common/process_registry.h"
#include "common/registered_buffers.h"
#include "common/work_info_list.h"

Worker::Worker(std::string name, std::weak_ptr<MultiWorkQueue> queue, QueueWorkType work_type,
               WorkerBufSizes sizes)
    : Thread(std::move(name)),
      bufin_len_(sizes.bufin_len),
      bufout_len_(sizes.bufout_len),
      extra_buf_len_(sizes.extra_buf_len),
      queue_(std::move(queue)),
      work_type_(work_type) {}

Worker::~Worker() {
  FreeBuffer(bufin_, bufin_len_);
  FreeBuffer(bufout_, bufout_len_);
  FreeBuffer(extra_buf_, extra_buf_len_);
}

void Worker::FreeBuffer(char* buf, uint64_t len) {
  if (buf == nullptr) return;
  // Works hand these buffers to one-sided transfers without a local key: a
  // registration the transport keeps of them must go before the pages do.
  ForgetRegisteredBuffer(buf, len);
  munmap(buf, len);
}

bool Worker::FinishAndTerminal() {
  std::lock_guard<std::mutex> lk(mutex_);
  if (terminating_) return false;
  return !finish_.exchange(true);
}

bool Worker::ResumeFinishAndTerminal() {
  std::lock_guard<std::mutex> lk(mutex_);
  if (terminating_) return false;
  return finish_.exchange(false);
}

char* Worker::AllocBuffer(uint64_t len) {
  // Mapped, not taken from the heap: page-aligned by construction, touched
  // first by the worker's own thread as before, and given back with one
  // munmap. Freeing tens of MiB per worker through the heap costs seconds at
  // exit under ThreadSanitizer, which clears its shadow of every byte.
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void Worker::InitBuffers() {
  struct Buf {
    uint64_t len;
    char** ptr;
    const char* text;
  };
  const Buf bufs[] = {{bufin_len_, &bufin_, "Failed to posix_memalign bufin_len={}"},
                      {bufout_len_, &bufout_, "Failed to posix_memalign bufout_len={}"},
                      {extra_buf_len_, &extra_buf_, "Failed to posix_memalign extra_buf_len={}"}};
  for (const Buf& b : bufs) {
    if (b.len == 0) continue;
    *b.ptr = AllocBuffer(b.len);
    if (*b.ptr == nullptr) {
      std::string text = fmt::format(fmt::runtime(b.text), b.len);
      ZLOG_WARN(LogTopic::WorkQueues, "{}", text);
      // Works are written for buffers of the configured lengths: running them
      // on a null buffer would write through it.
      throw ModuleInitException(text);
    }
  }
}

void Worker::Run() {
  try {
    if (work_type_ > QueueWorkType_General) {
      throw ModuleInitException("Invalid worktype=" + std::to_string(work_type_));
    }
    RegSignalHandler();
    InitBuffers();
    auto queue = queue_.lock();
    if (!queue) throw ModuleInitException("Work queue is gone before the worker started");
    work_info_ = std::make_shared<WorkInfo>(queue->queue_id(), name());
    queue.reset();
    if (WorkInfoList* list = ProcessRegistry::Get().work_infos.load(std::memory_order_acquire))
      list->AddWorkInfo(work_info_);
    RunLoop();
  } catch (std::exception& e) {
    HandleRunException(e);
  }
}

void Worker::RunLoop() {
  ZLOG_DBG(LogTopic::WorkQueues, "Ready thread={} worktype={}", syscall(SYS_gettid),
           static_cast<uint32_t>(work_type_));
  std::shared_ptr<MultiWorkQueue> queue = queue_.lock();
  if (!queue) throw ModuleInitException("Work queue is gone before the worker started");
  const WorkSettings& settings = queue->settings();
  queue->IncNumWorkers();
  int pre_cidr_id = -1;
  for (;;) {
    if (IsTerminating()) return;
    Work* w = work_type_ == QueueWorkType_General
                  ? queue->FetchWork(cidr_stats_, pre_cidr_id, &personal_works_)
                  : queue->FetchDirectWork(cidr_stats_, pre_cidr_id, &personal_works_);
    w->BindWorkInfo(work_info_);
    w->queued_us_ = w->create_time_.ElapsedMicro();
    w->queue_threshold_ms_ = settings.queue_threshold_ms.load(std::memory_order_relaxed);
    w->calc_threshold_ms_ = settings.calc_threshold_ms.load(std::memory_order_relaxed);
    cidr_stats_.Clear();
    if (extra_buf_ != nullptr) {
      w->extra_buf_ = extra_buf_;
      w->extra_buf_len_ = static_cast<uint32_t>(extra_buf_len_);
    }
    std::unique_ptr<Work> owned(w);
    RunOne(w);
    // After the work: one that ended its busy count itself answers
    // MultiWorkQueue::kBusyReleased now.
    pre_cidr_id = w->GetCidrId();
    if (w->timed_) {
      uint32_t compute = work_info_->StartElapsedMicro();
      uint32_t total = static_cast<uint32_t>(w->queued_us_) + compute;
      int level = total <= 2000000 ? LogCtx : LogInfo;
      if (LogEnabled(LogTopic::General, level)) {
        ZLOG(LogTopic::General, level, "Work queued={} compute={} total={}",
             Time::Print(static_cast<uint32_t>(w->queued_us_)), Time::Print(compute), Time::Print(total));
      }
    }
    owned.reset();
    if (finish_.load()) {
      std::unique_lock<std::mutex> lk(mutex_);
      if (!terminating_) {
        lk.unlock();
        TerminateSelf();
      }
    }
  }
}

void Worker::RunOne(Work* w) {
  int cidr = w->GetCidrId();
  try {
    w->Process(bufin_, static_cast<uint32_t>(bufin_len_), bufout_, static_cast<uint32_t>(bufout_len_));
  } catch (std::exception& e) {
    // One bad request must not end the worker or the daemon.
    nr_failed_works_.fetch_add(1, std::memory_order_relaxed);
    ZLOG_ERR(LogTopic::WorkQueues, "Work failed. work={} details={} exception={}", w->ClassName(), w->ToStr(),
             e.what());
  } catch (...) {
    nr_failed_works_.fetch_add(1, std::memory_order_relaxed);
    ZLOG_ERR(LogTopic::WorkQueues, "Work failed. work={} details={} exception=unknown", w->ClassName(),
             w->ToStr());
  }
  cidr_stats_.raw_vals[cidr].work_reqs = 1;
  for (const auto& [id, entry] : w->stats_.raw_vals) cidr_stats_.raw_vals[id].AddTraffic(entry);
  work_info_->EndWork();
  nr_done_works_.fetch_add(1, std::memory_order_relaxed);
}
