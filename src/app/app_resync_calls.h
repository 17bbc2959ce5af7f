// The requests the resync managers' jobs send to a peer and whose answer is
// one result code: shared by the mirror and the EC resync wiring of the App.
#pragma once

#include <cstdint>
#include <memory>

class NetMessage;
class Node;
struct PeerCall;
struct ResyncPiece;
struct RpcTimeoutCfg;

namespace app_resync {

// A job's request waits up to `ms` for its answer; ms < 0: the framework's
// own wait (120 s).
RpcTimeoutCfg AnswerWait(int ms = -1);

PeerCall IntAnswer(const std::shared_ptr<Node>& node, NetMessage* req, uint32_t resp_op, int wait_ms = -1);

// One piece of a chunk file pushed to a peer (2083), answered by its code.
PeerCall SendPiece(const std::shared_ptr<Node>& node, const ResyncPiece& p, int wait_ms = -1);

}  // namespace app_resync
