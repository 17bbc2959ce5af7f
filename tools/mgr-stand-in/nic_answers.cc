// The answers to the daemon's NIC state report (1224) and to the pair probe
// (1105). Keys:
//   nic_report_script=0,5,none,drop  the report's answers in order (none:
//                               no answer; drop: the connection closed
//                               unanswered); then nic_report_result (0)
// Each report is logged with its sender, its node and every record's
// address and state, so tests read what was reported and over which address.
#include <string>

#include "answers.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/server/peer_nic_list.h"
#include "nic/network_card.h"
#include "nic/nic_msgs.h"

namespace {

std::string Records(const std::list<NicAddress>& nics) {
  std::string out;
  for (const NicAddress& n : nics)
    out += (out.empty() ? "" : ",") + NetworkCard::AddrText(n.ip) + "/" + n.TypeToStr() + "/" +
           (NicStateOf(n) == 0 ? "UP" : "DOWN");
  return out.empty() ? "-" : out;
}

std::unique_ptr<NetMessage> NicReport(const StandInRequest& req, StandInContext& ctx) {
  ctx.Bump("nic_reports");
  PublishNicsStatesMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) {
    ctx.Log("nic report undecodable len=%zu from=%s", req.len, req.from_text.c_str());
    return std::make_unique<PublishNicsStatesRespMsg>(20);
  }
  std::optional<int32_t> result = ctx.NextResult("nic_report_script", "nic_report_result");
  ctx.Log("nic report from=%s node=%u type=%d nics=%s sync=%s result=%s", req.from_text.c_str(), m.node_id,
          m.node_type, Records(m.nics).c_str(), Records(m.sync_nics).c_str(),
          result ? std::to_string(*result).c_str() : "none");
  if (!result) return nullptr;
  return std::make_unique<PublishNicsStatesRespMsg>(*result);
}

std::unique_ptr<NetMessage> Ping(const StandInRequest& req, StandInContext& ctx) {
  ctx.Log("mirror ping from=%s", req.from_text.c_str());
  return std::make_unique<MirrorPongMsg>(0);
}

AnswerRegistrar reg([](AnswerTable& t) {
  t.Add(PublishNicsStatesMsg::kOpcode, &NicReport);
  t.Add(MirrorPingMsg::kOpcode, &Ping);
});

}  // namespace
