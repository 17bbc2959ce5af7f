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
#include "handlers/chunk/dynamic_file_attribs.h"
#include "handlers/chunk/trunc_local_file_msg.h"

class SyncedStoragePaths;
struct ChunkHandlerEnv;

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

 private:
  void DecodeFlags();
  // Negative sizes and bad ids: InvalidArgument before any lock.
  [[nodiscard]] ZarnErr Validate() const;
  // The disk-error rule (every role), the standby switching answer, the
  // redo rule and the answer; false when a control answer went instead.
  void Answer(RespCtx& ctx, ZarnErr result, uint16_t local_osd);

  ChunkHandlerEnv* env_ = nullptr;
  SyncedStoragePaths* paths_ = nullptr;
  bool no_attribs_ = false;
  bool mirror_ = false;
  bool forwarded_ = false;
  bool standby_ = false;
  bool ec_ = false;
  int64_t members_sum_ = 0;
  DynamicFileAttribs attribs_;
};
