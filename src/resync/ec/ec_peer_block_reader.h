// The remote half of an EC piece gather: a connection from the sync pool of
// each member osd in stripe order until enough are had (a member that cannot
// be reached is passed over), then one sessionless peer read (3019, feature
// bits 0x3208, handle "ecfakefh#" + chunk id) on each, all sent before the
// caller's local read, then each answer received into its block. Every
// connection is given back to its pool or invalidated exactly once, whatever
// fails. Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "resync/ec/ec_resync_env.h"

class Node;

namespace ec_resync {

inline constexpr uint16_t kPeerReadFeatures = 0x3208;

using NodeOfOsd = std::function<std::shared_ptr<Node>(uint16_t osd)>;

// The reader of ECResyncEnv::read_peer_blocks. `local_node_id` goes into
// the request's session field.
decltype(ECResyncEnv::read_peer_blocks) MakePeerBlockReader(NodeOfOsd node_of, uint32_t local_node_id);

}  // namespace ec_resync
