// The id rule for a new mirror, standby or erasure-coded group, shared by the
// maps and the group creators (cluster/groups). Stateless; any thread.
#pragma once

#include <cstdint>
#include <list>
#include <utility>

// `begin`..`end` yield the ids in use, strictly ascending. Answers 1 when none
// is in use, the largest plus 1 while the largest is below 65535, else the
// lowest free id (1 when 1 is free); 0 when every id from 1 to 65535 is taken.
// 0 never names a group, so callers must refuse it rather than store it.
template <typename It>
uint16_t GenerateGroupIDSorted(It begin, It end) {
  if (begin == end) return 1;
  uint32_t smallest = *begin;
  uint32_t largest = smallest;
  for (It it = begin; it != end; ++it) largest = *it;
  if (largest < 65535) return static_cast<uint16_t>(largest + 1);
  if (smallest > 1) return 1;
  It it = begin;
  uint32_t a = *it;
  for (++it; it != end; ++it) {
    uint32_t next = *it;
    if (next > a + 1) return static_cast<uint16_t>(a + 1);
    a = next;
  }
  return 0;
}

// Same rule over the keys of an ordered map keyed by group id.
template <typename Map>
uint16_t GenerateGroupIDFromKeys(const Map& map) {
  struct KeyIt {
    typename Map::const_iterator it;
    uint16_t operator*() const { return it->first; }
    KeyIt& operator++() {
      ++it;
      return *this;
    }
    bool operator==(const KeyIt& o) const { return it == o.it; }
    bool operator!=(const KeyIt& o) const { return it != o.it; }
  };
  return GenerateGroupIDSorted(KeyIt{map.begin()}, KeyIt{map.end()});
}

// What a single-group command of any group map does last: enters `group`
// under `group_id`, or under the id rule's next id when that is 0, and writes
// the id used to *out_group_id when not null. Answers the id; 0, with the map
// unchanged, when no id is free. The caller holds the map's lock exclusive.
template <typename Map, typename Group>
uint16_t PutGroupUnlocked(Map& map, uint16_t group_id, Group&& group, uint16_t* out_group_id) {
  uint16_t id = group_id != 0 ? group_id : GenerateGroupIDFromKeys(map);
  if (id == 0) return 0;
  if (out_group_id != nullptr) *out_group_id = id;
  map[id] = std::forward<Group>(group);
  return id;
}

// Same rule over an unordered list; repeated ids count once. Null is empty.
uint16_t GenerateGroupID(const std::list<uint16_t>* ids);
