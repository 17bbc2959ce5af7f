#include "cluster/maps/ec_group.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

uint32_t ECGroup::index_of_osd(uint16_t osd, uint64_t start) const {
  auto it = std::find(osds.begin(), osds.end(), osd);
  if (it == osds.end()) return 0xFFFFFFFF;
  // Taken as u16 like every user of the group: a sum of 65536 has no blocks.
  auto n = static_cast<uint16_t>(k + m);
  if (n == 0) return 0xFFFFFFFF;
  uint64_t p = static_cast<uint64_t>(it - osds.begin());
  return static_cast<uint32_t>((p + n - start % n) % n);
}

bool ECGroup::IsValid(std::string* why) const {
  auto fail = [&](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  uint32_t n = static_cast<uint32_t>(k) + m;
  if (k < 1 || m < 1) return fail(fmt::format("k={} m={} needs at least one of each", k, m));
  if (n > kMaxOsds) return fail(fmt::format("k+m={} is above {}", n, kMaxOsds));
  if (osds.size() != n) return fail(fmt::format("k+m={} but {} osds", n, osds.size()));
  if (std::find(osds.begin(), osds.end(), master) == osds.end())
    return fail(fmt::format("master_osd={} is not a member", master));
  std::set<uint16_t> seen;
  for (uint16_t osd : osds)
    if (!seen.insert(osd).second) return fail(fmt::format("osd={} is listed twice", osd));
  return true;
}

std::string ECGroup::ToStr() const {
  return fmt::format("(mode={}+{} master_osd={} group_osds={})", k, m, master, fmt::join(osds, ","));
}
