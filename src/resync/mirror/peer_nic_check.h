// The NIC check a resync job runs on its peer's node before it tells the
// peer of the run (MirrorResyncEnv::detect_nics, ECResyncEnv::detect_nics):
// the NIC detector probes the pairs marked unreachable in the node's request
// pool and then in its sync pool, on the job's thread, so the start notice
// and the pushes that follow go over the routes found to work, and a pair
// still unreachable stays marked and queued for the detector's passes. The
// detector must outlive every job that may call the check; any thread.
#pragma once

#include <functional>
#include <memory>

class Node;
class NicDetectorV2;

namespace resync {

using PeerNicCheck = std::function<void(const std::shared_ptr<Node>& node)>;

// The check over `detector`; unset (no check) when it is null.
PeerNicCheck MakePeerNicCheck(NicDetectorV2* detector);

}  // namespace resync
