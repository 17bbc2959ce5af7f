#include "storage/osd/fs_detector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "common/logger.h"
#include "common/storage_tk_osd.h"
#include "storage/osd/osd_store.h"

void FileSystemDetector::FreeAligned::operator()(void* p) const { std::free(p); }

FileSystemDetector::FileSystemDetector(OsdStore* store, std::function<void(FileSystemDetector*)> schedule_next)
    : store_(store), schedule_next_(std::move(schedule_next)) {
  void* p = std::aligned_alloc(kProbeSize, kProbeSize);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, kProbeSize);
  buffer_.reset(p);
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
      if (state != OsdConsistencyState_Clean) {
        ZLOG_DBG(LogTopic::General, "Current state is not clean no need detect osd={}", osd);
        continue;
      }
      if (DetectOneOsd(osd) != 0) {
        ZLOG_WARN(LogTopic::General, "Failed to detect filesystem osd={}, begin update osd state", osd);
        ProcessOsdDetectFailed(osd);
      } else {
        ZLOG_INFO(LogTopic::General, "Success to detect filesystem osd={}", osd);
      }
    } catch (const std::exception& e) {
      ZLOG_ERR(LogTopic::General, "Failed to detect filesystem osd={} err={}", osd, e.what());
    }
  }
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
