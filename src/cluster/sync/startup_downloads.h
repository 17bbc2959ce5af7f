// The downloads from the master mgr that fill the maps and stores after the
// registration (and again from the sync threads): the mds mirror groups, the
// plain osd states and the client nodes. Stateless; each runs on the
// caller's thread and takes the locks of the stores it fills.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

class BlockLinks;
class ExceededQuotaPerOsd;
class MgrRequester;
class MirrorMapper;
class NodeStoreClients;
class OsdStateStore;
class OsdStore;
class ProjectQuotaSet;
class SessionStore;
namespace s3 {
class S3Store;
}  // namespace s3

namespace StartupDownloads {

// The mds mirror groups into the meta mirror map, with the store's local
// osds; false without a master mgr or usable answer, and then every osd
// turns pend once the last good exchange (`last_fetch_ms` on the coarse
// monotonic clock) is older than `timeout_osd_pending_s`.
bool SyncMetaMirrorGroups(MgrRequester* mgr, MirrorMapper* meta_mirror, OsdStore* store, OsdStateStore* states,
                          unsigned timeout_osd_pending_s, int64_t last_fetch_ms);

// The plain osd-state download into the state store; the lists stay filled
// for the caller.
bool DownloadAndSyncOsdStates(MgrRequester* mgr, OsdStateStore* states, std::list<uint16_t>& osd_ids,
                              std::list<uint8_t>& reach_states, std::list<uint8_t>& consistency_states);

// The client nodes of the master mgr, page by page, into the client node
// store; their ids (empty without a mgr, on a failure, or for an empty list,
// which replaces nothing).
std::vector<uint32_t> DownloadAndSyncClientNodes(MgrRequester* mgr, NodeStoreClients* clients);

// One run of the client task: the client nodes as above, then the sessions
// of clients the mgr no longer lists are removed (an empty or failed
// download removes none).
void DownloadAndSyncClients(MgrRequester* mgr, NodeStoreClients* clients, SessionStore& sessions);

// What the start-up list after the registration and the map downloads
// fills; every pointer is set and outlives the call.
struct StartupStateParts {
  MgrRequester* mgr = nullptr;
  MirrorMapper* meta_mirror = nullptr;
  OsdStore* store = nullptr;
  OsdStateStore* states = nullptr;
  unsigned timeout_osd_pending_s = 0;
  s3::S3Store* s3 = nullptr;
  SessionStore* sessions = nullptr;
  NodeStoreClients* clients = nullptr;
  BlockLinks* block_links = nullptr;
  ExceededQuotaPerOsd* exceeded_quota = nullptr;
  ProjectQuotaSet* over_quota_projects = nullptr;
};

// In order: meta mirror groups, S3 settings, client list, osd states,
// blocked links, the start-up decision of the local osds' states, quota
// lists. False at the first failure (the caller starts the list over); both
// quota downloads run whatever the first gave. False without a mgr.
bool DownloadStartupState(const StartupStateParts& p);

}  // namespace StartupDownloads
