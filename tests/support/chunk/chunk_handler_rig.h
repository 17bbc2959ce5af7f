// The chunk data handlers over real stores for one local osd, as the handler
// tests and the chunk benchmark both run them: chunk, session, lock and osd
// state stores, a ChunkHandlerEnv that names them, installed as the current
// one, and a message factory with the handlers registered. The owner adds
// its osd hooks and whatever else it needs to `env` before it serves the
// first request. One rig per process at a time; it uninstalls its env when
// destroyed.
#pragma once

#include <cstdint>
#include <memory>

#include "cluster/maps/osd_state_store.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "net/message/net_message_factory.h"
#include "storage/chunk/chunk_lock_store.h"
#include "storage/chunk/chunk_range_lock_store.h"
#include "storage/chunk/chunk_store.h"
#include "storage/chunk/session_store.h"
#include "storage/chunk/synced_storage_paths.h"

class Socket;

class ChunkHandlerRig {
 public:
  // The one local osd: up and clean in `osd_states`, the only id
  // `env.osd.is_local` accepts.
  static constexpr uint16_t kOsd = 1;

  ChunkHandlerRig();
  ~ChunkHandlerRig();
  ChunkHandlerRig(const ChunkHandlerRig&) = delete;
  ChunkHandlerRig& operator=(const ChunkHandlerRig&) = delete;

  ChunkSettings chunk_settings;
  SessionEnv session_env;
  std::unique_ptr<ChunkStore> chunk_store;
  std::unique_ptr<SessionStore> sessions;
  ChunkLockStore chunk_locks;
  ChunkRangeLockStore range_locks;
  OsdStateStore osd_states{2};
  SyncedStoragePaths paths{int64_t{1} << 40};
  ChunkHandlerEnv env;
  NetMessageFactory factory;
};

// The buffers a serving thread owns, as a worker's.
struct ServeBuffers {
  char* recv = nullptr;
  uint32_t recv_size = 0;
  char* send = nullptr;
  uint32_t send_size = 0;
  void* traffic = nullptr;  // the request's traffic counters, may be null
};

enum class ServeResult {
  kHandled,  // answered; the connection goes on
  kGaveUp,  // the handler gave the connection up
  kRefused,  // a payload longer than the receive buffer, or an unknown opcode
  kSocketFailed,  // the peer closed, or a receive or send failed or timed out
};

// Reads one request from `sock` (each receive waits up to `timeout_ms`) and
// runs it the way a stream worker does, answering on the same socket.
ServeResult ServeOneRequest(Socket& sock, NetMessageFactory& factory, const ServeBuffers& bufs, int timeout_ms);
