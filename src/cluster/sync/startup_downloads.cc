#include "cluster/sync/startup_downloads.h"

#include <algorithm>
#include <memory>
#include <string>

#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/sync/block_links.h"
#include "cluster/sync/client_nodes_download.h"
#include "cluster/sync/client_session_sync.h"
#include "cluster/sync/exceeded_quota_sync.h"
#include "cluster/sync/mgr_requester.h"
#include "cluster/sync/s3_config_sync.h"
#include "cluster/sync/startup_osd_states.h"
#include "common/clock.h"
#include "common/logger.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "nodes/node.h"
#include "nodes/node_list_msgs.h"
#include "nodes/node_list_resp_msgs.h"
#include "nodes/node_store_clients.h"
#include "storage/osd/osd_store.h"

namespace StartupDownloads {

namespace {

constexpr uint32_t kNodeTypeMds = 1;
constexpr uint32_t kNodeTypeOss = 2;
constexpr uint32_t kNodeTypeClient = 3;

}  // namespace

bool SyncMetaMirrorGroups(MgrRequester* mgr, MirrorMapper* meta_mirror, OsdStore* store, OsdStateStore* states,
                          unsigned timeout_osd_pending_s, int64_t last_fetch_ms) {
  if (mgr == nullptr || mgr->MasterMgrText().empty()) {
    ZLOG_WARN(LogTopic::States, "Failed to reference master mgr");
    return false;
  }
  GetMirrorGroupsMsg req;
  req.value = static_cast<int32_t>(kNodeTypeMds);
  auto answer = mgr->Call<GetMirrorGroupsRespMsg>(req);
  if (answer && answer->ShapeOk()) {
    std::list<uint16_t> local;
    store->getAllOsdIDs(&local);
    std::list<uint16_t> unused;
    if (meta_mirror->SyncGroupsFromLists(answer->groupIds.get(), answer->masters.get(), answer->slaves.get(), 0,
                                         &local, unused))
      return true;
  }
  const int64_t elapsed = Clock::Steady().NowMs() - last_fetch_ms;
  ZLOG_INFO(LogTopic::States, "Since last exchange succeed. elapsed_ms={}", elapsed);
  if (elapsed > static_cast<int64_t>(timeout_osd_pending_s) * 1000) {
    ZLOG_WARN(LogTopic::States, "Failed to fetch data from mgr node. Setting all osd states to n/a");
    states->MarkAllPend();
  }
  return false;
}

bool DownloadAndSyncOsdStates(MgrRequester* mgr, OsdStateStore* states, std::list<uint16_t>& osd_ids,
                              std::list<uint8_t>& reach_states, std::list<uint8_t>& consistency_states) {
  if (mgr == nullptr || mgr->MasterMgrText().empty()) return false;
  GetOsdStatesMsg req;
  req.value = static_cast<int32_t>(kNodeTypeOss);
  auto answer = mgr->Call<GetOsdStatesRespMsg>(req);
  if (!answer || !answer->ShapeOk()) return false;
  osd_ids = answer->osdIds.get();
  reach_states = answer->reachStates.get();
  consistency_states = answer->consistencyStates.get();
  return states->SyncStatesFromLists(osd_ids, reach_states, consistency_states, false);
}

std::vector<uint32_t> DownloadAndSyncClientNodes(MgrRequester* mgr, NodeStoreClients* clients) {
  std::vector<uint32_t> ids;
  if (mgr == nullptr || mgr->MasterMgrText().empty()) return ids;
  // Each page through the requester, so every mgr link serves it.
  auto page = [mgr](uint16_t features, uint32_t offset, uint32_t max_count,
                    std::vector<std::shared_ptr<Node>>* got, bool* last, ZarnErr* err) {
    GetNodesMsg req(kNodeTypeClient);
    req.header.featureFlags = features;
    req.offset = offset;
    req.max_count = max_count;
    std::unique_ptr<NetMessage> answer;
    if (!mgr->Request(req, GetNodesRespMsg::kOpcode, &answer)) {
      *err = ZarnErr_RpcSendFailed;
      return MgrCall::Failed;
    }
    auto* r = dynamic_cast<GetNodesRespMsg*>(answer.get());
    if (r == nullptr) {
      *err = ZarnErr_InternalError;
      return MgrCall::Failed;
    }
    *got = r->GetNodeList();
    // An answer without the paged form is the whole list.
    *last = r->trailing_flag || (r->header.featureFlags & 0x10) == 0;
    return MgrCall::Ok;
  };
  std::vector<std::shared_ptr<Node>> nodes;
  ZarnErr err = NodesTk::FetchClientNodesOffset(page, nodes, true, true, true);
  if (err != ZarnErr_OK) {
    ZLOG_WARN(LogTopic::General, "Failed to download client nodes. err={}", ZarnErrToStr(err));
    return ids;
  }
  // An answered but empty list is no reason to forget every client: only a
  // list with entries replaces the store.
  if (nodes.empty()) return ids;
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a->num_id < b->num_id; });
  std::list<uint32_t> added, removed;
  clients->SyncNodes(nodes, added, removed, true, nullptr);
  for (const auto& n : nodes) ids.push_back(n->num_id);
  return ids;
}

void DownloadAndSyncClients(MgrRequester* mgr, NodeStoreClients* clients, SessionStore& sessions) {
  ClientSessionSync::DownloadAndSyncClients(sessions,
                                            [mgr, clients] { return DownloadAndSyncClientNodes(mgr, clients); });
}

bool DownloadStartupState(const StartupStateParts& p) {
  MgrRequester* mgr = p.mgr;
  if (mgr == nullptr) return false;
  if (!SyncMetaMirrorGroups(mgr, p.meta_mirror, p.store, p.states, p.timeout_osd_pending_s,
                            Clock::Steady().NowMs()))
    return false;
  if (!S3ConfigSync::UpdateS3Configs(*mgr, *p.s3)) return false;
  // The client list's outcome does not decide the start: an empty list
  // removes no session.
  DownloadAndSyncClients(mgr, p.clients, *p.sessions);
  std::list<uint16_t> ids;
  std::list<uint8_t> reach, consistency;
  if (!DownloadAndSyncOsdStates(mgr, p.states, ids, reach, consistency)) return false;
  if (!DownLoadBlockLinkIDs(*mgr, *p.block_links)) return false;
  DecideStartupOsdStates(*p.store, *p.states, ids, reach, consistency);
  auto i = ids.begin();
  auto r = reach.begin();
  auto c = consistency.begin();
  for (; i != ids.end(); ++i, ++r, ++c) {
    ZLOG_CTX(LogTopic::States, "osd_id={}, state={}", *i,
             OsdStateStore::StateToStr(
                 CombinedOsdState(static_cast<OsdReachState>(*r), static_cast<OsdConsistencyState>(*c))));
  }
  // The osds are known under the ids the registration granted only now.
  std::list<uint16_t> local;
  p.store->getAllOsdIDs(&local);
  for (uint16_t osd : local) p.exceeded_quota->add(osd, true);
  // Both quota downloads run, so one failure does not leave the other stale.
  bool quota = ExceededQuotaSync::downloadExceedQuotaLists(*mgr, *p.exceeded_quota, local);
  bool projects = ExceededQuotaSync::UpdateExceedSpaceProjQuotaLists(*mgr, *p.over_quota_projects);
  return quota && projects;
}

}  // namespace StartupDownloads
