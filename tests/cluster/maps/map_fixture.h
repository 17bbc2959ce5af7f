// An osd map over osds 1..40 on node 100, with the state store attached, for
// the group map tests.
#pragma once

#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"

struct MappedOsds {
  explicit MappedOsds(uint16_t last = 40) {
    osd_map.AttachStateStore(&states);
    for (uint16_t osd = 1; osd <= last; osd++) osd_map.MapOsd(osd, 100, 1, nullptr);
  }
  OsdStateStore states{2};
  OsdMapper osd_map;
};
