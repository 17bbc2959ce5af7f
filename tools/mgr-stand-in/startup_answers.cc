// The answers to the daemon's start-up downloads after the registration and
// the maps, and to the requests of its sync threads: meta mirror groups,
// client list, S3 settings, osd states (alone and with the mirror groups),
// the state publication, blocked links and the quota lists. Scenario keys (all optional):
//   meta_mirror_groups=gid:master:slave,...   mds mirror groups (type 1)
//   mirror_groups=gid:master:slave,...        data mirror groups in 1054
//   osd_states=osd:reach:consistency,...      default "1:0:0,2:0:0"
//   osd_states_default=reach:consistency      every osd of the osd map that
//                                             osd_states leaves out, in this
//                                             state (unset: left out)
//   clients=id,...                            client node ids (type 3), in
//                                             ascending order
//   client_uuids=id:uuid,...                  the UUIDs of listed clients (client statistics)
//   client_page_size=n                        a paged request gets at most n
//   client_page_fault=empty                   paged answers empty, never last
//   s3_bucket_id, s3_access, s3_secret        one bucket (none without an id)
//   s3_buckets=id/host:port/name,...          more buckets, path style over
//                                             plain HTTP (moto, the fault
//                                             proxy), with the same keys
//   blocked_links=id,...                      write-blocked link ids
//   quota_user_size=id,... (also quota_user_inode, quota_group_size,
//   quota_group_inode)                        exceeded ids of every osd
//   quota_fail=type:limit                     that list answers 1 (error)
//   quota_off=1                               quotas off at the mgr: the user
//                                             size list answers NotSupported
//   over_quota_projects=id,...                projects over their space
//   publish_result=n, publish_script=a,b,...  the answers to a publication
//                                             (1057): the script in order
//                                             first ("none": no answer);
//                                             an accepted one (0) writes its
//                                             new states into osd_states
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "answers.h"
#include "cluster/maps/ec_group.h"
#include "cluster/sync/osd_state_publication.h"
#include "mgr_stand_in.h"
#include "net/message/catalogue/block_io_msgs.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/message/catalogue/s3_config_msgs.h"
#include "net/message/op_codes.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/simple_msgs.h"
#include "nodes/node.h"
#include "nodes/node_list_resp_msgs.h"
#include "scenario_rows.h"

namespace {

constexpr uint32_t kTypeMds = 1;
constexpr uint32_t kTypeClient = 3;

// The u32 node type at the start of a request's payload; `def` when the
// payload is too short for it.
uint32_t NodeTypeOf(const StandInRequest& req, uint32_t def) {
  SimpleIntMsg m(req.header.opcode);
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) return def;
  return static_cast<uint32_t>(m.value);
}

using standin::Rows;

void Groups(const StandInScenario& s, const std::string& key, std::list<uint16_t>* ids,
            std::list<uint16_t>* masters, std::list<uint16_t>* slaves) {
  for (const auto& r : Rows(s.Str(key), 3)) {
    ids->push_back(static_cast<uint16_t>(r[0]));
    masters->push_back(static_cast<uint16_t>(r[1]));
    slaves->push_back(static_cast<uint16_t>(r[2]));
  }
}

void States(const StandInScenario& s, std::list<uint16_t>* osds, std::list<uint8_t>* reach,
            std::list<uint8_t>* cons) {
  std::set<uint16_t> listed;
  for (const auto& r : Rows(s.Str("osd_states", "1:0:0,2:0:0"), 3)) {
    osds->push_back(static_cast<uint16_t>(r[0]));
    reach->push_back(static_cast<uint8_t>(r[1]));
    cons->push_back(static_cast<uint8_t>(r[2]));
    listed.insert(static_cast<uint16_t>(r[0]));
  }
  // Every mapped osd the table leaves out, in the default state.
  auto def = Rows(s.Str("osd_states_default"), 2);
  if (def.empty()) return;
  for (const auto& [osd, node] : StandInOsdOwners(s)) {
    if (listed.count(osd) != 0) continue;
    osds->push_back(osd);
    reach->push_back(static_cast<uint8_t>(def[0][0]));
    cons->push_back(static_cast<uint8_t>(def[0][1]));
  }
}

template <class L>
L Ids(const StandInScenario& s, const std::string& key) {
  L out;
  for (uint64_t v : s.UintList(key)) out.push_back(static_cast<typename L::value_type>(v));
  return out;
}

// Answers `mine` for requests of node type `type`, anything else as the
// answer registered before this file did (another answer file's).
void AddForType(AnswerTable& t, uint16_t op, uint32_t type, uint32_t def_type, AnswerFn mine) {
  const AnswerFn* prev = t.Find(op);
  AnswerFn before = prev ? *prev : AnswerFn();
  t.Add(op, [=](const StandInRequest& req, StandInContext& ctx) -> std::unique_ptr<NetMessage> {
    if (NodeTypeOf(req, def_type) == type) return mine(req, ctx);
    return before ? before(req, ctx) : nullptr;
  });
}

