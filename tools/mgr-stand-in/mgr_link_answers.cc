// The answers to the mgr link's rarer requests: the down-osd request of a
// stopping node. Scenario keys (all optional):
//   down_osd_result=n, down_osd_script=a,b,...  the answers to the down-osd
//                                          request (1135): the script in
//                                          order first ("none": no answer,
//                                          "drop": the connection closed)
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "answers.h"
#include "common/zarn_err.h"
#include "mgr_stand_in.h"
#include "net/message/plain_resp_msgs.h"
#include "nodes/node_list_msgs.h"

namespace {

// A node that stops tells the mgr its osds go down (node form of 1135).
std::unique_ptr<NetMessage> DownOsd(const StandInRequest& req, StandInContext& ctx) {
  ctx.Bump("down_osd");
  DownOsdMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) {
    ctx.Log("down osd request undecodable len=%zu from=%s", req.len, req.from_text.c_str());
    return std::make_unique<DownOsdRespMsg>(ZarnErr_InvalidArgument);
  }
  std::optional<int32_t> result = ctx.NextResult("down_osd_script", "down_osd_result");
  ctx.Log("down osd request node_type=%u node_id=%u from=%s result=%s", m.node_type, m.node_id,
          req.from_text.c_str(), result ? std::to_string(*result).c_str() : "none");
  if (!result) return nullptr;
  return std::make_unique<DownOsdRespMsg>(*result);
}

AnswerRegistrar reg([](AnswerTable& t) {
  t.Add(DownOsdMsg::kOpcode, &DownOsd);
});

}  // namespace
