// s3::AwsIO through the scriptable fault proxy (tools/s3-fault-proxy)
// in front of moto: each row scripts the proxy, runs one request on a
// bucket of its own (so host states start fresh) and checks the status,
// the requests the proxy saw, the host states and the data.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "s3/aws_io.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/s3_alloc.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"
#include "support/process/moto_server.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

using namespace s3;

namespace {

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

enum class Op { SingleGet, Download, Head, FileGet, Complete };

TEST(AwsIOFaults, ProxyTable) {
  ZARN_SKIP_WITHOUT(RealPart::kMoto, MotoServer::Unavailable());
  TestDir dir;
  MotoServer moto(dir.path(), {"bkt"});
  ASSERT_TRUE(moto.ready()) << moto.error();
  const std::string obj(40000, 'q');
  bool ok = false;
  moto.Python(
      "s3.put_object(Bucket='bkt', Key='k', Body=b'q' * 40000)\n"
      "s3.put_object(Bucket='bkt', Key='done', Body=b'd', Metadata={'zarn-old-etag-eid': 'E1ID1'})\n"
      "s3.put_object(Bucket='bkt', Key='meta', Body=b'm' * 10, Metadata={'zarn-old-etag-eid': 'oldID'})",
      &ok);
  ASSERT_TRUE(ok);
  const uint16_t proxy_port = FreePort();
  const std::string rules = dir.path() + "/rules.json";
  const std::string counts = dir.path() + "/counts.json";
  std::ofstream(rules) << "[]";
  Child proxy("/usr/bin/env",
              {"python3", ZARN_FAULT_PROXY, "--port", std::to_string(proxy_port), "--upstream", moto.endpoint(),
               "--rules", rules, "--counts", counts},
              {}, dir.path() + "/proxy.out");
  const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy_port);
  S3IO::InitParser();
  AwsIO::SetRetryDelayMs(10);
  // The rows' requests time out after 1.5 s; a row that must not time out
  // runs on a pool that waits 30 s, 150 times its delay, which a loaded
  // machine's slow proxy and moto do not use up.
  AwsS3ClientPoolSettings s{true, 2, 16 * 1024, 16 * 1024, 2, 4, 1500};
  AwsS3ClientPool pool(s);
  AwsS3ClientPoolSettings patient_settings = s;
  patient_settings.request_timeout_ms = 30000;
  AwsS3ClientPool patient(patient_settings);
  LogCapture log(LogCtx);
  // The proxy answers once it listens.
  S3BucketCfg probe;
  ASSERT_TRUE(WaitFor(
      [&] {
        S3BucketCfg c;
        c.bucket_id = 999;
        c.host = proxy_host;
        c.bucket_name = "bkt";
        c.protocol = 1;
        c.uri = 1;
        c.access = moto.access();
        c.secret = moto.secret();
        auto io = CreateS3IO(2, &pool);
        return io->TestBucket(c, true).ok;
      },
      std::chrono::seconds(30)));

