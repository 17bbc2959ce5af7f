// The downloads of the osd map, the mirror, standby and EC groups and the
// pools from the master mgr, each handing the lists to the store that owns
// them (which replaces its contents or refuses the download as a whole).
// Stateless; the start-up, coresync and osd-state threads call them, two
// possibly at once: every store they feed locks itself.
#pragma once

#include <functional>
#include <memory>

#include "cluster/sync/cluster_view.h"
#include "cluster/sync/mgr_link.h"

class Node;
class NodeStoreServers;

namespace MapDownloads {

// True when the fetch succeeded (and the map accepted the lists).
bool OsdMappings(MgrLink& mgr, const ClusterView& view);
bool MirrorGroups(MgrLink& mgr, const ClusterView& view);
bool StandbyGroups(MgrLink& mgr, const ClusterView& view);
bool ECGroups(MgrLink& mgr, const ClusterView& view);
// True whenever a master mgr is known: a failed pool fetch keeps the pools
// and does not hold start-up back.
bool Pools(MgrLink& mgr, const ClusterView& view);

// The oss nodes, then the mds nodes with their root id, each list replacing
// its store's contents (the local node is never removed from the oss store).
// False at the first failed fetch; an oss list already applied stays.
bool Nodes(MgrLink& mgr, NodeStoreServers* oss, NodeStoreServers* mds);
// One type alone (the coresync loop's separate downloads).
// `self_record`, when given, is handed the mgr's record of the local node
// (matched by id) after the merge.
bool OssNodes(MgrLink& mgr, NodeStoreServers* oss,
              const std::function<void(const std::shared_ptr<Node>&)>& self_record = nullptr);
bool MdsNodes(MgrLink& mgr, NodeStoreServers* mds);

// The path-lock sequence restart value after a promotion: the current time
// in seconds in the upper 32 bits.
int64_t PathLockSequenceStart(int64_t now_sec);

}  // namespace MapDownloads
