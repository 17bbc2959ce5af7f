// A file sync ("filesync<osd>-<index>") slave of a mirror resync job: takes
// chunk files from the job's file queue and pushes each to the mirror osd in
// 1 MiB pieces (all-zero MiBs past the first are skipped, partly zero ones
// sent sparse), the last piece with the file's attributes; a file gone
// locally is removed on the mirror. Each piece is sent under the chunk's
// lock; the rate limiters are passed after it is released. A failed file
// aborts the job. Owned by its job; counters read by any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/zarn_err.h"
#include "resync/for_sync_item.h"
#include "resync/many_write_many_read_queue.h"
#include "resync/mirror_resync_slave.h"

class Node;
class MirrorResyncLimiters;
struct MirrorResyncEnv;

class MirrorResyncerFileSyncSlave : public MirrorResyncSlave {
 public:
  static constexpr int64_t kPiece = 1048576;

  // `abort_job` is the job's abort, called after a failed file.
  MirrorResyncerFileSyncSlave(uint16_t osd, ManyWriteManyReadQueue<ForSyncFile>* file_queue, uint8_t index,
                              const MirrorResyncEnv* env, MirrorResyncLimiters* limiters,
                              std::function<void()> abort_job);

  std::atomic<uint64_t> files_synced{0};
  std::atomic<uint64_t> files_failed{0};

  // Pushes one file: 0, 2 (terminated), or the failure's code.
  [[nodiscard]] ZarnErr DoResync(const std::string& rel_path, uint16_t local_osd, uint16_t mirror_osd);

 protected:
  void Work() override;

 private:
  void syncLoop();
  bool removeMirrorChunkUnlocked(const std::shared_ptr<Node>& node, uint16_t mirror_osd,
                                 const std::string& rel_path);
  // Up to two sends of one piece; 0 when the mirror took it.
  ZarnErr SendPiece(const std::shared_ptr<Node>& node, uint16_t mirror_osd, const struct ResyncPiece& piece,
                    const std::string& rel_path);
  bool MirrorReachable(uint16_t mirror_osd);
  bool StopNow() { return getSelfTerminateNotIdle(); }
  // Waits the retry time; true when asked to stop at once meanwhile.
  bool RetryWait();

  const uint16_t local_osd_;
  ManyWriteManyReadQueue<ForSyncFile>* const file_queue_;
  const MirrorResyncEnv* const env_;
  MirrorResyncLimiters* const limiters_;
  const std::function<void()> abort_job_;
};
