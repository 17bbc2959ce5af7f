// The work items that pass from a resync job's walkers to its sync slaves:
// a directory or a chunk file, named relative to the walked root ("replica"
// of a mirror osd, "ec" of an erasure-coded one; "" is the root itself).
// Plain values, copied into and out of the queues.
#pragma once

#include <cstdint>
#include <string>

struct ForSyncDir {
  std::string rel_path;
  uint16_t local_osd = 0;  // 0: the item is dropped by its consumer
  uint16_t peer_osd = 0;  // the EC peer to rebuild; 0 in mirror items
};

struct ForSyncFile {
  std::string rel_path;
  uint16_t local_osd = 0;
  uint16_t peer_osd = 0;
};
