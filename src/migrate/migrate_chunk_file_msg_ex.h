// Source side of a chunk migration (9003, the mgr's order): reads one chunk
// of a local osd and pushes it to the target in 1 MiB pieces (9005) for
// the plain, mirror and standby layouts, or, for an erasure-coded chunk,
// reads its decoded bytes from the source group's master and writes them
// into the target group (9007). Answers 9004 once, after the whole push.
// Taken only from a mgr. Runs synchronously on the worker that took the
// order, one piece at a time, with no chunk lock on the source: a chunk
// removed or shrunk meanwhile is noticed before each piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/zarn_err.h"
#include "net/message/migrate_msgs.h"

struct ChunkHandlerEnv;
class Node;
class Socket;

class MigrateChunkFileMsgEx : public MigrateChunkFileMsg {
 public:
  static constexpr size_t kPieceSize = 1 << 20;
  static constexpr size_t kScanRun = 4096;
  // Largest EC block size an order may name.
  static constexpr int64_t kMaxECBlockSize = 64 << 20;

  MigrateChunkFileMsgEx();
  ~MigrateChunkFileMsgEx() override;

  // True when the push answered 0; false drops the requester's connection.
  bool Process(RespCtx& ctx) override;

  [[nodiscard]] ZarnErr doMigrateInChunk(const std::string& chunk_path);
  [[nodiscard]] ZarnErr doMigrateInMirror(const std::string& chunk_path);
  [[nodiscard]] ZarnErr doMigrateInStandby(const std::string& chunk_path);
  [[nodiscard]] ZarnErr DoMigrateInEC(const std::string& chunk_path);

  // Whether some 4096-byte run of the buffer is all zero; `all_zero` is set
  // when every run is.
  static bool CheckMigrateSparse(const char* buf, size_t len, bool& all_zero);

  // The EC halves: the decoded bytes at `offset` from the source master
  // (bytes read, 0 at the end, negative on failure), and one piece written
  // into the target group (0 or 3).
  int64_t ReadECChunk(int64_t offset, char* buf, int64_t size);
  [[nodiscard]] ZarnErr WriteECChunk(int64_t offset, const char* data, int64_t n, bool truncate, bool sparse);

 private:
  // The differences of the plain, mirror and standby pushes.
  struct Push;
  [[nodiscard]] ZarnErr RunPush(const Push& p, const std::string& chunk_path);
  void closeFile(int fd, const std::string& chunk_path);
  void DropSourceConnection(bool invalidate);

  ChunkHandlerEnv* env_ = nullptr;

  // The erasure-coded push's connection to the source master.
  std::shared_ptr<Node> src_node_;
  Socket* src_sock_ = nullptr;
  uint16_t src_master_ = 0;
  uint64_t project_id_ = 0;
};
