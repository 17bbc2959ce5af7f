// The write routes of RouteIO (PutObject, PutDefaultObject, DelObject,
// DelDefaultObject) over a real S3 server: moto with a default and a second
// bucket, both reached through the fault proxy so that a row can make one
// bucket fail or answer NoSuchKey. Each row routes one request and checks
// the route's answer, which buckets asked, which hold the key afterwards
// (read straight from moto) and the route's log lines.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "s3/aws_io.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/s3_alloc.h"
#include "s3/s3_store.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"
#include "support/process/moto_server.h"
#include "support/real_parts.h"
#include "support/test_dir.h"
#include "tiering/route_io.h"

using namespace tiering;

namespace {

constexpr uint32_t kDefault = 7;
constexpr uint32_t kSecond = 8;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The proxy's count of "METHOD path" in its JSON counts file.
int CountOf(const std::string& counts, const std::string& what) {
  const std::string needle = "\"" + what + "\": ";
  size_t p = counts.find(needle);
  return p == std::string::npos ? 0 : std::atoi(counts.c_str() + p + needle.size());
}

S3BucketCfg Cfg(uint32_t id, const std::string& host, const std::string& bucket, const MotoServer& moto) {
  S3BucketCfg c;
  c.ver = 1;
  c.bucket_id = id;
  c.host = host;
  c.bucket_name = bucket;
  c.protocol = 1;
  c.uri = 1;
  c.access = moto.access();
  c.secret = moto.secret();
  c.region = "us-east-1";
  c.type = 2;
  return c;
}

enum class Op { Put, PutDefault, Del, DelDefault };

TEST(RouteIOWrites, PutAndDeleteRoutesOverBothBuckets) {
  ZARN_SKIP_WITHOUT(RealPart::kS3Store, MotoServer::Unavailable(S3Need::kStore));
  TestDir dir;
  MotoServer moto(dir.path(), {"dflt", "second"});
  ASSERT_TRUE(moto.ready()) << moto.error();
  const uint16_t proxy_port = FreePort();
  const std::string rules = dir.path() + "/rules.json";
  const std::string counts = dir.path() + "/counts.json";
  std::ofstream(rules) << "[]";
  Child proxy("/usr/bin/env",
              {"python3", ZARN_FAULT_PROXY, "--port", std::to_string(proxy_port), "--upstream", moto.endpoint(),
               "--rules", rules, "--counts", counts},
              {}, dir.path() + "/proxy.out");
  const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy_port);
  s3::S3IO::InitParser();
  s3::AwsIO::SetRetryDelayMs(10);
  s3::AwsS3ClientPool pool(s3::AwsS3ClientPoolSettings{true, 2, 64 * 1024, 16 * 1024, 2, 4, 3000});
  LogCapture log(LogCtx);

