// What the mirror and the EC resync wiring of the App share: the requests
// their jobs send to a peer and whose answer is one result code, and the
// environment members both fill alike from the same daemon parts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ChunkLockStore;
class Config;
class NetMessage;
class Node;
class NodeStoreServers;
class OsdLockStore;
class OsdMapper;
class OsdStateStore;
class OsdStore;
struct ECResyncEnv;
struct MirrorResyncEnv;
struct MirrorResyncSettings;
struct PeerCall;
struct ResyncPiece;
struct RpcTimeoutCfg;
namespace tiering {
class LocalChunk;
}

namespace app_resync {

// A job's request waits up to `ms` for its answer; ms < 0: the framework's
// own wait (120 s).
RpcTimeoutCfg AnswerWait(int ms = -1);

PeerCall IntAnswer(const std::shared_ptr<Node>& node, NetMessage* req, uint32_t resp_op, int wait_ms = -1);

// One piece of a chunk file pushed to a peer (2083), answered by its code.
PeerCall SendPiece(const std::shared_ptr<Node>& node, const ResyncPiece& p, int wait_ms = -1);

// The daemon parts behind both environments; none may be null but
// `states` and `oss`.
struct EnvParts {
  OsdStore* store = nullptr;
  OsdMapper* osds = nullptr;
  OsdStateStore* states = nullptr;
  NodeStoreServers* oss = nullptr;
  ChunkLockStore* chunk_locks = nullptr;
  OsdLockStore* osd_locks = nullptr;
  std::function<void(uint16_t osd)> resync_notify;
  // The tiered chunks' cache objects.
  std::function<std::shared_ptr<tiering::LocalChunk>(uint16_t osd, const std::string& chunk)> local_chunk;
};

// The settings both jobs read from the configuration.
void ReadSettings(const Config& config, MirrorResyncSettings* s);
// The peer's node, the cluster state, the osd path and epoch, the locks,
// the project id, the tiered chunks and the resync notice.
void FillShared(const EnvParts& p, MirrorResyncEnv* env);
void FillShared(const EnvParts& p, ECResyncEnv* env);

}  // namespace app_resync
