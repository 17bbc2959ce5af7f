// What a chunk file's copy must keep when the daemons move it: its bytes,
// where its data lies (holes stay holes), its mode, owner and modification
// time to the nanosecond.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct FileFacts {
  std::string bytes;
  int64_t size = -1;  // -1: no such file
  std::vector<int64_t> data_starts;  // SEEK_DATA from each MiB boundary
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t mtime = 0;
  int64_t mtime_ns = 0;

  bool operator==(const FileFacts&) const = default;
};

FileFacts FactsOf(const std::string& path);
