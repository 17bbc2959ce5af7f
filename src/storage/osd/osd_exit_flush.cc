#include "storage/osd/osd_exit_flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/err_text.h"
#include "common/logger.h"
#include "storage/osd/osd_store.h"

namespace {

// One syncfs on its own thread, so the main thread can stop waiting; the
// record outlives whichever of the two ends last.
struct FlushJob {
  std::mutex mu;
  std::condition_variable cond;
  bool done = false;
  int err = 0;
};

}  // namespace

OsdExitFlushResult FlushOsdFileSystems(OsdStore& store, std::chrono::milliseconds limit) {
  OsdExitFlushResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::set<dev_t> flushed;
  for (const auto& [osd, path] : store.LocalOsdDirs()) {
    if (path.empty()) continue;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      ZLOG_ERR(LogTopic::General, "Failed to flush osd osd_id={} path={} err={}", osd, path, ErrText(errno));
      if (fd >= 0) close(fd);
      result.failed++;
      continue;
    }
    // Osds on one file system share one flush.
    if (!flushed.insert(st.st_dev).second) {
      close(fd);
      continue;
    }
    ZLOG_INFO(LogTopic::General, "Flushing osd osd_id={} path={} before exit", osd, path);
    const auto start = std::chrono::steady_clock::now();
    auto job = std::make_shared<FlushJob>();
    try {
      std::thread([job, fd] {
        int err = syncfs(fd) == 0 ? 0 : errno;
        close(fd);
        std::lock_guard<std::mutex> lk(job->mu);
        job->done = true;
        job->err = err;
        job->cond.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      close(fd);
      ZLOG_ERR(LogTopic::General, "Failed to flush osd osd_id={} path={} err={}", osd, path, e.what());
      result.failed++;
      continue;
    }
    std::unique_lock<std::mutex> lk(job->mu);
    bool done = job->cond.wait_until(lk, deadline, [&] { return job->done; });
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!done) {
      ZLOG_WARN(LogTopic::General,
                "Flushing osd osd_id={} path={} not done after {} ms; exiting, the kernel writes the rest back",
                osd, path, ms);
      result.timed_out = true;
      return result;
    }
    result.flushed++;
    if (job->err != 0) {
      ZLOG_ERR(LogTopic::General, "Failed to flush osd osd_id={} path={} err={}", osd, path, ErrText(job->err));
      result.failed++;
    } else {
      ZLOG_INFO(LogTopic::General, "Flushed osd osd_id={} in {} ms", osd, ms);
    }
  }
  return result;
}
