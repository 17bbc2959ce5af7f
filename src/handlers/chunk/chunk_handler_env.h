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

#include "handlers/chunk/chunk_osd_hooks.h"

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

struct ChunkDataSettings {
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
  std::atomic<uint32_t> sector_size{512};
  // Per-piece receive wait of write data, in milliseconds.
  std::atomic<int> recv_timeout_ms{60000};
  // All the data of one write must arrive within the base plus one
  // millisecond per `data_bytes_per_ms` bytes (a floor of about 1 MiB/s), so
  // a peer that trickles bytes cannot hold a worker for many single waits.
  std::atomic<int> data_base_deadline_ms{5000};
  std::atomic<uint32_t> data_bytes_per_ms{1024};
  // Wait between the no-space retries of a disk write, in milliseconds.
  std::atomic<int> enospc_wait_ms{2000};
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
  ChunkOsdHooks osd;
  ChunkDataSettings settings;

  // Empty hooks: ready, nothing blocked, quotas off, no exceeded store.
  std::function<bool()> ready_for_io;
  std::function<bool(uint32_t link)> link_blocked;
  std::function<bool()> quota_enforced;
  std::function<std::shared_ptr<const ExceededQuotaView>(uint16_t osd)> exceeded_quota;
  // Ask manager synchronisation to download the maps in its next round.
  std::function<void()> force_map_download;
  // Ask the EC master to resync the osd in full; false when not done.
  std::function<bool(uint16_t osd)> override_ec_last_ping;
  std::function<uint32_t()> cidr_count;

  bool ReadyForIo() const { return !ready_for_io || ready_for_io(); }

  // The installed environment, or null before start (handlers then refuse).
  static ChunkHandlerEnv* Current() { return current_.load(std::memory_order_acquire); }
  static void Install(ChunkHandlerEnv* env) { current_.store(env, std::memory_order_release); }

 private:
  static std::atomic<ChunkHandlerEnv*> current_;
};

// Start-up: makes the chunk data handlers the classes of their opcodes.
void RegisterChunkDataHandlers(NetMessageFactory& factory);
