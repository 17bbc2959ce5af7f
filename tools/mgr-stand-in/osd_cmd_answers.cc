// The mgr's side of the osd hot-plug: a daemon announces a new osd (1131)
// and asks to forget a removed one (1133). Keys:
//   register_new_osd_script=a,b,...  answers of 1131 taken in order first
//                                    (numbers, or none for no answer)
//   register_new_osd_result=N        the answer after the script (0)
//   unregister_osd_script, unregister_osd_result  the same for 1133
// An accepted 1131 puts the osd into the osd map under the sender's node, so
// the daemon finds it there after its next map download; an accepted 1133
// takes it out. Each request is logged with what it carried and the answer.
#include <memory>
#include <optional>
#include <string>

#include "answers.h"
#include "net/message/catalogue/osd_cmd_msgs.h"
#include "net/message/plain_resp_msgs.h"

namespace {

std::string ResultText(const std::optional<int32_t>& r) { return r ? std::to_string(*r) : "none"; }

std::unique_ptr<NetMessage> RegisterNewOsd(const StandInRequest& req, StandInContext& ctx) {
  ctx.Bump("register_new_osd");
  RegisterNewOsdMsg m;
  m.header = req.header;
  (void)m.DecodePayload(req.payload, req.len);
  std::optional<int32_t> result = ctx.NextResult("register_new_osd_script", "register_new_osd_result");
  ctx.Log("RegisterNewOsd from=%s node_id=%u osd_id=%u zone_id=%u pool_id=%u result=%s", req.from_text.c_str(),
          m.node_id, m.osd_id, m.zone_id, m.pool_id, ResultText(result).c_str());
  if (!result) return nullptr;
  if (*result == 0 && m.osd_id != 0) StandInMapOsd(m.osd_id, m.node_id);
  return std::make_unique<RegisterNewOsdRespMsg>(*result);
}

std::unique_ptr<NetMessage> UnregisterOldOsd(const StandInRequest& req, StandInContext& ctx) {
  ctx.Bump("unregister_osd");
  UnregisterOldOsdMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) {
    ctx.Log("UnregisterOldOsd undecodable len=%zu from=%s", req.len, req.from_text.c_str());
    return std::make_unique<UnregisterOldOsdRespMsg>(1);
  }
  std::optional<int32_t> result = ctx.NextResult("unregister_osd_script", "unregister_osd_result");
  ctx.Log("UnregisterOldOsd from=%s osd_id=%u result=%s", req.from_text.c_str(), m.osd_id,
          ResultText(result).c_str());
  if (!result) return nullptr;
  if (*result == 0) StandInUnmapOsd(m.osd_id);
  return std::make_unique<UnregisterOldOsdRespMsg>(*result);
}

AnswerRegistrar reg([](AnswerTable& t) {
  t.Add(RegisterNewOsdMsg::kOpcode, &RegisterNewOsd);
  t.Add(UnregisterOldOsdMsg::kOpcode, &UnregisterOldOsd);
});

}  // namespace
