// The dynamic attributes of one chunk file as the maintenance answers carry
// them: the storage version (the counted path lock's value), the size, the
// used 512-byte blocks, the modification and access times and the tiered
// figure. A plain record owned by the handler that fills it.
#pragma once

#include <sys/stat.h>

#include <cstdint>

struct DynamicFileAttribs {
  int64_t storage_version = 0;
  int64_t size = 0;
  int64_t blocks = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t atime_sec = 0;
  int64_t atime_nsec = 0;
  int64_t tiered = 0;

  // Size, blocks and both times from `st`; the version is left as it is.
  void FromStat(const struct stat& st) {
    size = st.st_size;
    blocks = st.st_blocks;
    mtime_sec = st.st_mtim.tv_sec;
    mtime_nsec = st.st_mtim.tv_nsec;
    atime_sec = st.st_atim.tv_sec;
    atime_nsec = st.st_atim.tv_nsec;
  }
};
