// The buckets of the tiered chunks in the S3 answer (1146), from the
// scenario, for tests that put a real S3 server (or a proxy in front of one)
// behind the daemon. Keys:
//   tier_buckets=ID@HOST:PORT[|HOST:PORT...]@NAME,...
//                           one bucket per row: its id, its endpoints and
//                           its name; HTTP, path-style, region us-east-1,
//                           type 2, the keys below
//   tier_access, tier_secret  the buckets' keys (never logged)
//   tier_single_size=N      reads up to N bytes are one GET (50 MiB, as the
//                           daemon's own setting; 0: every read is a
//                           transfer, which asks for the size first)
//   tier_placements=ID:BUCKET[:BACKUP],...
//                           tiering placement records naming their default
//                           (and second) bucket
// Without tier_buckets the earlier S3 answer is kept. Each answer is logged
// "sent tier buckets n=N placements=P".
#include <memory>
#include <string>

#include "answers.h"
#include "mgr_stand_in.h"
#include "net/message/catalogue/s3_config_msgs.h"
#include "scenario_rows.h"

namespace {

AnswerFn& Earlier() {
  static AnswerFn fn;
  return fn;
}

std::unique_ptr<NetMessage> TierBuckets(const StandInRequest& req, StandInContext& ctx) {
  const StandInScenario& s = ctx.scenario();
  if (!s.Has("tier_buckets")) return Earlier() ? Earlier()(req, ctx) : nullptr;
  auto a = std::make_unique<GetS3InfoRespMsg>();
  for (const std::string& row : standin::Split(s.Str("tier_buckets"), ',')) {
    std::vector<std::string> f = standin::Split(row, '@');
    uint64_t id = 0;
    if (f.size() != 3 || !standin::ParseNum(f[0], UINT32_MAX, &id) || id == 0) {
      ctx.Log("bad tier bucket row=%s", row.c_str());
      continue;
    }
    S3BucketCfg b;
    b.bucket_id = static_cast<uint32_t>(id);
    b.host = f[1];
    for (char& c : b.host)
      if (c == '|') c = ',';
    b.bucket_name = f[2];
    b.protocol = 1;
    b.uri = 1;
    b.region = "us-east-1";
    b.type = 2;
    b.access = s.Str("tier_access");
    b.secret = s.Str("tier_secret");
    b.is_valid = true;
    b.sfile_size = s.Has("tier_single_size") ? s.Uint("tier_single_size") : 50ull << 20;
    a->bucketIds.own.push_back(b.bucket_id);
    a->buckets.own.push_back(b);
  }
  for (const std::string& row : standin::Split(s.Str("tier_placements"), ',')) {
    if (row.empty()) continue;
    std::vector<std::string> f = standin::Split(row, ':');
    uint64_t id = 0, def = 0, backup = 0;
    if (f.size() < 2 || f.size() > 3 || !standin::ParseNum(f[0], UINT32_MAX, &id) ||
        !standin::ParseNum(f[1], UINT32_MAX, &def) ||
        (f.size() == 3 && !standin::ParseNum(f[2], UINT32_MAX, &backup))) {
      ctx.Log("bad tier placement row=%s", row.c_str());
      continue;
    }
    S3TieringCfg t;
    t.tcfg_u32_1 = static_cast<uint32_t>(id);
    t.tcfg_u32_2 = static_cast<uint32_t>(id);
    t.path = "/tier" + f[0];
    t.buckets.default_bucket_id = static_cast<uint32_t>(def);
    t.buckets.second_bucket_id = static_cast<uint32_t>(backup);
    a->tieringIds.own.push_back(static_cast<uint32_t>(id));
    a->tierings.own.push_back(t);
  }
  ctx.Bump("tier_bucket_answers");
  ctx.Log("sent tier buckets n=%zu placements=%zu", a->buckets.own.size(), a->tierings.own.size());
  return a;
}

AnswerRegistrar late_reg(
    [](AnswerTable& t) {
      if (const AnswerFn* fn = t.Find(GetS3InfoMsg::kOpcode)) Earlier() = *fn;
      t.Add(GetS3InfoMsg::kOpcode, &TierBuckets);
    },
    true);

}  // namespace
