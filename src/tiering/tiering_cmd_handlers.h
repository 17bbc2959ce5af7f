// The tiering commands the daemon serves: the mgr's S3 refresh notice
// (RefreshS3InfoMsg 1147, over UDP) and the tiering clean check
// (TieringCheckCleanMsg 2137), and what they reach beyond their request: the
// osd store, the erasure-coded map, the osd state store, the tiered-chunk
// cache, the mgr sender check and the sync loop's S3 refresh. The App fills
// one with its data objects, lends it before any server starts and
// withdraws it before those objects go; while none is installed both
// commands are refused. Read-only once installed; any worker thread.
#pragma once

#include <functional>

#include "net/message/net_message.h"

class ECMapper;
class NetMessageFactory;
class OsdStateStore;
class OsdStore;

namespace tiering {

class LocalChunkCache;

struct TieringCmdEnv {
  OsdStore* osds = nullptr;
  ECMapper* ec_map = nullptr;
  OsdStateStore* osd_states = nullptr;
  LocalChunkCache* chunks = nullptr;
  // Whether the request comes from a mgr; the default admits none.
  std::function<bool(const NetMessage::RespCtx& ctx)> from_mgr = [](const NetMessage::RespCtx&) { return false; };
  // Asks the sync loop to download the S3 settings in its next round.
  std::function<void()> refresh_s3_info = [] {};

  // The one the App lent (ProcessRegistry::tiering_cmds).
  static TieringCmdEnv* Current();
};

// Start-up: makes the two commands' handlers (and the clean check's answer)
// the classes of their opcodes.
void RegisterTieringCmdHandlers(NetMessageFactory& factory);

}  // namespace tiering
