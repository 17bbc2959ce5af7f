// The capacity report and the master-switch confirmation:
//   2099 SetOssInfo: every record is logged ("osd-info from=... n=N" then
//        one "osd-info osd=... path=... total=... free=... inodes=... ifree=...
//        state=..." line each); answered from
//          capacity_script=a,b,...   answers taken in order first (none: no
//                                    answer at all)
//          capacity_result=N         the answer after the script (0)
//   1035 RefreshCapacityPools (UDP): logged and acknowledged unless
//          ack_pools_refresh=0
//   1083 GetRealMirrorGroups: logged with its osds, ec bit and manual osds;
//        answered with the asked osds that are in
//          real_masters=a,b,...      (empty: none confirmed; "all": every
//                                    asked osd)
//        or not answered at all with real_masters=none.
//   1194 S3BucketState: answered 0. The coresync pass sends it every 2 s;
//        unanswered, each one held the pass for the whole RPC time-out and
//        no later task of the loop (the capacity report among them) ran.
#include <memory>
#include <optional>
#include <string>

#include "answers.h"
#include "cluster/sync/capacity_msgs.h"
#include "mgr_stand_in.h"
#include "net/message/ack_msg.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"

namespace {

// The ack id must outlive the answer, which is encoded right after the
// call on the same thread.
std::string& KeptAck(std::string value) {
  thread_local std::string kept;
  kept = std::move(value);
  return kept;
}

std::string Join(const std::list<uint16_t>& ids) {
  std::string out;
  for (uint16_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

std::unique_ptr<NetMessage> SetOssInfo(const StandInRequest& req, StandInContext& ctx) {
  ctx.Bump("osd_info");
  SetOsdInfoMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) {
    ctx.Log("osd-info undecodable len=%zu from=%s", req.len, req.from_text.c_str());
    return std::make_unique<SetOsdInfoRespMsg>(1);
  }
  std::optional<int32_t> result = ctx.NextResult("capacity_script", "capacity_result");
  ctx.Log("osd-info from=%s sender=%u n=%zu result=%s", req.from_text.c_str(), m.senderKind, m.infos().size(),
          result ? std::to_string(*result).c_str() : "none");
  for (const OsdInfo& i : m.infos())
    ctx.Log("osd-info osd=%u path=%s total=%lld free=%lld inodes=%lld ifree=%lld state=%d", i.osdID,
            i.path.c_str(), static_cast<long long>(i.totalSize), static_cast<long long>(i.freeSize),
            static_cast<long long>(i.inodesTotal), static_cast<long long>(i.inodesFree), i.state);
  if (!result) return nullptr;
  return std::make_unique<SetOsdInfoRespMsg>(*result);
}

std::unique_ptr<NetMessage> RefreshCapacityPools(const StandInRequest& req, StandInContext& ctx) {
  ctx.Bump("pools_refresh");
  RefreshCapacityPoolsMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) {
    ctx.Log("RefreshCapacityPools undecodable len=%zu from=%s", req.len, req.from_text.c_str());
    return nullptr;
  }
  std::string ack(m.AckId());
  const bool acked = !ack.empty() && ctx.scenario().Flag("ack_pools_refresh", true);
  ctx.Log("RefreshCapacityPools from=%s udp=%d ack_id=%s acked=%d", req.from_text.c_str(), req.over_udp ? 1 : 0,
          ack.c_str(), acked ? 1 : 0);
  if (!acked) return nullptr;
  return std::make_unique<AckMsg>(KeptAck(ack));
}

std::unique_ptr<NetMessage> GetRealMirrorGroups(const StandInRequest& req, StandInContext& ctx) {
  ctx.Bump("real_masters");
  GetRealMirrorGroupsMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) {
    ctx.Log("GetRealMirrorGroups undecodable len=%zu from=%s", req.len, req.from_text.c_str());
    return nullptr;
  }
  const std::string confirm = ctx.scenario().Str("real_masters");
  auto resp = std::make_unique<GetRealMirrorGroupsRespMsg>();
  if (confirm != "none") {
    std::vector<uint64_t> listed = ctx.scenario().UintList("real_masters");
    for (uint16_t osd : m.osdIds.get()) {
      bool yes = confirm == "all";
      for (uint64_t l : listed) yes = yes || l == osd;
      if (yes) resp->groupIds.own.push_back(osd);
    }
  }
  ctx.Log("GetRealMirrorGroups from=%s type=%u osds=%s ec=%d manual=%s len=%zu confirmed=%s",
          req.from_text.c_str(), m.senderNodeType, Join(m.osdIds.get()).c_str(), m.ec ? 1 : 0,
          Join(m.manualOsdIds.get()).c_str(), req.len,
          confirm == "none" ? "none" : Join(resp->groupIds.own).c_str());
  if (confirm == "none") return nullptr;
  return resp;
}

std::unique_ptr<NetMessage> S3BucketState(const StandInRequest&, StandInContext& ctx) {
  ctx.Bump("s3_bucket_state");
  return std::make_unique<S3BucketStateRespMsg>(0);
}

AnswerRegistrar reg([](AnswerTable& t) {
  t.Add(OpCodes::kS3BucketState, &S3BucketState);
  t.Add(SetOsdInfoMsg::kOpcode, &SetOssInfo);
  t.Add(RefreshCapacityPoolsMsg::kOpcode, &RefreshCapacityPools);
  t.Add(GetRealMirrorGroupsMsg::kOpcode, &GetRealMirrorGroups);
});

}  // namespace