std::unique_ptr<NetMessage> MetaGroups(const StandInRequest&, StandInContext& ctx) {
  auto a = std::make_unique<GetMirrorGroupsRespMsg>();
  Groups(ctx.scenario(), "meta_mirror_groups", &a->groupIds.own, &a->masters.own, &a->slaves.own);
  ctx.Log("sent meta mirror groups n=%zu", a->groupIds.own.size());
  return a;
}

// The UUID that "id:uuid,..." gives client `id` ("" when none).
std::string ClientUuid(const std::string& list, uint64_t id) {
  const std::string want = std::to_string(id) + ":";
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (list.compare(at, want.size(), want) == 0) return list.substr(at + want.size(), end - at - want.size());
    at = end + 1;
  }
  return {};
}

std::unique_ptr<NetMessage> Clients(const StandInRequest& req, StandInContext& ctx) {
  auto a = std::make_unique<GetNodesRespMsg>();
  // The paged form of the request: u32 node type, u32 offset, u32 count.
  struct {
    uint32_t offset = 0;
    uint32_t max_count = 0;
  } m;
  if (req.len >= 12) {
    std::memcpy(&m.offset, req.payload + 4, 4);
    std::memcpy(&m.max_count, req.payload + 8, 4);
  }
  const bool paged = (req.header.featureFlags & 0x10) != 0;
  // A paged request: the clients after `offset`, at most client_page_size
  // of them (and at most the request's count); the answer keeps the
  // request's feature bits so the page's form and last-page mark match.
  const uint64_t page = ctx.scenario().Uint("client_page_size", 0);
  const bool fault = ctx.scenario().Str("client_page_fault") == "empty";
  size_t left = paged && page != 0 ? page : SIZE_MAX;
  if (paged && m.max_count != 0) left = std::min<size_t>(left, m.max_count);
  bool more = false;
  for (uint64_t id : ctx.scenario().UintList("clients")) {
    if (paged && id <= m.offset && m.offset != 0) continue;
    if (left == 0) {
      more = true;
      break;
    }
    --left;
    auto n = std::make_shared<Node>("client" + std::to_string(id), static_cast<uint32_t>(id), 0, 0,
                                    std::list<NicAddress>{}, nullptr);
    n->type = NODETYPE_Client;
    n->client_uuid = ClientUuid(ctx.scenario().Str("client_uuids"), id);
    a->nodes.push_back(n);
  }
  if (fault) {
    // client_page_fault=empty: empty pages that never say they are the last.
    a->nodes.clear();
    more = true;
  }
  if (paged) {
    a->header.featureFlags = req.header.featureFlags;
    a->trailing_flag = !more;
  }
  ctx.Log("sent client list n=%zu offset=%u features=0x%x last=%d", a->nodes.size(), paged ? m.offset : 0u,
          static_cast<unsigned>(req.header.featureFlags), paged ? (more ? 0 : 1) : 1);
  return a;
}

std::unique_ptr<NetMessage> S3Info(const StandInRequest&, StandInContext& ctx) {
  const StandInScenario& s = ctx.scenario();
  auto a = std::make_unique<GetS3InfoRespMsg>();
  if (s.Has("s3_bucket_id")) {
    S3BucketCfg b;
    b.bucket_id = static_cast<uint32_t>(s.Uint("s3_bucket_id"));
    b.host = "127.0.0.1:9000";
    b.bucket_name = "bucket" + std::to_string(b.bucket_id);
    b.protocol = 0;
    b.access = s.Str("s3_access");
    b.secret = s.Str("s3_secret");
    b.is_valid = true;
    a->bucketIds.own.push_back(b.bucket_id);
    a->buckets.own.push_back(b);
  }
  // Bucket links: buckets on a local S3 store (moto or the fault proxy).
  for (const std::string& row : standin::Split(s.Str("s3_buckets"), ',')) {
    std::vector<std::string> f = standin::Split(row, '/');
    uint64_t id = 0;
    if (f.size() != 3 || !standin::ParseNum(f[0], UINT32_MAX, &id) || id == 0) continue;
    S3BucketCfg b;
    b.bucket_id = static_cast<uint32_t>(id);
    b.host = f[1];
    b.bucket_name = f[2];
    b.protocol = 1;
    b.uri = 1;
    b.type = 2;
    b.access = s.Str("s3_access");
    b.secret = s.Str("s3_secret");
    a->bucketIds.own.push_back(b.bucket_id);
    a->buckets.own.push_back(b);
  }
  // The credentials never reach this log either.
  ctx.Log("sent s3 info buckets=%zu", a->buckets.own.size());
  return a;
}

std::unique_ptr<NetMessage> OsdStates(const StandInRequest&, StandInContext& ctx) {
  auto a = std::make_unique<GetOsdStatesRespMsg>();
  States(ctx.scenario(), &a->osdIds.own, &a->reachStates.own, &a->consistencyStates.own);
  return a;
}

