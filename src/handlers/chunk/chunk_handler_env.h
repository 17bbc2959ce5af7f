// Everything the chunk data handlers reach beyond their request: the session
// and lock stores, the cluster maps, the operation counters, the osd hooks,
// the data-path settings and a few application hooks. The application builds
// one, installs it before the request queues start and keeps it for the life
// of the process; handler objects are made by the message factory without
// arguments and find it through Current(). Members are read-only after
// install; the settings are atomics the configuration refresh may store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/ec_test_pause.h"
#include "common/ip_addr.h"
#include "common/process_registry.h"
#include "common/zarn_err.h"
#include "handlers/chunk/chunk_osd_hooks.h"
#include "net/message/net_message.h"

class SessionStore;
class ChunkLockStore;
class ChunkRangeLockStore;
class MirrorMapper;
class StandbyMapper;
class ECMapper;
class OsdStateStore;
class StorageNodeOpStats;
class ExceededQuotaView;
class NetMessageFactory;
class Node;
class NodeStoreServers;
class OsdMapper;
class SyncedStoragePaths;
class ECPrepStatusStore;
namespace tiering {
class LocalChunk;
}  // namespace tiering

struct ChunkDataSettings {
  static constexpr int kRecvTimeoutMs = 60000;
  static constexpr int kEnospcWaitMs = 2000;
  static constexpr uint32_t kSectorSize = 512;
  static constexpr int kDataBaseDeadlineMs = 5000;
  static constexpr uint32_t kDataBytesPerMs = 1024;

  std::atomic<int64_t> file_write_size{1 << 20};
  std::atomic<int64_t> file_write_sync_size{0};
  std::atomic<bool> enable_file_write_sync{false};
  std::atomic<bool> enable_write_cache{false};
  std::atomic<bool> enable_read_cache{true};
  std::atomic<bool> enable_dio_read{false};
  std::atomic<int64_t> file_read_size{1 << 20};
  std::atomic<int64_t> file_readahead_size{0};
  std::atomic<int64_t> file_readahead_trigger_size{4 << 20};
  // Only printed: the osd store decides fullness with its own copy.
  std::atomic<double> space_full_ratio{0.95};
  std::atomic<double> inode_full_ratio{0.95};
  // The osds' disk sector size (512 until measured).
  std::atomic<uint32_t> sector_size{kSectorSize};
  // Per-piece receive wait of write data, in milliseconds.
  std::atomic<int> recv_timeout_ms{kRecvTimeoutMs};
  // All the data of one write must arrive within the base plus one
  // millisecond per `data_bytes_per_ms` bytes (a floor of about 1 MiB/s), so
  // a peer that trickles bytes cannot hold a worker for many single waits.
  std::atomic<int> data_base_deadline_ms{kDataBaseDeadlineMs};
  std::atomic<uint32_t> data_bytes_per_ms{kDataBytesPerMs};
  // Wait between the no-space retries of a disk write (the local share of
  // an erasure-coded write too), in milliseconds.
  std::atomic<int> enospc_wait_ms{kEnospcWaitMs};
  // How long the master waits for the mirror slave's answer, in milliseconds.
  static constexpr int kMirrorRespTimeoutMs = 120000;
  std::atomic<int> mirror_resp_timeout_ms{kMirrorRespTimeoutMs};
  // Erasure-coded writes: each wait for a commit word of a master or a
  // slave, in milliseconds; zero-length slaves told only at commit time;
  // zero-copy receive where the transport has buffers for it.
  static constexpr int kECWordWaitMs = 60000;
  std::atomic<int> ec_word_wait_ms{kECWordWaitMs};
  std::atomic<bool> enable_fast_rpc{false};
  std::atomic<bool> enable_rdma_zcopy{true};
  // Redo of interrupted EC writes: the master's wait for each member's
  // answer, in milliseconds, and the test-only pause points of the commit
  // (ECTestPause), empty unless a test sets them at start.
  static constexpr int kECRedoRespWaitMs = 120000;
  std::atomic<int> ec_redo_resp_wait_ms{kECRedoRespWaitMs};
  ECTestPause ec_test_pause;
};

struct ChunkHandlerEnv {
  SessionStore* sessions = nullptr;
  ChunkLockStore* chunk_locks = nullptr;
  ChunkRangeLockStore* range_locks = nullptr;
  MirrorMapper* mirror_map = nullptr;
  StandbyMapper* standby_map = nullptr;
  ECMapper* ec_map = nullptr;
  OsdStateStore* osd_states = nullptr;
  StorageNodeOpStats* op_stats = nullptr;
  // The maintenance handlers: the path locks whose counted value is the
  // storage version of attribute answers, and what MsgLib::SendReqToOsd
  // resolves a slave's node through. Null members make those handlers
  // refuse (no path lock) or fail the forwarding (no node).
  SyncedStoragePaths* paths = nullptr;
  OsdMapper* osd_mapper = nullptr;
  NodeStoreServers* oss_nodes = nullptr;
  // The prepared erasure-coded writes of the local osds (null: none kept).
  ECPrepStatusStore* ec_prep = nullptr;
  ChunkOsdHooks osd;
  ChunkDataSettings settings;

