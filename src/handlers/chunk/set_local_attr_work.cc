// The local work of the set-attributes request; Process is in
// set_local_attr_msg_ex.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/chunk_path.h"
#include "common/logger.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/set_local_attr_msg_ex.h"
#include "handlers/chunk/storage_tk_ex.h"
#include "storage/chunk/synced_storage_paths.h"
#include "tiering/local_chunk.h"

DynamicFileAttribs SetLocalAttrMsgEx::TieredAttribs(const ChunkHandlerEnv& env, uint16_t local_osd) {
  std::shared_ptr<tiering::LocalChunk> lc = env.LocalChunkOf(local_osd, eid);
  if (!lc || lc->InitMeta(&path_info, osd, 0, -1) != 0) return DynamicFileAttribs{};
  tiering::ChunkStatAttrs a;
  int64_t scratch = 0;
  if (lc->Stat(a, scratch, chunk_size) != ZarnErr_OK || a.size == -1) return DynamicFileAttribs{};
  return a.ToDynAttribs();
}

ZarnErr SetLocalAttrMsgEx::LocalWork(int dir_fd, uint16_t local_osd, const ChunkHandlerEnv& env,
                                     DynamicFileAttribs& out) {
  SyncedStoragePaths& paths = *env.paths;
  const uint16_t f = header.featureFlags;
  const bool tiered = (f & kTiered) != 0;
  const bool ec = (f & kEC) != 0;
  const bool ns = (f & kNsecs) != 0;
  const std::string path = StorageTk::GetFileChunkPath(&path_info, eid);
  ZarnErr result = ZarnErr_OK;
  out = DynamicFileAttribs{};

  if (valid_attrs & (kSetMtime | kSetAtime)) {
    struct timespec times[2]{};
    times[0].tv_sec = atime_secs;
    times[0].tv_nsec = (valid_attrs & kSetAtime) ? (ns ? atime_nsecs : 0) : UTIME_OMIT;
    times[1].tv_sec = mtime_secs;
    times[1].tv_nsec = (valid_attrs & kSetMtime) ? (ns ? mtime_nsecs : 0) : UTIME_OMIT;
    int64_t version = paths.lockPath(eid, local_osd, true);
    // Never through a link: a link planted in the tree must not carry the
    // change to a file outside the osd.
    int rc = utimensat(dir_fd, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    int e = rc == 0 ? 0 : errno;
    if (e == 0 && !tiered) {
      bool not_found = false;
      struct stat st {};
      if (StorageTkEx::GetDynAttribs(dir_fd, path, st, &not_found, ec) == ZarnErr_OK) {
        out.storage_version = not_found ? 0 : version;
        out.size = st.st_size;
        out.blocks = st.st_blocks;
        out.mtime_sec = st.st_mtim.tv_sec;
        out.mtime_nsec = st.st_mtim.tv_nsec;
        out.atime_sec = st.st_atim.tv_sec;
        out.atime_nsec = st.st_atim.tv_nsec;
      }
    } else if (e == ENOENT && !tiered) {
      out.storage_version = version;
      if (valid_attrs & kSetMtime) {
        out.mtime_sec = mtime_secs;
        out.mtime_nsec = ns ? mtime_nsecs : 0;
      }
      if (valid_attrs & kSetAtime) {
        out.atime_sec = atime_secs;
        out.atime_nsec = ns ? atime_nsecs : 0;
      }
    } else if (e != 0 && e != ENOENT) {
      ZLOG_ERR(LogTopic::General, "Failed to change file time path={} err={}", path, e);
      result = SysErrToZarnErr(e);
    }
    paths.unlockPath(eid, local_osd);
    // The tiered stat takes the same path lock itself, so it comes after.
    if (e == 0 && tiered && chunk_size >= 0) out = TieredAttribs(env, local_osd);
  }

  if ((f & kOwnerChange) && (valid_attrs & (kSetUid | kSetGid))) {
    uid_t uid = (valid_attrs & kSetUid) ? static_cast<uid_t>(user) : static_cast<uid_t>(-1);
    gid_t gid = (valid_attrs & kSetGid) ? static_cast<gid_t>(group) : static_cast<gid_t>(-1);
    if (fchownat(dir_fd, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
      int e = errno;
      ZLOG_ERR(LogTopic::General, "Failed to change file owner. path={}, sys_err={}", path, strerror(e));
      result = SysErrToZarnErr(e);
    }
  }
  return result;
}
