// The walk a node store makes over a node list downloaded from the mgr: both
// the list and the store's ids ascend, and one pass tells which ids are new,
// which are gone and which nodes to add or update. Pure; the store calls it
// under its own lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class Node;

// Appends to `added` the ids only in `list`, to `removed` the held ids not in
// it, and to `keep` the list's new nodes and, with `update_existing`, the ones
// held already, in list order. `pinned` counts as held and is never removed
// (a server store's own local node, which it does not keep among `held`).
void MergeNodeList(const std::vector<std::shared_ptr<Node>>& list,
                   const std::map<uint32_t, std::shared_ptr<Node>>& held, std::optional<uint32_t> pinned,
                   bool update_existing, std::list<uint32_t>& added, std::list<uint32_t>& removed,
                   std::vector<std::shared_ptr<Node>>& keep);
