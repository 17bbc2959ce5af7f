#include "cluster/maps/group_id.h"

#include <gtest/gtest.h>

#include <list>
#include <numeric>

namespace {

std::list<uint16_t> Range(uint32_t first, uint32_t last) {
  std::list<uint16_t> ids;
  for (uint32_t i = first; i <= last; i++) ids.push_back(static_cast<uint16_t>(i));
  return ids;
}

struct GapCase {
  const char* name;
  std::list<uint16_t> ids;
  uint16_t expected;
};

TEST(GenerateGroupID, GapCases) {
  std::list<uint16_t> all = Range(1, 65535);
  std::list<uint16_t> all_but_40000 = all;
  all_but_40000.remove(40000);
  std::list<uint16_t> from_3 = Range(3, 65535);
  std::list<uint16_t> one_to_four_and_max = {1, 2, 3, 4, 65535};
  std::list<uint16_t> zero_and_all = all;
  zero_and_all.push_front(0);
  const GapCase cases[] = {
      {"empty", {}, 1},
      {"largest plus one", {1, 2, 7}, 8},
      {"freed ids below the largest are not reused", {5, 9}, 10},
      {"repeats count once", {3, 3, 3}, 4},
      {"unordered input", {7, 1, 2}, 8},
      {"65535 used, 1 free", {10, 65535}, 1},
      {"65535 used, smallest above 1", from_3, 1},
      {"65535 used, first gap after 1..4", one_to_four_and_max, 5},
      {"65535 used, one gap high up", all_but_40000, 40000},
      {"every id used", all, 0},
      {"every id used, 0 listed too", zero_and_all, 0},
      {"largest 65534", {65534}, 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenerateGroupID(&c.ids), c.expected) << c.name;
  }
  EXPECT_EQ(GenerateGroupID(nullptr), 1);
}

}  // namespace