std::unique_ptr<NetMessage> StatesAndGroups(const StandInRequest&, StandInContext& ctx) {
  auto a = std::make_unique<GetStatesAndMirrorGroupsRespMsg>();
  Groups(ctx.scenario(), "mirror_groups", &a->groupIds.own, &a->masters.own, &a->slaves.own);
  States(ctx.scenario(), &a->osdIds.own, &a->reachStates.own, &a->consistencyStates.own);
  ctx.Bump("exchanges");
  return a;
}

// What a publication carried, its answer, and an accepted one's new states
// in the state table.
std::unique_ptr<NetMessage> Publication(const StandInRequest& req, StandInContext& ctx) {
  ctx.Bump("publications");
  ChangeOsdConsistencyStatesMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len) || !m.ShapeOk()) {
    ctx.Log("publication undecodable len=%zu from=%s", req.len, req.from_text.c_str());
    return std::make_unique<ChangeOsdConsistencyStatesRespMsg>(1);
  }
  std::string text;
  std::vector<std::pair<uint16_t, uint8_t>> states;
  auto o = m.oldStates.get().begin();
  auto n = m.newStates.get().begin();
  for (uint16_t osd : m.osdIds.get()) {
    text +=
        (text.empty() ? "" : ",") + std::to_string(osd) + ":" + std::to_string(*o) + "->" + std::to_string(*n);
    states.emplace_back(osd, *n);
    ++o;
    ++n;
  }
  std::optional<int32_t> result = ctx.NextResult("publish_script", "publish_result");
  ctx.Log("publication from=%s type=%u osds=%s features=0x%x result=%s", req.from_text.c_str(), m.senderNodeType,
          text.c_str(), req.header.featureFlags, result ? std::to_string(*result).c_str() : "none");
  if (!result) return nullptr;
  if (*result == 0) ctx.SetConsistency(states, "publication");
  return std::make_unique<ChangeOsdConsistencyStatesRespMsg>(*result);
}

std::unique_ptr<NetMessage> BlockIO(const StandInRequest& req, StandInContext& ctx) {
  BlockIOOpMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) return std::make_unique<BlockIOOpRespMsg>(20);
  auto a = std::make_unique<BlockIOOpRespMsg>(m.op == BlockIOOpMsg::kOpList ? 0 : 20);
  if (m.op == BlockIOOpMsg::kOpList) a->kind0.own = Ids<std::list<uint32_t>>(ctx.scenario(), "blocked_links");
  return a;
}

std::unique_ptr<NetMessage> ExceededQuota(const StandInRequest& req, StandInContext& ctx) {
  RequestExceededQuotaMsg m;
  m.header = req.header;
  if (!m.DecodePayload(req.payload, req.len)) return nullptr;
  auto a = std::make_unique<RequestExceededQuotaRespMsg>();
  a->quota_data_type = m.quota_data_type;
  a->limit_type = m.limit_type;
  const std::string key = std::string("quota_") + (m.quota_data_type == QuotaDataType_GROUP ? "group" : "user") +
                          (m.limit_type == QuotaLimitType_INODE ? "_inode" : "_size");
  a->ids.own = Ids<std::list<uint32_t>>(ctx.scenario(), key);
  const std::string fail = std::to_string(m.quota_data_type) + ":" + std::to_string(m.limit_type);
  a->result = ctx.scenario().Str("quota_fail") == fail ? 1 : 0;
  // Quotas off at the mgr: the daemon switches enforcement off.
  if (ctx.scenario().Flag("quota_off") && m.quota_data_type == QuotaDataType_USER &&
      m.limit_type == QuotaLimitType_SIZE)
    a->result = ZarnErr_NotSupported;
  ctx.Log("sent exceeded quota osd=%u type=%d limit=%d n=%zu result=%u", m.osd_id, m.quota_data_type,
          m.limit_type, a->ids.own.size(), a->result);
  return a;
}

std::unique_ptr<NetMessage> ProjectQuota(const StandInRequest&, StandInContext& ctx) {
  auto a = std::make_unique<ListProjectQuotaInfoRespMsg>();
  a->query_type = 5;
  a->project_ids.own = Ids<std::list<uint64_t>>(ctx.scenario(), "over_quota_projects");
  return a;
}

AnswerRegistrar reg([](AnswerTable& t) {
  AddForType(t, OpCodes::kGetMirrorGroups, kTypeMds, 2, &MetaGroups);
  AddForType(t, OpCodes::kGetNodes, kTypeClient, 0, &Clients);
  t.Add(GetS3InfoMsg::kOpcode, &S3Info);
  t.Add(OpCodes::kGetOsdStates, &OsdStates);
  t.Add(OpCodes::kGetStatesAndMirrorGroups, &StatesAndGroups);
  t.Add(OpCodes::kChangeOsdConsistencyStates, &Publication);
  t.Add(BlockIOOpMsg::kOpcode, &BlockIO);
  t.Add(RequestExceededQuotaMsg::kOpcode, &ExceededQuota);
  t.Add(ListProjectQuotaInfoMsg::kOpcode, &ProjectQuota);
});

}  // namespace
