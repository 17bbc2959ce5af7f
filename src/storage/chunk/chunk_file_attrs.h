// The mode, owner and times that a copied chunk file takes over from its
// source (the targets of a migration and of a mirror resync), applied by
// descriptor so that no path is resolved again. Callers log and rule on the
// failures themselves. Plain data and a free function; any thread.
#pragma once

#include <cstdint>

struct ChunkFileAttrs {
  uint32_t mode = 0;
  uint32_t uid = 0, gid = 0;
  int64_t atime_sec = 0, atime_nsec = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0;
};

// One step's outcome: whether its call failed, and the errno it left.
struct ChunkAttrStep {
  bool failed = false;
  int err = 0;
};

struct ChunkAttrResult {
  ChunkAttrStep chmod, chown, utimens;
};

// fchmod (mode & mode_mask), fchown, then futimens (access, then
// modification time); every step is tried whatever the one before did.
ChunkAttrResult ApplyChunkFileAttrs(int fd, const ChunkFileAttrs& attrs, uint32_t mode_mask);
