// The space and inode figures of one local osd as the osd store keeps them
// and the capacity report carries them to the mgr. A plain value.
#pragma once

#include <cstdint>
#include <string>

struct OsdInfo {
  uint16_t osdID = 0;
  // Empty when the osd store does not know the osd.
  std::string path;
  // -1 in all four when the file system could not be measured.
  int64_t totalSize = 0;
  int64_t freeSize = 0;
  int64_t inodesTotal = 0;
  int64_t inodesFree = 0;
  // The osd's consistency state; 2 when the store holds none for it.
  int32_t state = 0;
};