  // The application's hooks. The defaults are: ready, nothing blocked, quotas
  // off, no exceeded store, nothing to ask of the mgr synchronisation or the
  // EC master, no client networks; replace them with callables only.
  std::function<bool()> ready_for_io = [] { return true; };
  std::function<bool(uint32_t link)> link_blocked = [](uint32_t) { return false; };
  std::function<bool()> quota_enforced = [] { return false; };
  std::function<std::shared_ptr<const ExceededQuotaView>(uint16_t osd)> exceeded_quota =
      [](uint16_t) -> std::shared_ptr<const ExceededQuotaView> { return nullptr; };
  // Ask manager synchronisation to download the maps in its next round.
  std::function<void()> force_map_download = [] {};
  // Ask the EC master to resync the osd in full; false when not done. With
  // no EC master to ask there is nothing left undone.
  std::function<bool(uint16_t osd)> override_ec_last_ping = [](uint16_t) { return true; };
  std::function<uint32_t()> cidr_count = [] { return 0u; };

  // Mirror forwarding. The storage node that serves `osd`, or null with
  // `*err` set; the default knows none.
  std::function<std::shared_ptr<Node>(uint16_t osd, ZarnErr* err)> node_of_osd =
      [](uint16_t, ZarnErr* err) -> std::shared_ptr<Node> {
    if (err != nullptr) *err = ZarnErr_UknownNode;
    return nullptr;
  };
  // Whether a forwarded copy comes from a known storage-server node (the
  // daemon's own addresses count); the default refuses every sender.
  std::function<bool(const NetMessage::RespCtx& ctx)> is_from_oss = [](const NetMessage::RespCtx&) {
    return false;
  };
  // The address a new client session of this request counts against (the
  // session store's per-sender share); invalid for requests that are no
  // client's (storage servers, this daemon), and by default.
  std::function<IpAddr(const NetMessage::RespCtx& ctx)> session_sender = [](const NetMessage::RespCtx&) {
    return IpAddr{};
  };
  // Aborts a running mirror resync of the master osd after the slave
  // reported the disk error `err`; true when one was aborted.
  std::function<bool(uint16_t master, ZarnErr err)> abort_mirror_resync = [](uint16_t, ZarnErr) { return false; };
  // Aborts a running EC resync of the pair (master, peer) after the peer
  // reported the disk error `err`; true when one was aborted. The default
  // knows no resync and aborts none.
  std::function<bool(uint16_t master, uint16_t peer, ZarnErr err)> abort_ec_resync =
      [](uint16_t, uint16_t, ZarnErr) { return false; };

  // Whether the erasure-coded chunk has prepared writes on the osd that
  // await redo; such a chunk is not read until they are redone.
  std::function<bool(uint16_t osd, const std::string& chunk_id)> ec_redo_pending =
      [](uint16_t, const std::string&) { return false; };

  // Queues the master-side redo of a chunk's prepared erasure-coded writes
  // (`dir` is the chunk's directory path); the App passes it to
  // ECIOHelper::RedoPrepareDataAsync. OK when queued or already in flight;
  // the default queues nothing and answers InternalError.
  std::function<ZarnErr(uint16_t osd, const std::string& chunk_id, const std::string& dir, bool require_up_clean)>
      redo_prepare_data_async =
          [](uint16_t, const std::string&, const std::string&, bool) { return ZarnErr_InternalError; };

  // Drops the prepared erasure-coded writes of a chunk (their records and
  // temporary files) in directory `dir` of the osd; the default keeps no
  // records and drops nothing.
  std::function<void(uint16_t osd, const std::string& chunk_id, const std::string& dir)> clean_ec_prepare_data =
      [](uint16_t, const std::string&, const std::string&) {};

  // Tiered chunks: the cache object of a chunk on a local osd (the data and
  // maintenance handlers bind, stat, cut and remove it); empty when the
  // daemon keeps no tiered chunks.
  std::function<std::shared_ptr<tiering::LocalChunk>(uint16_t osd, const std::string& chunk_id)> local_chunk;
  // The cache object through local_chunk; null when there is no hook.
  std::shared_ptr<tiering::LocalChunk> LocalChunkOf(uint16_t osd, const std::string& chunk_id) const {
    return local_chunk ? local_chunk(osd, chunk_id) : nullptr;
  }
  // Tiered reads: a linked chunk of a project over its space quota, or a
  // full osd, is served from memory without filling the cache. The defaults
  // know no such project and no full osd.
  std::function<bool(uint64_t project)> project_over_space_quota = [](uint64_t) { return false; };
  std::function<bool(uint16_t osd)> osd_full = [](uint16_t) { return false; };

  // The running App's environment, lent through the process registry, or
  // null before start and after stop (handlers then refuse).
  static ChunkHandlerEnv* Current() {
    return ProcessRegistry::Get().chunk_handlers.load(std::memory_order_acquire);
  }
};

// Start-up: makes the chunk data handlers the classes of their opcodes.
void RegisterChunkDataHandlers(NetMessageFactory& factory);
