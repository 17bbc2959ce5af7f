// The dynamic attributes of one chunk file as the maintenance answers carry
// them: the storage version (the counted path lock's value), the size, the
// used 512-byte blocks, the modification and access times and the tiered
// figure. A plain record owned by the handler or answer that fills it.
//
// EncodeFmt layout: without bit 0x1 the version, size, blocks, mtime and
// atime seconds (40 bytes); with 0x1 all seven members before `tiered` in
// declared order (56 bytes); bit 0x2 appends `tiered` (8 bytes). The decoder
// leaves members the format does not carry as they were.
#pragma once

#include <sys/stat.h>

#include <cstdint>

struct DynamicFileAttribs {
  static constexpr int kFmtNsecs = 0x1;
  static constexpr int kFmtTiered = 0x2;

  int64_t storage_version = 0;
  int64_t size = 0;
  int64_t blocks = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t atime_sec = 0;
  int64_t atime_nsec = 0;
  int64_t tiered = 0;

  bool operator==(const DynamicFileAttribs&) const = default;

  // Size, blocks and both times from `st`; the version is left as it is.
  void FromStat(const struct stat& st) {
    size = st.st_size;
    blocks = st.st_blocks;
    mtime_sec = st.st_mtim.tv_sec;
    mtime_nsec = st.st_mtim.tv_nsec;
    atime_sec = st.st_atim.tv_sec;
    atime_nsec = st.st_atim.tv_nsec;
  }

  template <class This, class Coder>
  static void EncodeFmt(This a, Coder& c, int fmt) {
    const bool ns = (fmt & kFmtNsecs) != 0;
    c % a->storage_version % a->size % a->blocks % a->mtime_sec;
    if (ns) c % a->mtime_nsec;
    c % a->atime_sec;
    if (ns) c % a->atime_nsec;
    if ((fmt & kFmtTiered) != 0) c % a->tiered;
  }
};