  // What moto itself holds, past the proxy.
  auto direct = [&](const std::string& bucket) {
    auto io = s3::CreateS3IO(2, &pool);
    S3BucketCfg c = Cfg(bucket == "dflt" ? 90 : 91, moto.endpoint(), bucket, moto);
    io->InitForOsd(0, 3, c, [](uint16_t, uint16_t, bool) { return false; });
    return io;
  };
  auto moto_dflt = direct("dflt");
  auto moto_second = direct("second");
  const std::string body(3000, 'w');
  const std::string file = dir.path() + "/upload";
  std::ofstream(file, std::ios::binary) << body;
  auto holds = [&](s3::S3IO& io, const std::string& key) -> std::optional<std::string> {
    s3::Context ctx;
    ctx.s3key = key;
    ctx.len = body.size() + 1;
    char* buf = nullptr;
    s3::S3Status st = io.GetObjectToBuffer(ctx, &buf);
    std::optional<std::string> got;
    if (st.value == s3::S3Status::Ok) got = std::string(buf, ctx.bytes_read);
    s3::S3Alloc::Free(buf);
    return got;
  };
  auto seed = [&](s3::S3IO& io, const std::string& key) {
    s3::Context ctx;
    ctx.s3key = key;
    ctx.local_file = file;
    ctx.s3_size = static_cast<int64_t>(body.size());
    return io.PutObject(ctx).value == s3::S3Status::Ok;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        auto io = s3::CreateS3IO(2, &pool);
        return io->TestBucket(Cfg(99, proxy_host, "dflt", moto), true).ok;
      },
      std::chrono::seconds(30)));

  s3::S3Store store;
  RouteEnv env;
  env.store = &store;
  env.pool = &pool;

  struct Row {
    const char* name;
    Op op;
    bool second;  // the chunk has a second bucket
    uint8_t default_state;  // in the store when the request routes
    const char* rules;
    bool seeded;  // the key is in both buckets before the request
    uint8_t want_default, want_second;
    bool default_asked, second_asked;
    bool in_default, in_second;  // after the request
    const char* line;  // a line the route logs ("" none)
  } rows[] = {
      {"put, one bucket", Op::Put, false, S3BucketState_Up, "[]", false, 0, 1, true, false, true, false,
       "Finished PUT f="},
      {"put, one bucket that is down: nothing sent", Op::Put, false, S3BucketState_Down, "[]", false, 1, 1, false,
       false, false, false, "Ignore PUT to default bucket binfo=("},
      {"put reaches both buckets", Op::Put, true, S3BucketState_Up, "[]", false, 0, 0, true, true, true, true,
       ""},
      {"put with the default manually down: the second only", Op::Put, true, S3BucketState_ManuallyDown, "[]",
       false, 1, 0, false, true, false, true, "Ignore PUT to default bucket"},
      {"put whose second bucket fails: the default is not asked", Op::Put, true, S3BucketState_Up,
       R"([{"method":"PUT","key":"/second/","action":"500"}])", false, 1, s3::S3Status::S3Failed, false, true,
       false, false, ""},
      {"put whose default fails after the second took it", Op::Put, true, S3BucketState_Up,
       R"([{"method":"PUT","key":"/dflt/","action":"500"}])", false, s3::S3Status::S3Failed, 0, true, true, false,
       true, ""},
      {"default put leaves the second bucket alone", Op::PutDefault, true, S3BucketState_Up, "[]", false, 0, 0,
       true, false, true, false, "Finished PUT Default f="},
      {"default put with the default down", Op::PutDefault, true, S3BucketState_Down, "[]", false, 1, 0, false,
       false, false, false, "Ignore PUT to default bucket"},
      {"delete, one bucket", Op::Del, false, S3BucketState_Up, "[]", true, 0, 1, true, false, false, true,
       "Finished DELETE f="},
      {"delete in both buckets", Op::Del, true, S3BucketState_Up, "[]", true, 0, 0, true, true, false, false, ""},
      {"delete: the default's NoSuchKey counts as done", Op::Del, true, S3BucketState_Up,
       R"([{"method":"DELETE","key":"/dflt/","action":"nosuchkey"}])", true, 0, 0, true, true, true, false,
       " local s3 has no obj, f="},
      {"delete: the second's NoSuchKey counts as done", Op::Del, true, S3BucketState_Up,
       R"([{"method":"DELETE","key":"/second/","action":"nosuchkey"}])", true, 0, 0, true, true, false, true,
       " public s3 has no obj, f="},
      {"delete with the default down: the second still deletes", Op::Del, true, S3BucketState_Down, "[]", true, 1,
       0, false, true, true, false, "Ignore DELETE in default bucket binfo="},
      {"delete whose default fails: the second still deletes", Op::Del, true, S3BucketState_Up,
       R"([{"method":"DELETE","key":"/dflt/","action":"500"}])", true, s3::S3Status::S3ServerError, 0, true, true,
       true, false, ""},
      {"default delete keeps NoSuchKey as its answer", Op::DelDefault, true, S3BucketState_Up,
       R"([{"method":"DELETE","key":"/dflt/","action":"nosuchkey"}])", true, s3::S3Status::S3NotFound, 0, true,
       false, true, true, "Finished DELETE Default f="},
      {"default delete leaves the second bucket alone", Op::DelDefault, true, S3BucketState_Up, "[]", true, 0, 0,
       true, false, false, true, ""},
      {"default delete with the default manually down", Op::DelDefault, true, S3BucketState_ManuallyDown, "[]",
       true, 1, 0, false, false, true, true, "Ignore DELETE in default bucket"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string key = "ec/route/" + std::to_string(++n);
    std::ofstream(rules) << "[]";
    if (r.seeded) {
      ASSERT_TRUE(seed(*moto_dflt, key));
      ASSERT_TRUE(seed(*moto_second, key));
    }
    // Every row binds a fresh route to buckets in the row's state: a host
    // a failing row marked down does not carry over.
    S3BucketCfg d = Cfg(kDefault + 10 * n, proxy_host, "dflt", moto);
    d.state = r.default_state;
    store.AddS3BucketCfg(d.bucket_id, d);
    S3BucketCfg s = Cfg(kSecond + 10 * n, proxy_host, "second", moto);
    store.AddS3BucketCfg(s.bucket_id, s);
    S3BucketInfo binfo;
    binfo.default_bucket_id = d.bucket_id;
    binfo.second_bucket_id = r.second ? s.bucket_id : 0;
    binfo.state = r.default_state;
    RouteIO route;
    route.SetEnv(&env);
    ASSERT_TRUE(route.Init(0, 3, binfo));
    EXPECT_EQ(route.second_io() != nullptr, r.second);
    std::ofstream(rules) << r.rules;

    const size_t log_from = log.Text().size();
    const std::string counts_before = ReadAll(counts);
    s3::Context ctx;
    ctx.s3key = key;
    ctx.local_file = file;
    ctx.s3_size = static_cast<int64_t>(body.size());
    RouteIO::Result res;
    switch (r.op) {
      case Op::Put: res = route.PutObject(ctx); break;
      case Op::PutDefault: res = route.PutDefaultObject(ctx); break;
      case Op::Del: res = route.DelObject(ctx); break;
      case Op::DelDefault: res = route.DelDefaultObject(ctx); break;
    }
    std::ofstream(rules) << "[]";
    EXPECT_EQ(int{res.default_status}, int{r.want_default});
    EXPECT_EQ(int{res.second_status}, int{r.want_second});
    EXPECT_TRUE(res.is_default);

    const std::string method = r.op == Op::Put || r.op == Op::PutDefault ? "PUT" : "DELETE";
    const std::string after = ReadAll(counts);
    auto asked = [&](const std::string& bucket) {
      const std::string what = method + " /" + bucket + "/" + key;
      return CountOf(after, what) > CountOf(counts_before, what);
    };
    EXPECT_EQ(asked("dflt"), r.default_asked);
    EXPECT_EQ(asked("second"), r.second_asked);

    auto in_d = holds(*moto_dflt, key);
    auto in_s = holds(*moto_second, key);
    EXPECT_EQ(in_d.has_value(), r.in_default);
    EXPECT_EQ(in_s.has_value(), r.in_second);
    if (in_d) {
      EXPECT_TRUE(*in_d == body);
    }
    if (in_s) {
      EXPECT_TRUE(*in_s == body);
    }

    const std::string text = log.Text().substr(log_from);
    if (*r.line) {
      EXPECT_NE(text.find(r.line), std::string::npos) << text;
    }
    const std::string ior = "ior=" + res.ToStr();
    EXPECT_NE(text.find(ior), std::string::npos) << text;
  }
  s3::S3IO::CleanupParser();
}

}  // namespace
