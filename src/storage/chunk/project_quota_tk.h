// Project quotas on the osds' file systems: the project id of one chunk file
// (the per-inode project of the file system, not an extended attribute of
// ours) and the space the file system's project quota counts per id. A file
// is named relative to an osd directory descriptor and opened beneath it
// without following symbolic links, so a request cannot reach a file outside
// the osd. Stateless; any thread may call; quotactl goes through QuotaCtl.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>

#include "common/project_quota_data_used.h"
#include "common/quota_block_device.h"
#include "storage/chunk/chunk_dir_ops.h"

class ProjectQuotaTk {
 public:
  // Reads the open file's project id and writes `project_id` only when it
  // differs; false with errno set by the failing call (EFBIG, with a WARN
  // line, for an id that does not fit in 32 bits).
  static bool SetPathXAttrProjID(int fd, uint64_t project_id, ChunkDirOps& ops = ChunkDirOps::Real());
  // Opens `rel_path` beneath `dir_fd` read-only, then as above. A path that
  // could leave the directory fails with EINVAL; a missing file with ENOENT.
  static bool SetPathXAttrProjID(int dir_fd, const std::string& rel_path, uint64_t project_id,
                                 ChunkDirOps& ops = ChunkDirOps::Real());
  // The project id of `rel_path` (a file or directory; "" and "." are
  // `dir_fd` itself). The path must be relative with no empty, "." or ".." level; it
  // is opened read-only beneath `dir_fd` without following any symbolic
  // link. False (WARN, errno set) when the path is refused, the open or the
  // query fails.
  static bool GetPathXAttrProjid(int dir_fd, const std::string& rel_path, uint64_t& project_id);

  // Q_XGETQUOTA with PRJQUOTA for the id (+ kMixedProjectIdOffset when
  // `mixed`): `used_bytes` = d_bcount × 512. No record (ENOENT) answers true
  // and leaves `used_bytes` alone; any other failure, and an id that does
  // not fit 32 bits, logs WARN and answers false.
  static bool GetProjectQuotaInfo(const std::string& block_device, uint64_t project_id, int64_t& used_bytes,
                                  bool mixed);
  // The file-system name of the first mount-table entry whose directory is
  // on the descriptor's device; false when none is or the table cannot be read.
  static bool GetMountDevice(int fd, std::string& device, const std::string& mount_table = "/etc/mtab");

  // The device of a local osd, copied under the osd store's lock; nothing
  // for an osd that is not local.
  using DeviceOf = std::function<std::optional<QuotaBlockDevice>(uint16_t osd)>;
  // One record per id, in order: local and mixed usage times `multiplier`,
  // everything else 0. False with nothing appended for an osd that is not
  // local; false at the first failed query, the records so far kept.
  static bool ListProjectQuotaInfo(const DeviceOf& device_of, uint16_t osd_id,
                                   const std::list<uint64_t>& project_ids, std::list<ProjectQuotaDataUsed>& out,
                                   int multiplier);
};
