// The requests of the live mirror and EC resync environments whose answer
// is one result code, and the chunk data push both send. Any job or slave
// thread; each call blocks until the answer or its wait runs out.
#pragma once

#include <cstdint>
#include <memory>

class NetMessage;
class Node;
struct PeerCall;
struct ResyncPiece;
struct RpcTimeoutCfg;

namespace resync_calls {

// A job's request waits up to `ms` for its answer; ms < 0: the framework's
// own wait (120 s).
RpcTimeoutCfg AnswerWait(int ms = -1);

// Sends `req` and reads the result code of its one-integer answer.
PeerCall IntAnswer(const std::shared_ptr<Node>& node, NetMessage* req, uint32_t resp_op, int wait_ms = -1);

// One piece of a chunk file pushed to a peer (2083), answered by its code.
PeerCall SendPiece(const std::shared_ptr<Node>& node, const ResyncPiece& p, int wait_ms = -1);

}  // namespace resync_calls
