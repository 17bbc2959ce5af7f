// Everything a mirror resync job needs from the rest of the daemon: the
// settings, the maps and stores, the mirror's node and the requests sent to
// it. MakeLiveMirrorResync (live_mirror_resync.h) fills the daemon's record
// and builds the MirrorResyncer over it; the record outlives the resyncer.
// Tests fill their own. Every hook may be called from the job thread and
// from its slave threads at once; none is called with a lock of the resync
// code held, except `lock_chunk`'s partner `unlock_chunk`, which the file
// slave calls while it holds the chunk. An unset hook answers "unknown",
// "not sent" or "no".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/zarn_err.h"
#include "resync/mirror_dir_sync_slave_counters.h"
#include "storage/osd/osd_consistency_state.h"
#include "storage/osd/osd_flag_hooks.h"

class Node;
class MirrorResyncSlave;
namespace tiering {
class LocalChunk;
}
template <class T>
class ManyWriteManyReadQueue;
struct ForSyncDir;

// The dynamic settings, read afresh where they are used.
struct MirrorResyncSettings {
  unsigned nr_threads_treewalk = 6;
  unsigned nr_threads_resync = 12;
  int64_t resync_safety_threshold_min = 30;
  bool enable_resync_qos = true;
  unsigned resync_qos_iops = 1000;
  int64_t resync_qos_bw = 1000LL * 1024 * 1024;
};

// How a request to the mirror's node went: `err` is the exchange's own
// failure (send, time-out, wrong answer), `result` the answer's code.
struct [[nodiscard]] PeerCall {
  ZarnErr err = ZarnErr_RpcSendFailed;
  int32_t result = 0;
  bool ok() const { return err == ZarnErr_OK && result == 0; }
};

// One piece of a chunk file pushed to the mirror (the resync data request,
// 2083). The feature bits are those of the request's header.
struct ResyncPiece {
  static constexpr uint16_t kHasAttrs = 1u << 0;
  static constexpr uint16_t kTruncate = 1u << 2;
  static constexpr uint16_t kSparse = 1u << 3;
  static constexpr uint16_t kHasProjectId = 1u << 5;
  // A piece of a tiered chunk: its block is dirty, or clean.
  static constexpr uint16_t kSeekDirty = 1u << 6;
  static constexpr uint16_t kSeekClean = 1u << 7;
  static constexpr uint16_t kHasCacheBlockSize = 1u << 9;

  uint16_t features = 0;
  uint16_t osd = 0;  // the mirror osd (also the header's target osd)
  std::string path;  // relative to the "replica" tree
  int64_t offset = 0;
  const char* data = nullptr;
  uint32_t len = 0;
  uint64_t project_id = 0;
  uint8_t recreate = 0;
  int64_t trunc = -1;
  uint8_t block_status = 0;
  uint32_t cache_block_size = 0;
  int64_t pos = -1;
  int64_t osd_size = -1;
  int64_t block_size = -1;
  uint32_t start_index = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t atime_sec = 0;
  int64_t atime_nsec = 0;
  // A tiered chunk's S3 size and upload mark, sent with feature 0x1000.
  int64_t s3chunk_size = 0;
  uint8_t need_upload = 0;
};

// The copy of an osd's S3-usage key-value family to its mirror. One per job,
// made by `MirrorResyncEnv::make_kv_resyncer`; called from the job thread,
// counters read from any thread.
class MirrorKVResyncer {
 public:
  virtual ~MirrorKVResyncer() = default;
  // Streams the family to `peer_osd`; the failure flag tells how it went.
  virtual void DoSync(uint16_t peer_osd) = 0;
  virtual bool failed() const = 0;
  virtual uint64_t fetched() const = 0;
  virtual uint64_t synced() const = 0;
};

struct MirrorResyncEnv {
  std::function<MirrorResyncSettings()> settings;

  // Maps and states.
  std::function<uint16_t(uint16_t osd)> mirror_peer;  // 0: no mirror group
  std::function<bool(uint16_t osd, OsdPeerState* out)> cluster_state;  // false: unknown
  std::function<std::shared_ptr<Node>(uint16_t osd, uint32_t* node_id)> node_of_osd;
  std::function<bool()> root_mirrored;  // the mds node store's answer

  // The osd store.
  std::function<bool(uint16_t osd, std::string* path)> osd_path;
  // A duplicate of the osd's "replica" directory descriptor, owned by the
  // caller; -1 when the osd is not local.
  std::function<int(uint16_t osd)> replica_fd;
  // Sets the mirror-resync-in-progress mark; false when it was set already.
  std::function<bool(uint16_t osd)> mark_in_progress;
  std::function<void(uint16_t osd)> clear_in_progress;
  std::function<void(uint16_t peer)> set_peer_dirty;
  std::function<bool(uint16_t osd)> increase_epoch;
  std::function<int64_t(uint16_t osd, bool* is_override)> read_last_ping;
  std::function<void(uint16_t osd)> remove_override;
  std::function<bool(uint16_t osd, bool needs)> set_needs_resync;
  // The osd's entry of the OsdLockStore, waited for without a limit.
  std::function<void(uint16_t osd)> lock_osd;
  std::function<void(uint16_t osd)> unlock_osd;
  std::function<void(uint16_t osd, const std::string& chunk)> lock_chunk;
  std::function<void(uint16_t osd, const std::string& chunk)> unlock_chunk;
  // The chunk's cache object of the tiered chunks
  // (tiering::LocalChunkCache::Get); unset or null: no chunk is tiered.
  std::function<std::shared_ptr<tiering::LocalChunk>(uint16_t osd, const std::string& chunk)> local_chunk;
  // The project id of `rel_dir` beneath `dir_fd`; false when unreadable.
  std::function<bool(int dir_fd, const std::string& rel_dir, uint64_t* id)> project_id;

  // The application.
  std::function<void(uint16_t osd)> resync_notify;
  std::function<void(const std::shared_ptr<Node>& node)> detect_nics;  // unset: no detector
  std::function<void(uint16_t osd, OsdConsistencyState state)> inform_mgr;

  // Requests to the mirror's node.
  std::function<PeerCall(const std::shared_ptr<Node>& node, uint16_t peer)> send_start_notice;
  std::function<PeerCall(const std::shared_ptr<Node>& node, uint16_t peer, OsdConsistencyState state)>
      send_consistency;
  std::function<PeerCall(const std::shared_ptr<Node>& node, const ResyncPiece& piece)> send_piece;
  // Removes `rel_path` from the mirror osd's replica tree; the paths that
  // were not removed come back in `not_removed`.
  std::function<PeerCall(const std::shared_ptr<Node>& node, uint16_t mirror_osd, const std::string& rel_path,
                         std::vector<std::string>* not_removed)>
      remove_on_mirror;

  // The parts built elsewhere. `make_dir_slave` gives a MirrorResyncSlave
  // that is also a MirrorDirSyncSlaveCounters.
  std::function<MirrorResyncSlave*(uint16_t osd, ManyWriteManyReadQueue<ForSyncDir>* queue, uint8_t index)>
      make_dir_slave;
  std::function<std::unique_ptr<MirrorKVResyncer>(uint16_t osd)> make_kv_resyncer;

  // Waits between the tries of a failed send (5 s); tests shorten it.
  int retry_wait_ms = 5000;
};
