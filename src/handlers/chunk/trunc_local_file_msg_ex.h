// Server side of the truncate (2021): resolves the local osd by the EC rule
// for every request, refuses chunks awaiting EC redo and creations on a full
// osd, runs the EC fan-out on the master, cuts or creates the local block
// file and answers TruncLocalFileRespMsg with its attributes. One object per
// request, run by one worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/path.h"
#include "common/zarn_err.h"
#include "handlers/chunk/trunc_local_file_msg.h"
#include "net/message/catalogue/dynamic_file_attribs.h"

class MaintFrame;
class SyncedStoragePaths;
struct ChunkHandlerEnv;
struct ECResp;

class TruncLocalFileMsgEx : public TruncLocalFileMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // The local truncate of the block file (`len` bytes: the block-file size
  // with the EC flag, else the new file size). DontExist when the chunk is
  // missing, is cut to 0 and nothing had to be created.
  [[nodiscard]] ZarnErr TruncFile(uint16_t local_osd, int dir_fd, const Path* chunk_dir_path,
                                  const std::string& chunk_file_path, const std::string& chunk_id);
  // The block file's attributes under the counted path lock; false when the
  // stat failed (the record is then left as it was).
  bool GetDynAttribs(int dir_fd, const std::string& chunk_file_path, uint16_t local_osd,
                     const std::string& chunk_id, DynamicFileAttribs& out);
  // A tiered chunk's truncate: its cache and record cut to the new size
  // (the chunk then needs an upload), the block file's EC attributes.
  [[nodiscard]] ZarnErr TruncTiered(uint16_t local_osd, int dir_fd, const std::string& chunk_file_path,
                                    const std::string& chunk_id, int64_t len);
  // A tiered chunk's attributes from its cache; false leaves `out` as it was.
  bool TieredAttribs(uint16_t local_osd, const std::string& chunk_id, DynamicFileAttribs& out);
  // The attributes of a chunk that was not created: a fresh storage version,
  // size 0 and both times now.
  bool getFakeDynAttribs(uint16_t local_osd, const std::string& chunk_id, DynamicFileAttribs& out);

  // The environment and path locks the steps use; Process sets them from
  // the running application, tests may set them before calling a step.
  void SetEnv(ChunkHandlerEnv* env, SyncedStoragePaths* paths) {
    env_ = env;
    paths_ = paths;
  }
  int64_t BlockFileLength() const { return ec_ ? block_file_size : fsize; }

  // The length of block `block` (data 0..k-1, parity k..n-1) of an
  // erasure-coded chunk of `size` bytes: the complete stripes' share plus
  // what the cut stripe leaves in it. The stripe width k * bs is positive.
  static int64_t ECBlockLength(uint32_t k, int64_t bs, int64_t size, uint32_t block);

  // The master side of an erasure-coded truncate, inside the frame: the
  // locks, the cut stripe's parity rewritten, the members truncated to their
  // own block lengths, their answers folded. OK to go on with the master's
  // own block (block_file_size then holds its length); otherwise the result
  // to answer (the frame's answered() tells whether it was answered). The
  // range lock it takes stays held until ReleaseECRange.
  [[nodiscard]] ZarnErr ExecuteECSlave(MaintFrame& frame, uint16_t local_osd);
  void ReleaseECRange();
  // The answer's TryAgain rule on the master: queues the redo of the chunk's
  // prepared EC writes on the local osd.
  void QueueECRedo() const;

 private:
  // The truncate's hooks of the maintenance frame.
  class Road;

  void DecodeFlags();
  // Writes zeros over [offset, offset + count) of the chunk through this
  // daemon's own EC write, which re-encodes the cut stripe's parity on the
  // group; OK only when the write answered all of count.
  [[nodiscard]] ZarnErr RewriteECParity(uint16_t local_osd, int64_t offset, int64_t count);
  // A block file already written keeps its layout: a cut by another block
  // size or start index would leave the chunk's stripes at other lengths
  // than its own. InvalidArgument for such a request, OK for a missing file
  // or one without a layout; the error of a file whose layout cannot be
  // read.
  [[nodiscard]] ZarnErr CheckECLayout(int dir_fd) const;
  // One member's answer folded into *out (later entries overwrite).
  void FoldECMember(MaintFrame& frame, uint16_t local_osd, ECResp& e, ZarnErr* out);

  ChunkHandlerEnv* env_ = nullptr;
  SyncedStoragePaths* paths_ = nullptr;
  bool no_attribs_ = false;
  bool mirror_ = false;
  bool forwarded_ = false;
  bool standby_ = false;
  bool ec_ = false;
  int64_t members_sum_ = 0;
  // The whole-chunk range lock of an erasure-coded truncate on the master.
  bool ec_range_locked_ = false;
  uint16_t local_osd_ = 0;
  std::string chunk_dir_;
  std::string chunk_file_;
  uint16_t ec_range_osd_ = 0;
  DynamicFileAttribs attribs_;
};
