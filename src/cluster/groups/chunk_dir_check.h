// The walk that tells whether a group's chunk directory may be given up: it
// holds directories only. Used by the remove group handlers on their worker
// thread; it keeps no state. The file calls go through ChunkDirOps so tests
// can fail a status or an open.
#pragma once

#include <sys/stat.h>

#include "common/logger.h"

struct ChunkDirOps {
  int (*stat_at)(int dir_fd, const char* name, struct stat* st);  // never follows a link
  int (*open_dir_at)(int dir_fd, const char* name);  // read-only, O_DIRECTORY | O_NOFOLLOW
  // The calls of the running daemon (through the disk fault layer when armed).
  static const ChunkDirOps& System();
};

// Directories below the walk's own that it descends into; one deeper is a
// failure.
inline constexpr int kMaxChunkDirDepth = 64;

// 0 when the tree below `fd` holds directories only, 13 (NotEmpty) at the
// first entry that is not a directory (a symbolic link counts as one), 1 on
// a failure (logged at ERR on `topic`), a tree deeper than
// kMaxChunkDirDepth included. Takes `fd` and closes it, and every
// descriptor it opens, on every return.
int CheckChunkDirRemovable(int fd, LogTopic topic, const ChunkDirOps& ops = ChunkDirOps::System());
