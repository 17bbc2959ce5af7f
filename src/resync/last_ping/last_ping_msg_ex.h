// Handlers of the last-ping exchanges that group peers send this node: the
// questions (1143 mirror, 9105 erasure-coded) read the time that a local
// osd keeps for its partner; the overrides (2095, 2199) replace it, so that
// the partner's next resync is a full one, and abort the job that would
// otherwise go on from the old time. The questions are read-only and open to
// mgr and oss nodes; an override changes what gets resynced, so only the node
// that serves the osd's mirror partner or a member of its erasure-coded
// group may send it. Each runs on a worker; an exception of one request is
// answered there and never leaves the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "net/message/net_message.h"

class NetMessageFactory;
class OsdStore;

struct LastPingEnv {
  OsdStore* store = nullptr;
  // Senders: any mgr or oss node (the questions); the node of the osd's
  // mirror partner, or of a member of its erasure-coded group (overrides).
  std::function<bool(const NetMessage::RespCtx& ctx)> from_mgr_or_oss;
  std::function<bool(const NetMessage::RespCtx& ctx, uint16_t osd)> from_mirror_partner;
  std::function<bool(const NetMessage::RespCtx& ctx, uint16_t osd)> from_ec_member;
  // Whether the request came from the node that serves `osd` (the EC
  // override of the peer itself: it has written its own parameters and,
  // still starting, serves no request).
  std::function<bool(const NetMessage::RespCtx& ctx, uint16_t osd)> from_node_of;
  // Aborts the osd's running mirror resync job; false when it has none.
  std::function<bool(uint16_t osd)> abort_mirror_job;
  // The erasure-coded job of (local, peer): false when there is none, else
  // whether it runs and the time it resyncs from.
  std::function<bool(uint16_t local, uint16_t peer, bool* running, int64_t* since)> ec_job;
  std::function<void(uint16_t local, uint16_t peer)> abort_ec_job;
  // The node that the osd map gives for `peer`, when the oss node store
  // holds it (0 otherwise), and whether it announces `feature`.
  std::function<uint32_t(uint16_t peer, unsigned feature, bool* has_feature)> peer_node;
};

// Node feature of a peer that keeps erasure-coded resyncing parameters.
inline constexpr unsigned kNodeFeatureECResyncParams = 12;

// Enters the four handlers (1143, 9105, 2095, 2199) and their answers.
void RegisterLastPingHandlers(NetMessageFactory& factory);

// The handlers' work without the sender check and the answer.
int64_t AnswerMirrorLastPing(const LastPingEnv& env, uint16_t osd, const std::string& from);
void AnswerECLastPing(const LastPingEnv& env, uint16_t local, uint16_t peer, const std::string& from,
                      int32_t* result, int64_t* time);
int32_t ApplyMirrorOverride(const LastPingEnv& env, uint16_t osd, int64_t timestamp, bool restart_resync);
// `from_peer`: the request came from the peer's own node, which keeps its
// parameters itself; none are sent back to it.
int32_t ApplyECOverride(const LastPingEnv& env, uint16_t local, uint16_t peer, int64_t timestamp, bool abort,
                        const std::string& from, bool from_peer = false);
