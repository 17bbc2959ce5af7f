// The remote half of a gather of EC blocks (an EC resync's piece, the rows a
// redo rebuilds): one sessionless peer read (3019, feature bits 0x3208,
// handle "ecfakefh#" + chunk id) per member osd on the member's sync
// connection pool, all sent before the caller's local read, then each answer
// received into its block. A member without the block file answers
// DontExist, never an empty block. Every connection is given back to its
// pool or invalidated exactly once, whatever fails. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class Node;

inline constexpr uint16_t kECPeerGatherFeatures = 0x3208;
// With the tier check: a member whose own cache block is empty answers
// RedirtyData.
inline constexpr uint16_t kECPeerTierGatherFeatures = 0x7208;

// The S3 placement a member's read carries for a tiered chunk whose cache
// block there is not empty: the member then answers RedirtyData rather than
// bytes its own cache does not hold.
struct ECPeerReadTier {
  uint32_t strip = 0;  // the chunk's cache block size
  int64_t s3size = -1;  // the chunk's S3 size
};

using ECNodeOfOsd = std::function<std::shared_ptr<Node>(uint16_t osd)>;

// Reads the same range of the per-osd files of the first `want` osds of
// `osds` (key → osd in key order, the local one excluded; the keys are the
// caller's, stripe positions or group indexes) that accept a connection,
// into `bufs` (key → buffer of `len` bytes): an osd that cannot be reached
// is passed over for the next one; then every request is sent, `between`
// runs (the local read), and every answer is taken. Per key read, the bytes
// got (≥ 0) or the negated error; the keys not read have no entry. kTooFew:
// fewer than `want` osds could be reached (each one reached has an entry of
// 0), nothing was sent and `between` did not run. kNotSent: a request could
// not be sent (nothing is then left unread on any connection, and `between`
// did not run). `tier` null: the reads go as plain block reads.
enum class ECPeerRead { kRead, kTooFew, kNotSent };
using ECPeerBlockReader = std::function<ECPeerRead(
    const std::string& rel_path, int64_t offset, int64_t len, int32_t block_size, const ECPeerReadTier* tier,
    const std::map<uint32_t, uint16_t>& osds, size_t want, const std::map<uint32_t, char*>& bufs,
    const std::function<void()>& between, std::map<uint32_t, int64_t>* got)>;

// The reader over the nodes' sync pools. `local_node_id` goes into the
// request's session field.
ECPeerBlockReader MakeECPeerBlockReader(ECNodeOfOsd node_of, uint32_t local_node_id);
