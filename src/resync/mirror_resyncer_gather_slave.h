// A tree-walk ("treewalk<osd>-<index>") slave of a mirror resync job: fetches
// third-level subtree paths from the job's gather work queue and walks each
// with nftw, queueing every directory whose mtime and every file whose ctime
// is later than `since` (strictly) for the sync slaves. Owned by its job;
// started, stopped and joined by the job thread; the counters are read by
// any thread. An EC resync job builds it with its peer osd: the thread is
// then "treewalk<master>-<peer>-<index>", every item carries the peer, and
// files whose name begins with "." (the daemon's temporary files) are not
// queued.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "resync/for_sync_item.h"
#include "resync/many_write_many_read_queue.h"
#include "resync/mirror_resync_slave.h"
#include "resync/mirror_resyncer_gather_slave_work_queue.h"

struct FTW;

class MirrorResyncerGatherSlave : public MirrorResyncSlave {
 public:
  // `root` is the osd's "replica" directory; walked paths are made relative
  // to it.
  MirrorResyncerGatherSlave(uint16_t osd, ManyWriteManyReadQueue<ForSyncDir>* dir_queue,
                            ManyWriteManyReadQueue<ForSyncFile>* file_queue,
                            MirrorResyncerGatherSlaveWorkQueue* work_queue, uint8_t index, uint16_t peer_osd = 0);

  void set_root(const std::string& root) { root_ = root; }

  std::atomic<int64_t> since{0};
  std::atomic<uint64_t> files_scanned{0};
  std::atomic<uint64_t> files_queued{0};
  std::atomic<uint64_t> dirs_scanned{0};
  std::atomic<uint64_t> dirs_queued{0};

  // The nftw callback; finds its slave as the calling thread's object.
  static int handleDiscoveredEntry(const char* path, const struct stat* st, int type, struct FTW* ftw);

 protected:
  void Work() override;

 private:
  void RunLoop();
  int Discovered(const char* path, const struct stat* st, int type);

  const uint16_t local_osd_;
  const uint16_t peer_osd_;
  std::string root_;
  ManyWriteManyReadQueue<ForSyncDir>* const dir_queue_;
  ManyWriteManyReadQueue<ForSyncFile>* const file_queue_;
  MirrorResyncerGatherSlaveWorkQueue* const work_queue_;
};
