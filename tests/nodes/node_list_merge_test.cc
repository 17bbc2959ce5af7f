#include "nodes/node_list_merge.h"

#include <gtest/gtest.h>

#include "nodes/node.h"

namespace {

std::vector<uint32_t> V(const std::list<uint32_t>& l) { return {l.begin(), l.end()}; }

// Each case: the downloaded list's ids, the store's ids, the pinned id (the
// server store's local node) -> what is added, removed and handed back to add.
TEST(MergeNodeList, ListAndHeldIdsToAddedRemovedKept) {
  struct Case {
    const char* name;
    std::vector<uint32_t> listed;
    std::vector<uint32_t> held;
    std::optional<uint32_t> pinned;
    bool update_existing;
    std::vector<uint32_t> added, removed, keep;
  } cases[] = {
      {"both empty", {}, {}, std::nullopt, true, {}, {}, {}},
      {"empty list removes all held", {}, {2, 4}, std::nullopt, true, {}, {2, 4}, {}},
      {"all new", {1, 5}, {}, std::nullopt, false, {1, 5}, {}, {1, 5}},
      {"interleaved, with updates", {1, 3, 9}, {1, 2, 7, 9}, std::nullopt, true, {3}, {2, 7}, {1, 3, 9}},
      {"interleaved, no updates", {1, 3, 9}, {1, 2, 7, 9}, std::nullopt, false, {3}, {2, 7}, {3}},
      {"new ids past the last held", {4, 8}, {2}, std::nullopt, true, {4, 8}, {2}, {4, 8}},
      {"pinned not listed is not removed", {3}, {1, 3}, 5u, true, {}, {1}, {3}},
      {"pinned listed is no new node", {3, 5, 9}, {1, 3, 7}, 5u, true, {9}, {1, 7}, {3, 5, 9}},
      {"pinned listed, no updates", {5}, {}, 5u, false, {}, {}, {}},
      {"pinned also held counts once", {}, {5, 6}, 5u, true, {}, {6}, {}},
      {"pinned id 0", {0, 2}, {2}, 0u, true, {}, {}, {0, 2}},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<Node>> list;
    for (uint32_t id : c.listed) list.push_back(std::make_shared<Node>("n" + std::to_string(id), id, 0));
    std::map<uint32_t, std::shared_ptr<Node>> held;
    for (uint32_t id : c.held) held[id] = std::make_shared<Node>("h" + std::to_string(id), id, 0);
    std::list<uint32_t> added = {77}, removed = {78};  // appended to, not replaced
    std::vector<std::shared_ptr<Node>> keep;
    MergeNodeList(list, held, c.pinned, c.update_existing, added, removed, keep);
    std::vector<uint32_t> want_added = {77}, want_removed = {78};
    want_added.insert(want_added.end(), c.added.begin(), c.added.end());
    want_removed.insert(want_removed.end(), c.removed.begin(), c.removed.end());
    EXPECT_EQ(V(added), want_added) << c.name;
    EXPECT_EQ(V(removed), want_removed) << c.name;
    std::vector<uint32_t> kept;
    for (const auto& n : keep) {
      kept.push_back(n->num_id);
      EXPECT_EQ(n->name, "n" + std::to_string(n->num_id)) << c.name << ": keeps the listed node";
    }
    EXPECT_EQ(kept, c.keep) << c.name;
  }
}

}  // namespace
