// The master's push of a fetched tier block's shares to the other members
// of its erasure-coded group: one connection per member from the member
// node's pool, the shares in rounds of pieces (every member gets a piece,
// then every answer is read), the answers' marks. Called by the tiered
// chunk's fill on the thread that claimed the block; stateless between
// calls, so any number of fills push at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/zarn_err.h"

class Node;
namespace tiering {
struct SharePushJob;
}  // namespace tiering

struct TierSharePushEnv {
  // The storage server of a member osd, or null with the lookup's error.
  std::function<std::shared_ptr<Node>(uint16_t osd, ZarnErr* err)> node_of_osd;
  // The consecutive connection failures towards a member: `failed` raises
  // and answers the new count, otherwise resets.
  std::function<uint16_t(uint16_t master, uint16_t member, bool failed)> conn_err;
  // Marks the member for erasure-coded resync and tells the mgr.
  std::function<bool(uint16_t master, uint16_t member)> set_needs_resync;
  // How long each member's answer to a piece is awaited.
  int answer_wait_ms = 120000;
};

// From this many consecutive failed connects on, a member is left out of
// the push (it is rebuilt by the erasure-coded resync later).
inline constexpr uint16_t kTierPushConnErrLimit = 10;

// Pushes every member of `job` its share; OK when each answered 0 (or an
// answer that marked it for resync).
ZarnErr PushTierShares(const TierSharePushEnv& env, const tiering::SharePushJob& job);
