// Record of one mirror or standby group: the master and the other member (the
// mirror slave, or the standby osd). 4 bytes, master first. Plain value.
#pragma once

#include <cstdint>

struct OsdGroup {
  uint16_t master = 0;
  uint16_t slave = 0;

  bool operator==(const OsdGroup& o) const { return master == o.master && slave == o.slave; }
};
