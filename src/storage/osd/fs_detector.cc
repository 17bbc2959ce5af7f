#include "storage/osd/fs_detector.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "common/logger.h"
#include "common/osd_fd_type.h"
#include "common/storage_tk_osd.h"
#include "common/timer_queue.h"
#include "common/unique_fd.h"
#include "storage/osd/osd_store.h"

void FileSystemDetector::FreeAligned::operator()(void* p) const { std::free(p); }

FileSystemDetector::FileSystemDetector(OsdStore* store, std::function<void(FileSystemDetector*)> schedule_next)
    : store_(store), schedule_next_(std::move(schedule_next)) {
  void* p = std::aligned_alloc(kProbeSize, kProbeSize);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, kProbeSize);
  buffer_.reset(p);
}

std::unique_ptr<FileSystemDetector> FileSystemDetector::StartOnTimerQueues(OsdStore* store, TimerQueue& first,
                                                                           TimerQueue& next, Periods periods) {
  TimerQueue* q = &next;
  const std::chrono::milliseconds next_delay(periods.next_ms);
  auto detector = std::make_unique<FileSystemDetector>(store, [q, next_delay](FileSystemDetector* d) {
    if (!q->IsTerminating()) q->Enqueue(next_delay, [d] { Detect(d); });
  });
  FileSystemDetector* d = detector.get();
  first.Enqueue(std::chrono::milliseconds(periods.first_ms), [d] { Detect(d); });
  return detector;
}

void FileSystemDetector::Detect(FileSystemDetector* detector) {
  if (detector == nullptr) return;
  try {
    detector->Pass();
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::General, "Failed to detect filesystems err={}", e.what());
  }
  if (detector->schedule_next_) detector->schedule_next_(detector);
}

void FileSystemDetector::Pass() {
  std::vector<uint16_t> ids = store_->LocalOsdIDs();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint16_t osd : ids) {
    // A probe that throws marks nothing and leaves the other osds probed.
    try {
      if (store_->IsOsdInDownMap(osd)) {
        ZLOG_INFO(LogTopic::General, "Osd has mark down no need detect. osd={}", osd);
        continue;
      }
      std::shared_ptr<OsdData> d = store_->GetOsdData(osd);
      if (!d) {
        ZLOG_WARN(LogTopic::General, "What happen! i can not get osd state osd={}", osd);
        continue;
      }
      uint32_t state = 0;
      {
        std::shared_lock lk(store_->storeLock);
        state = d->consistencyState;
      }
      if (d->directoryLost.load()) {
        PassOverLostOsd(osd, *d, state);
        continue;
      }
      if (state != OsdConsistencyState_Clean) {
        ZLOG_DBG(LogTopic::General, "Current state is not clean no need detect osd={}", osd);
        // Only the probe waits for a clean state. Unmarked, a dirty osd whose
        // directory goes could be decided clean at the next exchange (the
        // rules for an unmapped osd or a mirror pair) and be published so
        // until a later pass found the loss.
        MarkIfLost(osd, *d);
        continue;
      }
      const int err = DetectOneOsd(osd);
      if (err != 0)
        ZLOG_WARN(LogTopic::General, "Failed to detect filesystem osd={}, begin update osd state", osd);
      // A directory replaced under the osd probes well by its path while
      // every request through the held handles fails: the path alone is
      // not the test.
      const bool lost = MarkIfLost(osd, *d);
      if (err != 0 || lost) {
        ProcessOsdDetectFailed(osd);
      } else {
        ZLOG_INFO(LogTopic::General, "Success to detect filesystem osd={}", osd);
      }
    } catch (const std::exception& e) {
      ZLOG_ERR(LogTopic::General, "Failed to detect filesystem osd={} err={}", osd, e.what());
    }
  }
}

bool FileSystemDetector::MarkIfLost(uint16_t osd, OsdData& d) {
  const std::string lost = LostReason(osd, d.path);
  if (lost.empty()) return false;
  ZLOG_WARN(LogTopic::General, "Lost osd directory osd={} path={} reason={}", osd, d.path, lost);
  d.directoryLost.store(true);
  return true;
}

// The mark goes only when the directory is back and probes well; until
// then a state that someone else set clean is made dirty again.
void FileSystemDetector::PassOverLostOsd(uint16_t osd, OsdData& d, uint32_t state) {
  std::string lost = LostReason(osd, d.path);
  if (lost.empty() && DetectOneOsd(osd) != 0) lost = "probe failed";
  if (lost.empty()) {
    d.directoryLost.store(false);
    ZLOG_INFO(LogTopic::General, "Osd directory is back osd={} path={}", osd, d.path);
    return;
  }
  ZLOG_INFO(LogTopic::General, "Osd directory still lost osd={} path={} reason={}", osd, d.path, lost);
  if (state == OsdConsistencyState_Clean) ProcessOsdDetectFailed(osd);
}

std::string FileSystemDetector::LostReason(uint16_t osd, const std::string& path) {
  struct stat dir {};
  if (::stat(path.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return "no directory";
  if (!StorageTk::IsOssFormatFileExists(path)) return "no format file";
  uint16_t named = 0;
  StorageTk::ReadOsdIDFile(path, "osdid", &named);
  if (named != osd) return "osdid file names osd=" + std::to_string(named);
  // Without a held handle (closed for a down osd) there is nothing to compare.
  const UniqueFd fd(store_->DupOsdFD(osd, OsdFDType::kChunkFD));
  if (!fd.valid()) return "";
  struct stat held {};
  struct stat now {};
  const bool same = ::fstat(fd.get(), &held) == 0 && ::stat((path + "/chunks").c_str(), &now) == 0 &&
                    held.st_dev == now.st_dev && held.st_ino == now.st_ino;
  return same ? "" : "not the directory this osd opened";
}

int FileSystemDetector::DetectOneOsd(uint16_t osd) {
  std::string path;
  if (!store_->GetPath(osd, &path)) {
    ZLOG_WARN(LogTopic::General, "What happen! i can not get osd path osd={}", osd);
    return 0;
  }
  return StorageTk::DetectFileSystem(path, buffer_.get(), kProbeSize);
}

void FileSystemDetector::ProcessOsdDetectFailed(uint16_t osd) {
  std::shared_ptr<OsdData> d = store_->GetOsdData(osd);
  if (!d) {
    ZLOG_WARN(LogTopic::General, "What happen! i can not get osd state osd={}", osd);
    return;
  }
  uint32_t state = 0;
  {
    std::shared_lock lk(store_->storeLock);
    state = d->consistencyState;
  }
  if (state != OsdConsistencyState_Clean) return;
  store_->MarkDirtyAndForceDownloads(osd);
}
