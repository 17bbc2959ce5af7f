// Whether the file system of a scratch directory keeps a run that was never
// written as a hole, so a test of a sparse writer can require the hole at
// its place instead of accepting the end of the file (which is also where
// SEEK_HOLE lands when every byte was written).
#pragma once

#include <sys/types.h>

#include <string>

// Writes two 4 KiB runs 4 KiB apart into a probe file under `dir` and asks
// SEEK_HOLE where the first hole is; the probe is removed again.
bool KeepsHoles(const std::string& dir);

// The first hole of the open file `fd` at or after 0 (its size when it has
// none), -1 when lseek fails.
off_t FirstHole(int fd);