  struct Row {
    const char* name;
    const char* rules;
    bool two_hosts;  // the proxy first, then moto directly
    Op op;
    uint8_t status;
    const char* counted;  // "METHOD path" the proxy counts
    int requests;
    uint32_t up_after;
    bool data_ok;
    std::string secret_override = "";
    const char* key = "k";
    bool on_patient_pool = false;
  } rows[] = {
      {"503 on every GET: the single GET sends two", R"([{"method":"GET","action":"503"}])", false, Op::SingleGet,
       S3Status::S3Failed, "GET /bkt/k", 2, 0, false},
      {"503 on the first GET only: the retry reads", R"([{"method":"GET","action":"503","times":1}])", false,
       Op::SingleGet, S3Status::Ok, "GET /bkt/k", 2, 0, true},
      {"503 on every request of a download: three attempts", R"([{"action":"503"}])", false, Op::Download,
       S3Status::S3Failed, "HEAD /bkt/k", 3, 0, false},
      {"500 on the file read: 131 from the error kind", R"([{"method":"GET","action":"500"}])", false,
       Op::FileGet, S3Status::S3ServerError, "GET /bkt/k", 2, 0, false},
      {"a delay beyond the time-out", R"([{"method":"HEAD","action":"delay:2500"}])", false, Op::Head,
       S3Status::S3Transient, "HEAD /bkt/k", 2, 0, false},
      {"a delay of a 150th of the time-out", R"([{"method":"HEAD","action":"delay:200"}])", false, Op::Head,
       S3Status::Ok, "HEAD /bkt/k", 1, 1, true, "", "k", true},
      {"a body cut short: the host goes down, the read moves on", R"([{"method":"GET","action":"cut:100"}])",
       true, Op::SingleGet, S3Status::Ok, "GET /bkt/k", 1, 1, true},
      {"a reset connection moves on likewise", R"([{"method":"GET","action":"reset"}])", true, Op::SingleGet,
       S3Status::Ok, "GET /bkt/k", 1, 1, true},
      {"a wrong secret: 129, no retry, the host stays up", "[]", false, Op::SingleGet, S3Status::S3Failed,
       "GET /bkt/k", 1, 1, false, "wrong-secret"},
      {"NoSuchUpload, the object carries the value: 0", R"([{"method":"POST","action":"nosuchupload"}])", false,
       Op::Complete, S3Status::Ok, "POST /bkt/done", 1, 1, true, "", "done"},
      {"a changed ETag: 136 with the data in the buffer", R"([{"method":"GET","action":"etag:changed"}])", false,
       Op::SingleGet, S3Status::EtagChanged, "GET /bkt/meta", 1, 1, true, "", "meta"},
  };
  uint32_t id = 100;
  const int64_t live_before = S3Alloc::LiveBlocks();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::ofstream(rules) << r.rules;
    const int before = CountOf(ReadAll(counts), r.counted);
    S3BucketCfg cfg;
    cfg.ver = 1;
    cfg.bucket_id = ++id;
    cfg.host = r.two_hosts ? proxy_host + "," + moto.endpoint() : proxy_host;
    cfg.bucket_name = "bkt";
    cfg.protocol = 1;
    cfg.uri = 1;
    cfg.access = moto.access();
    cfg.secret = r.secret_override.empty() ? moto.secret() : r.secret_override;
    AwsS3ClientPool& rows_pool = r.on_patient_pool ? patient : pool;
    auto io = CreateS3IO(2, &rows_pool);
    io->InitForOsd(1, 1, cfg, [](uint16_t, uint16_t, bool) { return false; });
    Context ctx;
    ctx.s3key = r.key;
    char* buf = nullptr;
    S3Status st;
    bool data_ok = false;
    switch (r.op) {
      case Op::SingleGet:
        ctx.len = r.key == std::string("k") ? 4096 : 10;
        ctx.etag = r.key == std::string("meta") ? "someetag" : "";
        ctx.eid = "ID";
        st = io->GetObjectToBuffer(ctx, &buf);
        data_ok = buf != nullptr && std::string(buf, ctx.len) ==
                                        (r.key == std::string("k") ? obj.substr(0, 4096) : std::string(10, 'm'));
        break;
      case Op::Download:
        ctx.len = 40000;
        st = io->GetObjectToBuffer(ctx, &buf);
        data_ok = buf != nullptr && std::string(buf, ctx.len) == obj;
        break;
      case Op::FileGet:
        ctx.len = 4096;
        ctx.local_file = dir.path() + "/target";
        st = io->GetObject(ctx);
        data_ok = ReadAll(ctx.local_file) == obj.substr(0, 4096);
        break;
      case Op::Head:
        st = io->HeadObject(ctx, false);
        data_ok = ctx.s3_size == 40000;
        break;
      case Op::Complete: {
        std::list<JointPutCompletedPart> parts = {{1, "\"x\""}};
        std::string etag;
        st = io->CompleteMultipartUpload(cfg, r.key, "some-upload", parts, etag, "E1ID1");
        data_ok = !etag.empty();
        // Another expected value: 129.
        EXPECT_EQ(io->CompleteMultipartUpload(cfg, r.key, "some-upload", parts, etag, "E2ID2").value,
                  S3Status::S3Failed);
        break;
      }
    }
    S3Alloc::Free(buf);
    EXPECT_EQ(st.value, r.status);
    const int seen = CountOf(ReadAll(counts), r.counted) - before;
    EXPECT_EQ(seen, r.requests + (r.op == Op::Complete ? 1 : 0));
    auto c = rows_pool.Reference(cfg, false);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->up_count(), r.up_after);
    rows_pool.Release(cfg, false);
    if (r.data_ok) {
      EXPECT_TRUE(data_ok);
    }
  }
  // A download's ETag checked on its HEAD: a changed one whose old-version
  // record matches is accepted.
  {
    std::ofstream(rules) << R"([{"method":"HEAD","action":"etag:changed"}])";
    S3BucketCfg cfg;
    cfg.bucket_id = 200;
    cfg.host = proxy_host;
    cfg.bucket_name = "bkt";
    cfg.protocol = 1;
    cfg.uri = 1;
    cfg.access = moto.access();
    cfg.secret = moto.secret();
    auto io = CreateS3IO(2, &pool);
    io->InitForOsd(1, 1, cfg, [](uint16_t, uint16_t, bool) { return false; });
    Context ctx;
    ctx.s3key = "meta";
    ctx.etag = "old";
    ctx.eid = "ID";
    ctx.size_hint = 0;  // whole object, no hint: the downloader
    std::string target = dir.path() + "/meta";
    ctx.local_file = target;
    EXPECT_EQ(io->GetObject(ctx).value, S3Status::Ok);
    EXPECT_EQ(ReadAll(target), std::string(10, 'm'));
    ctx.eid = "OTHER";
    EXPECT_EQ(io->GetObject(ctx).value, S3Status::EtagChanged);
  }
  EXPECT_EQ(S3Alloc::LiveBlocks(), live_before);
  EXPECT_EQ(log.Text().find(moto.secret()), std::string::npos);
  EXPECT_EQ(log.Text().find(moto.access()), std::string::npos);
  proxy.Signal(SIGKILL);
  proxy.Wait(std::chrono::seconds(5));
  S3IO::CleanupParser();
}

}  // namespace
