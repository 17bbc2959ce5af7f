#include "storage/chunk/chunk_file_attrs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

ChunkAttrStep Step(int rc) { return rc == 0 ? ChunkAttrStep{} : ChunkAttrStep{true, errno}; }

}  // namespace

ChunkAttrResult ApplyChunkFileAttrs(int fd, const ChunkFileAttrs& attrs, uint32_t mode_mask) {
  ChunkAttrResult r;
  r.chmod = Step(::fchmod(fd, static_cast<mode_t>(attrs.mode & mode_mask)));
  r.chown = Step(::fchown(fd, attrs.uid, attrs.gid));
  struct timespec times[2];
  times[0].tv_sec = attrs.atime_sec;
  times[0].tv_nsec = attrs.atime_nsec;
  times[1].tv_sec = attrs.mtime_sec;
  times[1].tv_nsec = attrs.mtime_nsec;
  r.utimens = Step(::futimens(fd, times));
  return r;
}
