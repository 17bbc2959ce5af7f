// The answers to the mgr link's rarer requests: the down-osd request of a
// stopping node, and the downloads that no start-up step or sync loop asks
// for: the group snapshot, the recycle settings and the mgr address list.
// Scenario keys (all optional):
//   down_osd_result=n, down_osd_script=a,b,...  the answers to the down-osd
//                                          request (1135): the script in
//                                          order first ("none": no answer,
//                                          "drop": the connection closed)
//   groups_snapshot=gid:master:slave,...   the snapshot's three lists (1111)
//   recycles=key:path:expire_time,...      the recycle map (1198, op 1); a
//                                          path holds no ':' or ','
//   all_mgr_ips=ADDR,...                   the address list of every mgr
//                                          node in the 1174 datagram that
//                                          answers 1173 (default: none sent)
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answers.h"
#include "cluster/sync/node_msgs.h"
#include "common/zarn_err.h"
#include "mgr_stand_in.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/catalogue/recycle_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "nodes/node_list_msgs.h"
#include "scenario_rows.h"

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

std::unique_ptr<NetMessage> GroupsSnapshot(const StandInRequest& req, StandInContext& ctx) {
  GetGroupsSnapshotMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) {
    ctx.Log("groups snapshot undecodable len=%zu from=%s", req.len, req.from_text.c_str());
    return nullptr;
  }
  auto a = std::make_unique<GetGroupsSnapshotRespMsg>();
  for (const auto& r : standin::Rows(ctx.scenario().Str("groups_snapshot"), 3)) {
    a->groupIds.own.push_back(static_cast<uint16_t>(r[0]));
    a->masters.own.push_back(static_cast<uint16_t>(r[1]));
    a->slaves.own.push_back(static_cast<uint16_t>(r[2]));
  }
  ctx.Log("sent groups snapshot type=%d n=%zu", m.value, a->groupIds.own.size());
  return a;
}

std::unique_ptr<NetMessage> Recycles(const StandInRequest& req, StandInContext& ctx) {
  recycle::RecycleMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) {
    ctx.Log("recycle request undecodable len=%zu from=%s", req.len, req.from_text.c_str());
    return nullptr;
  }
  auto a = std::make_unique<recycle::RecycleRespMsg>();
  a->op = m.op;
  for (const std::string& item : standin::Split(ctx.scenario().Str("recycles"), ',')) {
    std::vector<std::string> f = standin::Split(item, ':');
    uint64_t key = 0;
    if (f.size() != 3 || !standin::ParseNum(f[0], UINT32_MAX, &key)) continue;
    recycle::Recycle r;
    r.aux = static_cast<uint32_t>(key);
    r.path = f[1];
    r.expire_time = std::stoll(f[2]);
    a->recycles[static_cast<uint32_t>(key)] = r;
  }
  ctx.Log("sent recycles op=%u key=%u active=%d expire_time=%lld n=%zu", m.op, m.aux, m.active ? 1 : 0,
          static_cast<long long>(m.expire_time), a->recycles.size());
  return a;
}

// A mgr answers the address list by datagram, to the asking socket.
std::unique_ptr<NetMessage> AllMgrIps(const StandInRequest& req, StandInContext& ctx) {
  ctx.Log("mgr address list request features=0x%x from=%s", req.header.featureFlags, req.from_text.c_str());
  if (!req.over_udp || !ctx.scenario().Has("all_mgr_ips")) return nullptr;
  GetAllMgrIpRespMsg a;
  a.allIp = ctx.scenario().Str("all_mgr_ips");
  if (!ctx.SendDatagram(req.from, req.from_len, a))
    ctx.Log("mgr address list not sent to=%s", req.from_text.c_str());
  return nullptr;
}

AnswerRegistrar reg([](AnswerTable& t) {
  t.Add(DownOsdMsg::kOpcode, &DownOsd);
  t.Add(GetGroupsSnapshotMsg::kOpcode, &GroupsSnapshot);
  t.Add(recycle::RecycleMsg::kOpcode, &Recycles);
  t.Add(GetAllMgrIpMsg::kOpcode, &AllMgrIps);
});

}  // namespace
