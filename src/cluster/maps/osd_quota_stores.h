// What the osd map asks of the per-osd exceeded-quota stores, which live
// above the maps: a store for every osd it maps, none for an osd it unmaps.
// The owner attaches one before the map is filled; the map calls it under
// its own write lock, so an implementation takes only its own lock.
#pragma once

#include <cstdint>

class OsdQuotaStores {
 public:
  virtual ~OsdQuotaStores() = default;
  // Adds an empty store unless the osd has one; a second add is told only
  // when not `quiet`.
  virtual void AddStore(uint16_t osd, bool quiet) = 0;
  virtual void RemoveStore(uint16_t osd) = 0;
};
