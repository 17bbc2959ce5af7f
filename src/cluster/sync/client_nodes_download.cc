#include "cluster/sync/client_nodes_download.h"

#include "common/logger.h"
#include "nodes/node.h"

namespace NodesTk {

ZarnErr FetchClientNodesOffset(MgrLink& mgr, bool quiet, std::vector<std::shared_ptr<Node>>& nodes, bool no_nics,
                               bool client_attrs, bool client_ident, uint32_t max_pages) {
  return FetchClientNodesOffset(
      [&mgr, quiet](uint16_t features, uint32_t offset, uint32_t max_count,
                    std::vector<std::shared_ptr<Node>>* got, bool* last, ZarnErr* err) {
        return mgr.FetchNodesPage(3, features, offset, max_count, quiet, got, last, err);
      },
      nodes, no_nics, client_attrs, client_ident, max_pages);
}

ZarnErr FetchClientNodesOffset(const ClientPageFetch& fetch, std::vector<std::shared_ptr<Node>>& nodes,
                               bool no_nics, bool client_attrs, bool client_ident, uint32_t max_pages) {
  uint16_t features = no_nics ? 0x37 : 0x17;
  if (client_attrs) features |= 0x40;
  if (client_ident) features |= 0x200;
  std::vector<std::shared_ptr<Node>> all;
  uint32_t offset = 0;
  for (uint32_t page = 0; page < max_pages; ++page) {
    std::vector<std::shared_ptr<Node>> got;
    bool last = false;
    ZarnErr err = ZarnErr_RpcSendFailed;
    MgrCall r = fetch(features, offset, kClientPageSize, &got, &last, &err);
    if (r != MgrCall::Ok) return r == MgrCall::NoMgr ? ZarnErr_RpcSendFailed : err;
    if (got.empty() && !last) {
      // Asking again with the same offset would get the same empty page.
      ZLOG_WARN(LogTopic::General, "Client list page is empty and not the last. offset={} pages={}", offset,
                page);
      return ZarnErr_InternalError;
    }
    if (!got.empty()) {
      uint32_t next = got.back()->num_id;
      if (!last && next <= offset && page > 0) {
        ZLOG_WARN(LogTopic::General, "Client list page does not move past offset={} last_id={}", offset, next);
        return ZarnErr_InternalError;
      }
      offset = next;
      all.insert(all.end(), got.begin(), got.end());
    }
    if (last) {
      nodes.swap(all);
      return ZarnErr_OK;
    }
  }
  ZLOG_WARN(LogTopic::General, "Client list has more pages than allowed. pages={}", max_pages);
  return ZarnErr_InternalError;
}

}  // namespace NodesTk
