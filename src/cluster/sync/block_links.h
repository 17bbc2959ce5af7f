// The blocked client I/O links: two sets of link ids that the mgr keeps and
// pushes, and the any-link-blocked flag that lets request handlers skip the
// lookups while nothing is blocked. Owned by the application; handlers on
// any worker call IsBlocked, the mgr's operation handler and the start-up
// download change the sets. The flag is atomic (release on write, acquire
// on read); the barrier after a change waits for the requests that other
// workers were running, which may have read the old flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "cluster/sync/mgr_requester.h"
#include "common/process_registry.h"
#include "net/message/catalogue/block_io_msgs.h"

class BlockLinks {
 public:
  // `barrier` returns once every other worker has finished the request it
  // was running (the application's worker barrier); empty before workers run.
  explicit BlockLinks(std::function<void()> barrier = {}) : barrier_(std::move(barrier)) {}
  void SetBarrier(std::function<void()> barrier) { barrier_ = std::move(barrier); }

  // op 0 add, 1 remove, on the set of `kind` (0 or 1; others change nothing).
  void OperateBlockID(int op, int kind, uint32_t link_id);
  // Adds every id to the set of `kind`; no barrier (workers do not run yet).
  void LoadBlockLinkIDs(int kind, const std::list<uint32_t>& ids);
  // A non-zero link id in either set while the flag is set.
  bool IsBlocked(uint32_t link_id) const;
  bool AnyBlocked() const { return any_.load(std::memory_order_acquire); }
  // Whether the set of `kind` holds the id, whatever the flag says.
  bool Contains(int kind, uint32_t link_id) const;
  size_t Size(int kind) const;
  // The flag alone (start-up download).
  void SetAnyBlocked() { any_.store(true, std::memory_order_release); }

 private:
  struct Set {
    std::unordered_set<uint32_t> ids;
    mutable std::shared_mutex lock;
  };
  Set* Pick(int kind);

  Set sets_[2];
  std::atomic<bool> any_{false};
  // Serialises adds and removes, so the flag and the sets change together.
  std::mutex op_lock_;
  std::function<void()> barrier_;
};

// What the handler of 2185 reaches: the application's links and its
// sender check, lent through the process registry.
struct BlockIOOpEnv {
  BlockLinks* links = nullptr;
  std::function<bool(const NetMessage::RespCtx&)> from_mgr;

  // The one the App lent (ProcessRegistry::block_io); null without one, and
  // the operation is then answered 1.
  static const BlockIOOpEnv* Current() { return ProcessRegistry::Get().block_io.load(std::memory_order_acquire); }
};

// Handler of 2185 from the mgr: add or remove, answered 0 with two empty
// lists; any other operation 20. `from_mgr`, when set, limits it to mgr
// peers (blocking links is an access control): others get 24.
class BlockIOOpMsgEx : public BlockIOOpMsg {
 public:
  using Env = BlockIOOpEnv;
  bool Process(RespCtx& ctx) override;
  static int32_t Apply(BlockLinks& links, const BlockIOOpMsg& msg);
};

// Start-up: asks the mgr for both lists (operation 2) and adds them.
bool DownLoadBlockLinkIDs(MgrRequester& mgr, BlockLinks& links);
