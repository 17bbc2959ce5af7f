// The answer to a daemon's consistency-state set request (1055: a
// needs-resync announcement, a finished resync, a forced state). Each one is
// logged with what it carried: the osds with their states, the header
// features, both flag bytes and the master osd when announced. Keys:
//   needs_resync_script=a,b,...  answers taken in order first: numbers, or
//                                none for no answer at all
//   needs_resync_result=N        the answer after the script (0)
// An accepted request (answer 0) writes its states into the state table, so
// every daemon sees them at its next exchange. A request that does not
// decode, or whose lists differ in length, is answered 1 and changes nothing.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "answers.h"
#include "mgr_stand_in.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/plain_resp_msgs.h"

namespace {

std::unique_ptr<NetMessage> SetStates(const StandInRequest& req, StandInContext& ctx) {
  ctx.Bump("needs_resync");
  SetOsdConsistencyStatesMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len) || !m.ShapeOk()) {
    ctx.Log("needs-resync undecodable len=%zu from=%s", req.len, req.from_text.c_str());
    return std::make_unique<SetOsdConsistencyStatesRespMsg>(1);
  }
  std::string text;
  std::vector<std::pair<uint16_t, uint8_t>> states;
  auto s = m.consistencyStates.get().begin();
  for (uint16_t osd : m.osdIds.get()) {
    text += (text.empty() ? "" : ",") + std::to_string(osd) + ":" + std::to_string(*s);
    states.emplace_back(osd, *s);
    ++s;
  }
  std::optional<int32_t> result = ctx.NextResult("needs_resync_script", "needs_resync_result");
  ctx.Log("needs-resync from=%s type=%u osds=%s features=0x%x publish=%u force=%u master=%u result=%s",
          req.from_text.c_str(), m.senderNodeType, text.c_str(), req.header.featureFlags, m.isPublish ? 1u : 0u,
          m.isForce ? 1u : 0u, m.HasMaster() ? m.masterOsdId : 0u, result ? std::to_string(*result).c_str() : "none");
  if (!result) return nullptr;
  if (*result == 0) ctx.SetConsistency(states, "needs-resync");
  return std::make_unique<SetOsdConsistencyStatesRespMsg>(*result);
}

AnswerRegistrar reg([](AnswerTable& t) { t.Add(SetOsdConsistencyStatesMsg::kOpcode, &SetStates); });

}  // namespace
