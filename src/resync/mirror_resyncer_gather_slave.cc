#include "resync/mirror_resyncer_gather_slave.h"

#include <ftw.h>

#include <cerrno>
#include <ctime>

#include "common/err_text.h"
#include "common/logger.h"

MirrorResyncerGatherSlave::MirrorResyncerGatherSlave(uint16_t osd, ManyWriteManyReadQueue<ForSyncDir>* dir_queue,
                                                     ManyWriteManyReadQueue<ForSyncFile>* file_queue,
                                                     MirrorResyncerGatherSlaveWorkQueue* work_queue,
                                                     uint8_t index, uint16_t peer_osd)
    : MirrorResyncSlave("treewalk" + std::to_string(osd) + "-" +
                        (peer_osd != 0 ? std::to_string(peer_osd) + "-" : std::string()) + std::to_string(index)),
      local_osd_(osd),
      peer_osd_(peer_osd),
      dir_queue_(dir_queue),
      file_queue_(file_queue),
      work_queue_(work_queue) {}

void MirrorResyncerGatherSlave::Work() {
  files_scanned = 0;
  files_queued = 0;
  dirs_scanned = 0;
  dirs_queued = 0;
  RunLoop();
}

void MirrorResyncerGatherSlave::RunLoop() {
  if (peer_osd_ != 0)
    ZLOG_INFO(LogTopic::General, "Resync gather slave begin to run local_osd={} peer_osd={} resync_start_ts={}",
              local_osd_, peer_osd_, since.load());
  for (;;) {
    if (getSelfTerminateNotIdle()) return;
    if (work_queue_->Size() == 0 && IsTerminating()) return;
    const std::string path = work_queue_->fetch(this);
    if (path.empty()) continue;
    // FTW_PHYS: a symbolic link is reported, not followed, so the walk never
    // leaves the osd's tree.
    const int rc =
        nftw(path.c_str(), &MirrorResyncerGatherSlave::handleDiscoveredEntry, 20, FTW_ACTIONRETVAL | FTW_PHYS);
    if (rc == -1) {
      const int err = errno;
      if (peer_osd_ != 0)
        ZLOG_WARN(LogTopic::Ec, "Failed to walk chunks. sys_err={}", ErrText(err));
      else
        ZLOG_WARN(LogTopic::Mirroring, "Failed to walk chunks err={}", ErrText(err));
    } else if (rc == FTW_STOP) {
      const auto now = static_cast<int64_t>(time(nullptr));
      if (peer_osd_ != 0)
        ZLOG_DBG(LogTopic::Ec, "Gather slaves. Scan {} abort at {}", path, now);
      else
        ZLOG_DBG(LogTopic::Mirroring, "Scan {} abort at {}", path, now);
      return;
    }
  }
}

int MirrorResyncerGatherSlave::handleDiscoveredEntry(const char* path, const struct stat* st, int type,
                                                     struct FTW*) {
  // nftw hands the callback nothing of the caller's: the slave is the object
  // of the calling thread.
  auto* self = dynamic_cast<MirrorResyncerGatherSlave*>(Thread::CurrentThread());
  if (self == nullptr) return FTW_STOP;
  return self->Discovered(path, st, type);
}

int MirrorResyncerGatherSlave::Discovered(const char* path, const struct stat* st, int type) {
  if (getSelfTerminateNotIdle()) return FTW_STOP;
  const std::string entry(path);
  if (entry.size() <= root_.size() + 1 || entry.compare(0, root_.size(), root_) != 0) return FTW_CONTINUE;
  std::string rel = entry.substr(root_.size() + 1);
  if (rel.empty()) return FTW_CONTINUE;
  auto abort = [this] { return getSelfTerminateNotIdle(); };
  if (type == FTW_D) {
    dirs_scanned++;
    if (since.load() < static_cast<int64_t>(st->st_mtime)) {
      dir_queue_->Add(ForSyncDir{std::move(rel), local_osd_, peer_osd_}, std::function<bool()>(abort));
      dirs_queued++;
    }
  } else if (type == FTW_F) {
    files_scanned++;
    if (since.load() < static_cast<int64_t>(st->st_ctime)) {
      // An EC tree keeps the prepared writes' temporary files beside the
      // chunks; they are no chunk of their own.
      const size_t slash = rel.rfind('/');
      if (peer_osd_ != 0 && rel[slash == std::string::npos ? 0 : slash + 1] == '.') return FTW_CONTINUE;
      file_queue_->Add(ForSyncFile{std::move(rel), local_osd_, peer_osd_}, std::function<bool()>(abort));
      files_queued++;
    }
  }
  return FTW_CONTINUE;
}
