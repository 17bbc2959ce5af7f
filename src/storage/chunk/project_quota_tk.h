// The file system's project id of one chunk file (the per-inode project of
// project quotas, not an extended attribute of ours). The file is named
// relative to an osd directory descriptor and never through a symbolic
// link at its last level, so a request cannot reach a file outside the osd.
// Stateless; any thread may call.
#pragma once

#include <cstdint>
#include <string>

#include "storage/chunk/chunk_dir_ops.h"

class ProjectQuotaTk {
 public:
  // Reads the open file's project id and writes `project_id` only when it
  // differs; false with errno set by the failing call (EFBIG for an id that
  // does not fit in 32 bits).
  static bool SetPathXAttrProjID(int fd, uint64_t project_id, ChunkDirOps& ops = ChunkDirOps::Real());
  // Opens `rel_path` beneath `dir_fd` read-only, then as above. A path that
  // could leave the directory fails with EINVAL; a missing file with ENOENT.
  static bool SetPathXAttrProjID(int dir_fd, const std::string& rel_path, uint64_t project_id,
                                 ChunkDirOps& ops = ChunkDirOps::Real());
  // The project id of `rel_path` (a file or directory; "" is `dir_fd`
  // itself) opened read-only beneath `dir_fd`; false (WARN, errno set) when
  // the open or the query fails or the path could leave the directory.
  static bool GetPathXAttrProjid(int dir_fd, const std::string& rel_path, uint64_t& project_id);
};
