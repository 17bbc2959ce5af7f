// The remote half of an EC piece gather: one sessionless peer read (3019,
// feature bits 0x3208, or 0x7208 with an S3 placement for a tiered chunk's
// cache block that is not empty, handle "ecfakefh#" + chunk id) per member osd on the
// member's sync connection pool, all sent before the caller's local read,
// then each answer received into its block. Every connection is given back
// to its pool or invalidated exactly once, whatever fails. Stateless; any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class Node;
struct PeerReadTier;

namespace ec_resync {

inline constexpr uint16_t kPeerReadFeatures = 0x3208;
// With the tier check: a member whose own cache block is empty answers
// RedirtyData.
inline constexpr uint16_t kPeerTierReadFeatures = 0x7208;

using NodeOfOsd = std::function<std::shared_ptr<Node>(uint16_t osd)>;

// The reader of ECResyncEnv::read_peer_blocks. `local_node_id` goes into
// the request's session field.
std::function<bool(const std::string& rel_path, int64_t offset, int64_t len, int32_t block_size,
                   const PeerReadTier* tier, const std::map<uint32_t, uint16_t>& osds,
                   const std::map<uint32_t, char*>& bufs, const std::function<void()>& between,
                   std::map<uint32_t, int64_t>* got)>
MakePeerBlockReader(NodeOfOsd node_of, uint32_t local_node_id);

}  // namespace ec_resync
