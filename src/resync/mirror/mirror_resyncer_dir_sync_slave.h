// A directory sync slave of a mirror resync job ("dirsync" + osd + "-" +
// index): takes changed directories from the job's dir queue, lists each on
// the mirror in pages of 50 (2089), and deletes on the mirror (2091) every
// listed entry but a directory that does not exist locally; a mirror-only
// sub-directory goes to the front of the queue so its contents are compared
// in turn. Only ENOENT counts as "missing locally": any other failure of
// the local test fails the directory, and a failed directory aborts the job.
// The job thread starts, stops and joins it; the counters are atomic.
// In its EC mode (`MirrorDirSyncEnv::ec`) it serves an EC resync job
// ("dirsync<master>-<peer>-<index>"): the peer is the item's, the trees are
// the "ec" ones, and no chunk lock is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/zarn_err.h"
#include "resync/for_sync_item.h"
#include "resync/many_write_many_read_queue.h"
#include "resync/mirror/mirror_resync_env.h"
#include "resync/mirror_resync_slave.h"

// One listing page as the mirror answered it.
struct MirrorDirPage {
  std::vector<std::string> names;
  std::vector<int32_t> types;
  int64_t next_offset = 0;
};

// What the slave reaches: the maps, the local tree and chunk locks, and the
// two requests to the mirror's node. The application fills one from the
// job's environment (MakeMirrorDirSyncEnv) and keeps it for the resyncer's
// life; any slave thread calls the hooks at once.
struct MirrorDirSyncEnv {
  std::function<uint16_t(uint16_t osd)> mirror_peer;
  std::function<std::shared_ptr<Node>(uint16_t osd, uint32_t* node_id)> node_of_osd;
  std::function<bool(uint16_t osd, OsdPeerState* out)> cluster_state;
  // A duplicate of the osd's "replica" directory descriptor, owned by the
  // caller; -1 when the osd is not local.
  std::function<int(uint16_t osd)> replica_fd;
  std::function<void(uint16_t osd, const std::string& chunk)> lock_chunk;
  std::function<void(uint16_t osd, const std::string& chunk)> unlock_chunk;
  // ListChunkDirIncremental of `dir` below the mirror osd's replica tree
  // from `off`, at most `max` entries.
  std::function<PeerCall(const std::shared_ptr<Node>& node, uint16_t mirror_osd, const std::string& dir,
                         int64_t off, uint32_t max, MirrorDirPage* out)>
      list_dir;
  // RmChunkPaths of `paths` below the mirror osd's replica tree.
  std::function<PeerCall(const std::shared_ptr<Node>& node, uint16_t mirror_osd,
                         const std::vector<std::string>& paths, std::vector<std::string>* not_removed)>
      remove_paths;
  // Aborts the job of the local osd (after a failed directory).
  std::function<void(uint16_t osd)> abort_job;
  int retry_wait_ms = 5000;

  // EC mode: `replica_fd` gives the "ec" directory, the requests address the
  // peer's ec tree, and a failed directory aborts the pair's job.
  bool ec = false;
  std::function<void(uint16_t master, uint16_t peer)> abort_pair;
};

// The requests of the EC mode (2089 with 0x1, 2091 with 0x4).
PeerCall ListOnECPeer(const std::shared_ptr<Node>& node, uint16_t peer_osd, const std::string& dir, int64_t off,
                      uint32_t max, MirrorDirPage* out);
PeerCall RemoveOnECPeer(const std::shared_ptr<Node>& node, uint16_t peer_osd,
                        const std::vector<std::string>& paths, std::vector<std::string>* not_removed);

// The hooks of `job` that the slave shares with the job, and the two
// requests sent with MsgLib (answers 2090 and 2092, 120 s each).
MirrorDirSyncEnv MakeMirrorDirSyncEnv(const MirrorResyncEnv& job, std::function<void(uint16_t)> abort_job);

class MirrorResyncerDirSyncSlave : public MirrorResyncSlave, public MirrorDirSyncSlaveCounters {
 public:
  static constexpr uint32_t kPageSize = 50;

  MirrorResyncerDirSyncSlave(uint16_t local_osd, ManyWriteManyReadQueue<ForSyncDir>* dir_queue, uint8_t index,
                             const MirrorDirSyncEnv* env, uint16_t peer_osd = 0);

  uint64_t dirs_synced() const override { return dirs_synced_.load(); }
  uint64_t dirs_queued() const override { return dirs_queued_.load(); }
  uint64_t dirs_failed() const override { return dirs_failed_.load(); }

  // One directory: 0, Interrupted when stopped between pages, else the
  // failure (UknownNode, RpcSendFailed, the mirror's listing error, or the
  // local test's error).
  [[nodiscard]] ZarnErr doSync(const std::string& rel_path, uint16_t local_osd, uint16_t mirror_osd);

 protected:
  void Work() override;

 private:
  // Reduces a page to the entries to delete; the chunks kept are locked.
  // `peer_osd` goes into the items of sub-directories queued in EC mode.
  [[nodiscard]] ZarnErr findChunks(uint16_t local_osd, const std::string& rel_path, MirrorDirPage& page,
                                   std::vector<std::string>& paths, uint16_t peer_osd = 0);
  // Sends `fn` again every retry wait while the mirror is known and not
  // down; false when given up (the mirror's state, or stopped).
  bool SendWithRetry(const std::shared_ptr<Node>& node, uint16_t mirror_osd, const std::function<PeerCall()>& fn,
                     PeerCall* out);
  bool MirrorUsable(const std::shared_ptr<Node>& node, uint16_t mirror_osd);

  ManyWriteManyReadQueue<ForSyncDir>* const dir_queue_;
  const MirrorDirSyncEnv* const env_;
  std::atomic<uint64_t> dirs_synced_{0};
  std::atomic<uint64_t> dirs_queued_{0};
  std::atomic<uint64_t> dirs_failed_{0};
};
