// Handler of the erasure-coded master's resyncing-parameter request (9103):
// for a clean-up it removes the osd's ".ecresyncing" record, otherwise it
// writes the master, the full-resync flag and the start time there; either
// way the osd is then dirty, since a resync of it is on its way. Only the
// node that serves the named master osd may ask: a record tells the next
// resync start to rebuild the osd's key-value store. Runs on a worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "net/message/net_message.h"

class ECMapper;
class NetMessageFactory;
class OssGate;
class OsdStore;

struct ECResyncParamsEnv {
  OsdStore* store = nullptr;
  // Whether the requester is the node that the osd map gives for `master`.
  std::function<bool(const NetMessage::RespCtx& ctx, uint16_t master)> from_master_node;
  // The master osd of the EC group that lists `osd` (0 for none); a request
  // naming another master is refused. Unset: not checked.
  std::function<uint16_t(uint16_t osd)> group_master;
  std::function<void(uint16_t osd)> remove_record;
  // Marks the osd dirty and lets the osd store report the change.
  std::function<void(uint16_t osd)> mark_dirty;
};

struct ECResyncParamsRequest {
  uint16_t osd = 0;
  uint16_t master_osd = 0;
  bool is_cleanup = false;
  bool is_fullresync = false;
  int64_t resync_start_ts = 0;
};

// Enters the handler (9103) and its answer class (9104) in the factory.
void RegisterECResyncParamsHandler(NetMessageFactory& factory);
// The handler's work without the sender check and the answer: 0 or IoError.
int32_t ApplyECResyncParams(const ECResyncParamsEnv& env, const ECResyncParamsRequest& req);

// The live environment: the sender by `oss_gate` (may be null: every sender
// is refused), the group master by `ec`, the record and the dirty mark over
// `store`. Both objects outlive the environment.
std::shared_ptr<ECResyncParamsEnv> MakeLiveECResyncParamsEnv(OsdStore& store, ECMapper& ec,
                                                             const OssGate* oss_gate);
