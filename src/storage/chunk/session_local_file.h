// One chunk file held open for a session on one osd: its read and write
// descriptors, the per-file state the read and write handlers keep between
// requests, and the chosen mirror peer. Owned by its SessionLocalFileStore
// entry; a request may use it only between taking and dropping a reference,
// and its descriptors are closed only when no reference is left. `lock`
// guards the descriptors' opening and `mirror_node`.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/chunk_path.h"
#include "common/zarn_err.h"
#include "storage/chunk/chunk_store.h"
#include "storage/chunk/session_env.h"
#include "storage/chunk/session_file_codec.h"

// The role in which this osd holds the file; selects the open-file key marker.
enum SessionLocalFileType : uint32_t {
  SessionLocalFileType_Plain = 0,  // "@"
  SessionLocalFileType_Mirror = 1,  // ".m@"
  SessionLocalFileType_Standby = 2,  // ".s@"
  SessionLocalFileType_EC = 3,  // ".e@"
};

class SessionLocalFile {
 public:
  SessionLocalFile(const SessionEnv& env, std::string fh, uint16_t osd_id, std::string chunk_id,
                   uint32_t open_flags, uint32_t session_type);
  // Releases the tiered-chunk object and the mirror node; never closes
  // descriptors (the removers close them first).
  ~SessionLocalFile() = default;
  SessionLocalFile(const SessionLocalFile&) = delete;
  SessionLocalFile& operator=(const SessionLocalFile&) = delete;

  // Opens the read descriptor (`create` false) or the write descriptor
  // (`create` true, through the chunk store) relative to `dir_fd`. 0 also when
  // it was open already; any attempted open sets next_offset to 0.
  [[nodiscard]] ZarnErr OpenFile(int dir_fd, const PathInfo* path_info, const SessionQuotaInfo* quota,
                                 bool create, int64_t ec_block_size, uint32_t ec_start_index);
  // Stores `node` only when no mirror peer is set; returns the peer now set.
  std::shared_ptr<Node> SetMirrorNodeExclusive(std::shared_ptr<Node> node);
  std::shared_ptr<Node> GetMirrorNode();
  // Attaches the tiered-chunk object of (osd_id, chunk_id).
  void InitLocalChunk();
  // Reads field 10 of a session-file record (the mirror node id) and sets
  // `file`'s mirror_node; an id the node store does not know fails `dec`.
  static void EncodeNodeID(SessionLocalFile* file, SessionDecoder& dec);

  // The descriptors to close when the file goes: write_fd, and read_fd when
  // it is another one. Takes the file's read lock.
  void CloseDescriptors();
  // The descriptors write every byte through (O_SYNC holds the O_DSYNC bit):
  // a write with the sync flag owes no flush of its own. The file keeps the
  // flags of the request that made it.
  bool WritesThrough() const { return (open_flags & O_DSYNC) != 0; }

  std::shared_ptr<tiering::LocalChunk> local_chunk;
  std::atomic<bool> close_pending{false};
  std::string fh;
  uint16_t osd_id;
  std::string chunk_id;
  uint32_t open_flags;
  std::atomic<int> read_fd{-1};
  std::atomic<int> write_fd{-1};
  std::atomic<int64_t> next_offset{-1};
  std::shared_ptr<Node> mirror_node;
  uint32_t session_type;
  std::atomic<int64_t> seq_write_bytes{0};
  std::atomic<int64_t> seq_read_bytes{0};
  int64_t readahead_mark = 0;
  std::shared_mutex lock;
  bool crash_suspected = false;
  bool dio_read = false;
  // Set once a write descriptor was asked for, and on entries restored from
  // a session file (their use before the stop is unknown): the entry may
  // carry what a writing client relies on (sync counters, mirror peer, crash
  // mark), so its session is never reclaimed while it is there.
  std::atomic<bool> write_state{false};
  // Whether the store counted this file's write state (the store's own).
  std::atomic<bool> write_counted{false};

  // The place in its store's idle list (the store's idle lock guards them).
  std::list<SessionLocalFile*>::iterator idle_pos;
  bool idle_listed = false;
  uint64_t idle_stamp = 0;

  const SessionEnv& env;
};
