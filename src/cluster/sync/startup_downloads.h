// The downloads from the master mgr that fill the maps and stores after the
// registration (and again from the sync threads): the mds mirror groups, the
// plain osd states and the client nodes. Stateless; each runs on the
// caller's thread and takes the locks of the stores it fills.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

class MgrRequester;
class MirrorMapper;
class NodeStoreClients;
class OsdStateStore;
class OsdStore;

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

}  // namespace StartupDownloads
