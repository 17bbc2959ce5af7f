// Target side of a plain, mirror or standby migration (9005): writes one
// pushed piece into the chunk file of the local target osd, applies mode,
// owner and times on the last piece, and for a mirror group forwards the
// piece to the group's mirror osd before answering 9006. Taken only from a
// storage server; the chunk path must name a chunk file of the layout and
// is opened beneath the osd's directory without following links. Runs on a
// worker thread, one object per request; pieces of one chunk come one
// after another, and the chunk lock is taken only while a mirror resync of
// the osd runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/local_fs.h"
#include "common/zarn_err.h"
#include "net/message/migrate_msgs.h"

struct ChunkHandlerEnv;

class MigrateLocalFileMsgEx : public MigrateLocalFileMsg {
 public:
  // Answers once (9006, or 4009 when the mirror forward asks it); always true.
  bool Process(RespCtx& ctx) override;

  // Writes the 4096-byte runs of `buf` that are not all zero at `offset`
  // plus their position; the first failed run ends it.
  static LocalFS::Result DoWriteSparse(int fd, const char* buf, size_t len, int64_t offset);
  static bool doTrunc(int fd, int64_t length, int& err);

  // The forward to the mirror osd of group `to_id`: 0 when the piece counts
  // as written there, non-zero when the requester has been answered.
  [[nodiscard]] ZarnErr executeSlave(RespCtx& ctx, uint16_t local_osd);

 private:
  // The result to answer, or -1 when the requester has been answered.
  int32_t Run(RespCtx& ctx);
  ZarnErr MarkNeedsResync(RespCtx& ctx, uint16_t local_osd);

  ChunkHandlerEnv* env_ = nullptr;
};
