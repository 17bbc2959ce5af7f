// The client list from the master mgr, page by page. Stateless; runs on the
// caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/zarn_err.h"

#include "cluster/sync/mgr_link.h"

class Node;

namespace NodesTk {

// Nodes asked for per page.
constexpr uint32_t kClientPageSize = 5000;
// Pages one download may take; a mgr that never marks a last page cannot
// keep the caller for ever.
constexpr uint32_t kMaxClientPages = 100000;

// Every client, in the order of the pages: each page asks for the nodes
// after the id of the last node of the page before. On success `nodes`
// takes them all; on any failure (a failed exchange, an empty page not
// marked last, a page that does not move past the offset, too many pages)
// `nodes` is untouched and the error is returned.
// One page: at most `max_count` clients after the id `offset`, asked with
// `features`; `last` takes the last-page mark.
using ClientPageFetch =
    std::function<MgrCall(uint16_t features, uint32_t offset, uint32_t max_count,
                          std::vector<std::shared_ptr<Node>>* nodes, bool* last, ZarnErr* err)>;
ZarnErr FetchClientNodesOffset(const ClientPageFetch& fetch, std::vector<std::shared_ptr<Node>>& nodes,
                               bool no_nics, bool client_attrs, bool client_ident,
                               uint32_t max_pages = kMaxClientPages);
ZarnErr FetchClientNodesOffset(MgrLink& mgr, bool quiet, std::vector<std::shared_ptr<Node>>& nodes, bool no_nics,
                               bool client_attrs, bool client_ident, uint32_t max_pages = kMaxClientPages);

}  // namespace NodesTk
