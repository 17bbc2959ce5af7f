#include "cluster/maps/group_id.h"

#include <set>

uint16_t GenerateGroupID(const std::list<uint16_t>* ids) {
  if (ids == nullptr) return 1;
  std::set<uint16_t> sorted(ids->begin(), ids->end());
  return GenerateGroupIDSorted(sorted.begin(), sorted.end());
}
