// The peer information a connection opens with (4011): never answered, as by
// the mgr; each is logged with its sender and the node type and id it
// announces, so tests read which node a connection said it came from.
#include "answers.h"
#include "net/server/channel_setup_msgs.h"

namespace {

std::unique_ptr<NetMessage> PeerInfo(const StandInRequest& req, StandInContext& ctx) {
  PeerInfoMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) {
    ctx.Log("peer info undecodable len=%zu from=%s", req.len, req.from_text.c_str());
    return nullptr;
  }
  ctx.Log("peer info from=%s node_type=%u node_id=%u", req.from_text.c_str(), m.node_type, m.node_id);
  return nullptr;
}

AnswerRegistrar reg([](AnswerTable& t) { t.Add(PeerInfoMsg::kOpcode, &PeerInfo); });

}  // namespace
