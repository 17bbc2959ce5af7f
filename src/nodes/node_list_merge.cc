#include "nodes/node_list_merge.h"

#include <algorithm>

#include "nodes/node.h"

void MergeNodeList(const std::vector<std::shared_ptr<Node>>& list,
                   const std::map<uint32_t, std::shared_ptr<Node>>& held, std::optional<uint32_t> pinned,
                   bool update_existing, std::list<uint32_t>& added, std::list<uint32_t>& removed,
                   std::vector<std::shared_ptr<Node>>& keep) {
  std::vector<uint32_t> ids;
  ids.reserve(held.size() + 1);
  for (const auto& entry : held) ids.push_back(entry.first);
  if (pinned) {
    auto at = std::lower_bound(ids.begin(), ids.end(), *pinned);
    if (at == ids.end() || *at != *pinned) ids.insert(at, *pinned);
  }
  auto mi = ids.begin();
  size_t li = 0;
  while (li < list.size() || mi != ids.end()) {
    if (mi == ids.end() || (li < list.size() && list[li]->num_id < *mi)) {
      added.push_back(list[li]->num_id);
      keep.push_back(list[li]);
      ++li;
    } else if (li == list.size() || *mi < list[li]->num_id) {
      if (*mi != pinned) removed.push_back(*mi);
      ++mi;
    } else {
      if (update_existing) keep.push_back(list[li]);
      ++li;
      ++mi;
    }
  }
}
