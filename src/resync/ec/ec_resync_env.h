// Everything an EC resync job and its slaves need from the rest of the
// daemon: the settings, the maps and stores, the peer's node and the
// requests sent to the group's osds. MakeLiveECResync (live_ec_resync.h)
// fills the daemon's record and builds the ECResyncer over it; the record
// outlives the resyncer. Tests fill their own. Every hook may be called
// from the job thread and from its slave threads at once, with no lock of
// the resync code held (the file slave holds the chunk's lock across the
// peer requests). An unset hook answers "unknown", "not sent" or "no".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/maps/ec_group.h"
#include "ec/align/ec_peer_block_reader.h"
#include "resync/mirror/mirror_resync_env.h"

class Node;

// The dynamic settings of EC resync: those of mirror resync and the wait
// for each pushed piece.
struct ECResyncSettings : MirrorResyncSettings {
  int64_t resync_timeout_sec = 120;
};

// The stored parameters a bit-12 peer hands back in its start answer.
struct ECPeerParams {
  bool has_interrupted_resync = false;
  uint16_t peer_osd_id = 0;
  bool is_fullresync = false;
  int64_t resync_start_ts = 0;
};

// The S3 placement of a tiered chunk's piece read (ec/align).
using PeerReadTier = ECPeerReadTier;

struct ECResyncEnv {
  std::function<ECResyncSettings()> settings;

  // Maps and states.
  std::function<std::shared_ptr<Node>(uint16_t osd, uint32_t* node_id)> node_of_osd;
  // Feature bit 12 of the node (EC start notice with parameters).
  std::function<bool(const std::shared_ptr<Node>& node)> has_ec_resync_feature;
  std::function<bool(uint16_t osd, OsdPeerState* out)> cluster_state;  // false: unknown
  // The first group (ascending id) whose osd list holds `osd`.
  std::function<bool(uint16_t osd, ECGroup* out)> group_of;

  // The osd store.
  std::function<bool(uint16_t osd, std::string* path)> osd_path;
  // A duplicate of the osd's "ec" directory descriptor, owned by the
  // caller; -1 when the osd is not local.
  std::function<int(uint16_t osd)> ec_fd;
  // Sets the pair's in-progress mark; answers whether it was set already.
  std::function<bool(uint16_t master, uint16_t peer)> mark_in_progress;
  std::function<void(uint16_t master, uint16_t peer)> clear_in_progress;
  std::function<bool(uint16_t master, uint16_t peer)> in_progress;
  std::function<bool(uint16_t osd)> is_local_osd;
  std::function<bool(uint16_t osd)> increase_epoch;
  std::function<int64_t(uint16_t master, uint16_t peer, bool* is_override)> read_last_ping;
  std::function<void(uint16_t master, uint16_t peer)> remove_override;
  std::function<bool(uint16_t master, uint16_t peer, bool needs)> set_needs_resync;
  std::function<void(uint16_t osd)> lock_osd;
  std::function<void(uint16_t osd)> unlock_osd;
  std::function<void(uint16_t osd, const std::string& chunk)> lock_chunk;
  std::function<void(uint16_t osd, const std::string& chunk)> unlock_chunk;
  std::function<bool(int dir_fd, const std::string& rel_dir, uint64_t* id)> project_id;
  // The chunk's cache object of the tiered chunks; unset or null: no chunk
  // is tiered.
  std::function<std::shared_ptr<tiering::LocalChunk>(uint16_t osd, const std::string& chunk)> local_chunk;
  // Whether the chunk has a prepared two-phase write on the osd.
  std::function<bool(uint16_t osd, const std::string& chunk)> redo_pending;
  // Queues the redo of the chunk's prepared writes: 0, or 1 when the osd
  // is not local or not the master of its group, or the redo scheduler
  // refused the chunk.
  std::function<int(uint16_t osd, const std::string& chunk, const std::string& dir)> redo_async;
  // The osd may take part in EC I/O now (up and clean).
  std::function<bool(uint16_t osd)> osd_usable;

  // The application.
  std::function<void(uint16_t osd)> resync_notify;
  std::function<void(const std::shared_ptr<Node>& node)> detect_nics;

  // Requests to the peer's (or a member's) node.
  std::function<PeerCall(const std::shared_ptr<Node>& node, uint16_t peer)> send_plain_start_notice;  // 2087|0x1
  std::function<PeerCall(const std::shared_ptr<Node>& node, uint16_t peer, uint16_t master, bool full,
                         ECPeerParams* out)>
      send_ec_start_notice;  // 9101
  std::function<PeerCall(const std::shared_ptr<Node>& node, uint16_t peer, uint16_t master, bool full,
                         int64_t start_ts)>
      send_params;  // 9103
  // 1055 with 0x4; with a master (non-zero) also 0x2 and the master osd.
  std::function<PeerCall(const std::shared_ptr<Node>& node, uint16_t peer, OsdConsistencyState state,
                         uint16_t master)>
      send_consistency;
  std::function<PeerCall(const std::shared_ptr<Node>& node, const ResyncPiece& piece, int timeout_ms)> send_piece;
  // 2091 with 0x4 for one path of the peer's ec tree.
  std::function<PeerCall(const std::shared_ptr<Node>& node, uint16_t peer, const std::string& rel_path,
                         std::vector<std::string>* not_removed)>
      remove_on_peer;
  // 2207 with flags 0x7 / 2209 with xattr_flags 0x1.
  std::function<PeerCall(const std::shared_ptr<Node>& node, uint16_t osd, const std::string& rel_path,
                         std::map<std::string, std::string>* out)>
      get_xattrs;
  std::function<PeerCall(const std::shared_ptr<Node>& node, uint16_t osd, const std::string& rel_path,
                         int64_t eof, int64_t block_size, uint32_t start_index)>
      set_xattrs;

  // Reads a piece's blocks from the other members (ECPeerBlockReader:
  // stripe position → osd in stripe order, `want` of them). Built by
  // MakeECPeerBlockReader (ec/align) over the nodes' sync pools; tests
  // replace it.
  using PeerRead = ECPeerRead;
  ECPeerBlockReader read_peer_blocks;

  // The dir slaves (MirrorResyncerDirSyncSlave in its EC mode).
  std::function<MirrorResyncSlave*(uint16_t master, uint16_t peer, ManyWriteManyReadQueue<ForSyncDir>* queue,
                                   uint8_t index)>
      make_dir_slave;

  // Waits between tries: a failed piece read (2 s), a failed push (5 s),
  // a chunk awaiting redo (2 s). Tests shorten them.
  int read_retry_ms = 2000;
  int push_retry_ms = 5000;
  int redo_retry_ms = 2000;
};
