// The parts of the S3 client that need no server: the signer, the URL and
// query encoding, the error and retry tables, the XML answers, the host
// rotation, the pool's sharing and reclaiming, the allocator.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "s3/aws_io.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/s3_alloc.h"
#include "s3/s3_xml.h"
#include "s3/sigv4_signer.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

using namespace s3;

namespace {

// Signatures that botocore's S3 SigV4 signer gives for the same requests at
// 2026-12-16 03:04:05 UTC, host 127.0.0.1:9000, region us-east-1, with an
// unsigned payload.
TEST(SigV4Signer, MatchesAnIndependentSigner) {
  struct Row {
    const char* name;
    const char* method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::map<std::string, std::string> headers;
    const char* signed_headers;
    const char* signature;
  } rows[] = {
      {"ranged get",
       "GET",
       "/bkt/dir/obj",
       {},
       {{"Range", "bytes=4096-8191"}},
       "host;range;x-amz-content-sha256;x-amz-date",
       "6c837fa3ae4051af761ed694c8bf3aeb28a252818b4a67d5daf0429be828283f"},
      {"put with metadata",
       "PUT",
       "/bkt/obj",
       {},
       {{"x-amz-meta-zarn-old-etag-eid", "abc123eid"}, {"Content-Type", "text/plain"}},
       "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-zarn-old-etag-eid",
       "fd4d66bf52302cec48245e5ac106434ff3fdf9bfac004981b5d22156c4fb65d4"},
      {"post uploads",
       "POST",
       "/bkt/big",
       {{"uploads", ""}},
       {},
       "host;x-amz-content-sha256;x-amz-date",
       "cb3241713ce7d292a37e21e4215168c74fb200a910a48c953018809572f844dc"},
      {"upload part",
       "PUT",
       "/bkt/big",
       {{"partNumber", "3"}, {"uploadId", "up/id+1="}},
       {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}},
       "content-md5;host;x-amz-content-sha256;x-amz-date",
       "4b6c69fc548581c4d09cbc07bf0baaaecf9fca2dbaa23c625d0fde5219dee5fd"},
      {"listing",
       "GET",
       "/bkt",
       {{"prefix", "p/a b"}, {"marker", "p/k+1"}, {"max-keys", "2"}},
       {},
       "host;x-amz-content-sha256;x-amz-date",
       "d30883208d1727d0650a798dd929acd4c825b9adbe629e1260e37ba874c91b48"},
      {"space, plus and non-ASCII key",
       "GET",
       "/bkt/a b+c/\xc3\xa9t\xc3\xa9~x",
       {},
       {},
       "host;x-amz-content-sha256;x-amz-date",
       "2445249a9ae0f4d1fa071e8443b3ca353d8b05b81598d049432afc7b125289d2"},
  };
  for (const auto& r : rows) {
    SigningRequest req;
    req.method = r.method;
    req.host = "127.0.0.1:9000";
    req.path = r.path;
    req.query = r.query;
    req.headers = r.headers;
    SignedHeaders s =
        SigV4Signer::Sign(req, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", "20261216T030405Z");
    EXPECT_EQ(s.authorization,
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261216/us-east-1/s3/aws4_request, ") +
                  "SignedHeaders=" + r.signed_headers + ", Signature=" + r.signature)
        << r.name << "\n"
        << s.canonical_request;
    EXPECT_EQ(s.canonical_request.find("wJalr"), std::string::npos);
  }
}

TEST(SigV4Signer, EncodingAndDigests) {
  struct Row {
    std::string in;
    bool keep_slash;
    std::string out;
  } rows[] = {
      {"a/b c", true, "a/b%20c"}, {"a/b", false, "a%2Fb"},      {"k+1=2&", false, "k%2B1%3D2%26"},
      {"-_.~", true, "-_.~"},     {"\xc3\xa9", true, "%C3%A9"}, {"*!'()", true, "%2A%21%27%28%29"},
  };
  for (const auto& r : rows) EXPECT_EQ(SigV4Signer::UriEncode(r.in, r.keep_slash), r.out) << r.in;
  // Sorted by encoded name, then value; empty values keep their "=".
  EXPECT_EQ(SigV4Signer::CanonicalQuery({{"uploadId", "x"}, {"partNumber", "10"}, {"a", "2"}, {"a", "1"}}),
            "a=1&a=2&partNumber=10&uploadId=x");
  EXPECT_EQ(SigV4Signer::CanonicalQuery({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(SigV4Signer::Md5Base64("", 0), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(SigV4Signer::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SigV4Signer::AmzDateNow().size(), 16u);
}

TEST(S3HostClient, PathStyleAndVirtualHostedUrls) {
  S3EndpointSettings s;
  s.host = "127.0.0.1:9000";
  s.https = false;
  S3HostClient path(s);
  EXPECT_EQ(path.Url("bkt", "d/a b", {}), "http://127.0.0.1:9000/bkt/d/a%20b");
  EXPECT_EQ(path.Url("bkt", "", {{"prefix", "p"}, {"max-keys", "2"}}),
            "http://127.0.0.1:9000/bkt?max-keys=2&prefix=p");
  s.virtual_hosted = true;
  s.https = true;
  s.host = "s3.example:443";
  S3HostClient vh(s);
  EXPECT_EQ(vh.Url("bkt", "k", {{"uploads", ""}}), "https://bkt.s3.example:443/k?uploads=");
  EXPECT_EQ(vh.Url("bkt", "", {}), "https://bkt.s3.example:443/");
}

TEST(S3Errors, KindsStatusesAndRetries) {
  struct Row {
    const char* code;
    int kind;
    uint8_t status;
  } rows[] = {
      {"AccessDenied", 15, S3Status::S3Failed},
      {"SignatureDoesNotMatch", 22, S3Status::S3Failed},
      {"InvalidAccessKeyId", 23, S3Status::S3Failed},
      {"InternalError", 1, S3Status::S3ServerError},
      {"ServiceUnavailable", 12, S3Status::S3ServerError},
      {"SlowDown", 19, S3Status::S3Transient},
      {"Throttling", 13, S3Status::S3Transient},
      {"RequestTimeTooSkewed", 20, S3Status::S3Transient},
      {"RequestTimeout", 24, S3Status::S3Timeout},
      {"NoSuchKey", 133, S3Status::S3NotFound},
      {"NoSuchUpload", 134, S3Status::S3OtherError},
      {"NoSuchBucket", 132, S3Status::S3OtherError},
      {"InvalidRange", 100, S3Status::S3OtherError},
      {"SomethingNew", 100, S3Status::S3OtherError},
  };
  for (const auto& r : rows) {
    S3Error e;
    e.kind = ErrorKindFromCode(r.code);
    EXPECT_EQ(e.kind, r.kind) << r.code;
    EXPECT_EQ(S3Status::FromAwsS3Error(e).value, r.status) << r.code;
  }
  S3Error net;
  net.kind = kNetworkConnection;
  EXPECT_EQ(S3Status::FromAwsS3Error(net).value, S3Status::S3Transient);
  S3Error rnf;
  rnf.kind = kResourceNotFound;
  EXPECT_EQ(S3Status::FromAwsS3Error(rnf).value, S3Status::S3NotFound);

  struct Retry {
    int http;
    const char* code;
    bool want;
  } retries[] = {{500, "", true},
                 {502, "", true},
                 {503, "", true},
                 {504, "", true},
                 {429, "", true},
                 {404, "", false},
                 {403, "AccessDenied", false},
                 {400, "RequestTimeout", true},
                 {400, "SlowDown", true},
                 {400, "Throttling", true},
                 {400, "RequestTimeTooSkewed", true},
                 {200, "InternalError", true},
                 {400, "ServiceUnavailable", true},
                 {416, "InvalidRange", false}};
  for (const auto& r : retries) EXPECT_EQ(RetryableAnswer(r.http, r.code), r.want) << r.http << r.code;

  // A host failure: retryable, or a body cut short.
  EXPECT_TRUE(AwsIO::ShouldRetry(S3Error{kUnknown, "IncompleteBody", "", 200, false}));
  EXPECT_TRUE(AwsIO::ShouldRetry(S3Error{kSlowDown, "Whatever", "", 503, true}));
  EXPECT_FALSE(AwsIO::ShouldRetry(S3Error{kUnknown, "InvalidRange", "", 416, false}));

  // A HEAD has no body: the status alone.
  EXPECT_EQ(ErrorFromStatusOnly(404).kind, kResourceNotFound);
  EXPECT_EQ(ErrorFromStatusOnly(403).kind, kAccessDenied);
  EXPECT_EQ(ErrorFromStatusOnly(503).kind, kServiceUnavailable);
  EXPECT_EQ(ErrorFromStatusOnly(500).kind, kInternalFailure);
  EXPECT_TRUE(ErrorFromStatusOnly(500).retryable);
  EXPECT_EQ(ErrorFromStatusOnly(400).kind, kUnknown);
}

TEST(S3Status, ToZarnErrAndTransferTexts) {
  struct Row {
    uint8_t status;
    ZarnErr want;
  } rows[] = {{0, ZarnErr_OK},
              {1, ZarnErr_S3Error},
              {2, ZarnErr_S3Error},
              {3, ZarnErr_IoError},
              {4, ZarnErr_NoSpaceLeft},
              {5, ZarnErr_S3Error},
              {130, ZarnErr_RpcSendFailed},
              {132, ZarnErr_RpcTimedout},
              {133, ZarnErr_Interrupted},
              {134, ZarnErr_S3Error},
              {136, ZarnErr_RemoteChanged},
              {200, ZarnErr_S3Error}};
  for (const auto& r : rows) EXPECT_EQ(S3Status(r.status).ToZarnErr(), r.want) << int(r.status);
  const char* texts[] = {"exact-object-already-exists",
                         "not-started",
                         "in-progress",
                         "canceled",
                         "failed",
                         "completed",
                         "aborted",
                         "unknown"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(AwsIO::StatusToStr(i), texts[i]);
}

TEST(S3Xml, AnswersAndBadBodies) {
  std::string code, message;
  ASSERT_TRUE(S3Xml::ParseError(
      "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message><Key>k</Key></Error>", &code,
      &message));
  EXPECT_EQ(code, "NoSuchKey");
  EXPECT_EQ(message, "gone");
  // No XML, cut short, or another root: no error text is made up.
  for (const char* bad : {"", "not xml", "<Error><Code>Slow", "<Other><Code>X</Code></Other>"}) {
    std::string c, m;
    EXPECT_FALSE(S3Xml::ParseError(bad, &c, &m)) << bad;
  }
  XmlListing l;
  ASSERT_TRUE(S3Xml::ParseListing(
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><IsTruncated>true</IsTruncated>"
      "<NextMarker>b</NextMarker><Contents><Key>a</Key><Size>5</Size><ETag>&quot;e1&quot;</ETag>"
      "<LastModified>2026-12-16T03:04:05.123Z</LastModified></Contents><Contents><Key>b</Key><Size>7</Size>"
      "</Contents></ListBucketResult>",
      &l));
  ASSERT_EQ(l.objects.size(), 2u);
  EXPECT_EQ(l.objects[0].etag, "\"e1\"");
  EXPECT_EQ(l.objects[1].size, 7);
  EXPECT_TRUE(l.truncated);
  EXPECT_EQ(l.next_marker, "b");
  EXPECT_EQ(S3Xml::TimeToMs(l.objects[0].last_modified), 1797390245123);
  EXPECT_EQ(S3Xml::TimeToMs("Wed, 16 Dec 2026 03:04:05 GMT"), 1797390245000);
  EXPECT_EQ(S3Xml::TimeToMs("junk"), 0);
  EXPECT_FALSE(S3Xml::ParseListing("<ListBucketResult><Contents><Key>a", &l));
  std::string id;
  EXPECT_TRUE(S3Xml::ParseUploadId(
      "<InitiateMultipartUploadResult><Bucket>b</Bucket><UploadId>U1</UploadId></InitiateMultipartUploadResult>",
      &id));
  EXPECT_EQ(id, "U1");
  std::string etag;
  bool is_error = false;
  ASSERT_TRUE(
      S3Xml::ParseCompletion("<Error><Code>InternalError</Code></Error>", &etag, &is_error, &code, &message));
  EXPECT_TRUE(is_error);
  ASSERT_TRUE(S3Xml::ParseCompletion(
      "<CompleteMultipartUploadResult><ETag>\"x-3\"</ETag></CompleteMultipartUploadResult>", &etag, &is_error,
      &code, &message));
  EXPECT_FALSE(is_error);
  EXPECT_EQ(etag, "\"x-3\"");
}

S3BucketCfg Cfg(const std::string& host, uint32_t id = 1) {
  S3BucketCfg c;
  c.bucket_id = id;
  c.host = host;
  c.bucket_name = "bkt";
  c.protocol = 1;
  c.uri = 1;
  c.access = "SEEDED-ACCESS-KEY";
  c.secret = "SEEDED-SECRET-KEY";
  c.token = "SEEDED-TOKEN";
  return c;
}

std::vector<uint32_t> Picks(AwsS3Client& c, int n, bool want_up) {
  std::vector<uint32_t> out;
  for (int i = 0; i < n; ++i) {
    ClientManager* h = nullptr;
    EXPECT_EQ(c.FetchNextActive(&h), want_up);
    out.push_back(h->index);
  }
  return out;
}

TEST(AwsS3Client, HostListAndRotation) {
  LogCapture log(LogInfo);
  auto am = std::make_shared<ActiveMap>();
  AwsS3Client c(Cfg("h0:1,,h1:1, h2:1"), 1, 1, 1, 1, 1000, false, am);
  ASSERT_EQ(c.host_count(), 3u);  // the empty piece is skipped
  ClientManager* h = nullptr;
  c.FetchNextActive(&h);
  EXPECT_EQ(h->s3_client->host(), "h0:1");
  c.FetchNextActive(&h);
  c.FetchNextActive(&h);
  EXPECT_EQ(h->s3_client->host(), " h2:1");  // pieces are not trimmed
  EXPECT_EQ(Picks(c, 4, true), (std::vector<uint32_t>{0, 1, 2, 0}));

  AwsS3Client r(Cfg("a:1,b:1,c:1", 2), 1, 1, 1, 1, 1000, false, std::make_shared<ActiveMap>());
  EXPECT_EQ(r.FetchNextDown(), nullptr);  // all up
  r.FetchNextActive(&h);  // cursor at 1
  ClientManager* one = h;
  r.FetchNextActive(&h);
  r.FetchNextActive(&h);
  ASSERT_EQ(one->index, 0u);
  r.FetchNextActive(&h);  // 0 again
  r.FetchNextActive(&h);  // 1
  r.SetDown(h);
  r.SetDown(h);  // already down: nothing
  EXPECT_EQ(r.up_count(), 2u);
  EXPECT_EQ(Picks(r, 4, true), (std::vector<uint32_t>{2, 0, 2, 0}));
  EXPECT_EQ(r.FetchNextDown()->index, 1u);
  // Every host down: false, and still plain rotation.
  for (int i = 0; i < 3; ++i) {
    r.FetchNextActive(&h);
    r.SetDown(h);
  }
  EXPECT_EQ(r.up_count(), 0u);
  auto all_down = Picks(r, 3, false);
  EXPECT_EQ(std::set<uint32_t>(all_down.begin(), all_down.end()).size(), 3u);
  ClientManager* d = r.FetchNextDown();
  r.SetActive(d);
  r.SetActive(d);
  EXPECT_EQ(r.up_count(), 1u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Bucket stat DOWN id=1"), std::string::npos);
  EXPECT_NE(text.find("Bucket stat UP id="), std::string::npos);
  size_t downs = 0;
  for (size_t p = text.find("Bucket stat DOWN"); p != std::string::npos; p = text.find("Bucket stat DOWN", p + 1))
    ++downs;
  EXPECT_EQ(downs, 3u);
}

TEST(AwsS3Client, RefusedConfigurations) {
  LogCapture log(LogWarn);
  struct Row {
    const char* name;
    std::string host;
    uint8_t protocol;
    bool refused;
    const char* line;
  } rows[] = {
      {"unset protocol", "h:1", 255, true, "Refused S3 client of a bucket without protocol"},
      {"no host", ",,", 1, true, "Refused S3 client of a bucket with 0 hosts"},
      {"eleven hosts", "a,b,c,d,e,f,g,h,i,j,k", 1, true, "with 11 hosts"},
      {"ten hosts", "a,b,c,d,e,f,g,h,i,j", 1, false, "S3 client without TLS"},
      {"https", "h:1", 0, false, ""},
  };
  for (const auto& r : rows) {
    S3BucketCfg cfg = Cfg(r.host);
    cfg.protocol = r.protocol;
    AwsS3Client c(cfg, 1, 1, 1, 1, 1000, false, std::make_shared<ActiveMap>());
    EXPECT_EQ(!c.refusal().empty(), r.refused) << r.name;
    if (*r.line) {
      EXPECT_TRUE(log.Contains(r.line)) << r.name;
    }
  }
  EXPECT_FALSE(log.Contains("SEEDED"));
}

TEST(AwsS3ClientPool, SharingReclaimAndCounts) {
  ManualClock clock;
  LogCapture log(LogCtx);
  AwsS3ClientPoolSettings s;
  AwsS3ClientPool pool(s, &clock);
  S3BucketCfg a = Cfg("h:1");
  S3BucketCfg a_state = a;
  a_state.state = S3BucketState_Down;
  S3BucketCfg a_ver = a;
  a_ver.ver = 2;

  EXPECT_EQ(pool.Reference(a, false), nullptr);  // touch false never builds
  EXPECT_EQ(pool.size(), 0u);
  auto c1 = pool.Reference(a, true);
  auto c2 = pool.Reference(a_state, true);
  EXPECT_EQ(c1, c2);  // state takes no part in the key
  auto c3 = pool.Reference(a_ver, true);
  EXPECT_NE(c1, c3);
  EXPECT_EQ(pool.size(), 2u);
  // One ActiveMap per bucket id: a host marked down stays down for the other client.
  ClientManager* h = nullptr;
  c1->FetchNextActive(&h);
  c1->SetDown(h);
  auto c4 = pool.Reference(S3BucketCfg(a_ver), false);
  EXPECT_EQ(c4, c3);
  pool.Release(a_ver, false);
  S3BucketCfg a_ver3 = a;
  a_ver3.ver = 3;
  auto c5 = pool.Reference(a_ver3, true);
  EXPECT_EQ(c5->up_count(), 0u);
  pool.Release(a_ver3, true);

  pool.Release(a, true);
  pool.Release(a, true);
  EXPECT_EQ(pool.RefCount(a), 0);
  pool.Release(a, true);  // unmatched: logged, the count stays 0
  EXPECT_EQ(pool.RefCount(a), 0);
  EXPECT_TRUE(log.Contains("Release of an unreferenced aws s3 client"));
  pool.Release(Cfg("other:1", 9), true);
  EXPECT_TRUE(log.Contains("Failed to find aws s3 client. bucket_cfg="));

  clock.Advance(std::chrono::milliseconds(299999));
  pool.Reclaim();
  EXPECT_EQ(pool.RefCount(a), 0);  // still there
  clock.Advance(std::chrono::milliseconds(1));
  pool.Reclaim();
  EXPECT_EQ(pool.RefCount(a), -1);
  EXPECT_EQ(pool.RefCount(a_ver), 1);  // referenced: never removed
  EXPECT_EQ(pool.RefCount(a_ver3), -1);
  EXPECT_TRUE(log.Contains("Release s3 client bucket="));
  pool.Release(a_ver, true);
  EXPECT_FALSE(log.Contains("SEEDED"));
}

TEST(AwsS3ClientPool, BucketSettingsOnlyWhereThePoolUsesThem) {
  S3BucketCfg c = Cfg("h:1");
  c.is_valid = true;
  c.file_executor_nr = 3;
  c.sfile_buffer_size = 4096;
  c.multi_executor_nr = 5;
  c.client_max_connections = 7;
  c.sfile_size = 0;
  AwsS3ClientPoolSettings tiering_s{true, 32, 50 << 20, 8 << 20, 32, 256, 300000};
  AwsS3ClientPoolSettings ping_s;
  AwsS3ClientPool tiering_pool(tiering_s);
  AwsS3ClientPool ping_pool(ping_s);
  auto t = tiering_pool.Reference(c, true);
  auto p = ping_pool.Reference(c, true);
  EXPECT_EQ(t->multi_executor_nr(), 5u);
  EXPECT_EQ(t->multi_buffer_size(), 4096u);
  EXPECT_EQ(t->max_connections(), 7u);
  EXPECT_EQ(p->multi_executor_nr(), 1u);
  EXPECT_EQ(p->max_connections(), 1u);
  // A record that leaves the numbers at 0 keeps the pool's own: a part size
  // or executor count of 0 would stall every transfer of the bucket.
  S3BucketCfg z = Cfg("z:1");
  z.is_valid = true;
  auto zt = tiering_pool.Reference(z, true);
  EXPECT_EQ(zt->multi_buffer_size(), uint64_t{8} << 20);
  EXPECT_EQ(zt->multi_executor_nr(), 32u);
  EXPECT_EQ(zt->file_executor_nr(), 32u);
  EXPECT_EQ(zt->max_connections(), 256u);
  tiering_pool.Release(Cfg("z:1"), true);
  // No request was made: the executors never started.
  EXPECT_FALSE(t->multi_executor()->started());
  // The threshold: the bucket's own when is_valid, else the pool's.
  EXPECT_EQ(AwsIO::SingleThreshold(c, &tiering_pool), 0u);
  c.is_valid = false;
  c.sfile_size = 77;
  EXPECT_EQ(AwsIO::SingleThreshold(c, &tiering_pool), uint64_t{50} << 20);
  EXPECT_EQ(AwsIO::SingleThreshold(c, &ping_pool), 1u);
  tiering_pool.Release(Cfg("h:1"), true);
}

// Executor counts from a bucket record (or the daemon's keys) are cut to
// the daemon's worker limit, with a line that says so; no thread starts
// before the first transfer.
TEST(AwsS3Client, ExecutorCountsAreBounded) {
  constexpr uint32_t kMax = AwsS3Client::kMaxExecutorThreads;
  struct Row {
    const char* name;
    bool bucket_settings;
    uint32_t record_file, record_multi;  // the bucket record's counts
    uint32_t own;  // the daemon's count for both
    uint32_t want_file, want_multi;
    bool cut;
  } rows[] = {
      {"record within bounds", true, 3, 5, 32, 3, 5, false},
      {"record at the bound", true, kMax, kMax, 32, kMax, kMax, false},
      {"record far above", true, 100000, 100000, 32, kMax, kMax, true},
      {"one count above", true, 7, kMax + 1, 32, 7, kMax, true},
      {"record ignored, own count above", false, 3, 5, 4000000000u, kMax, kMax, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log(LogWarn);
    S3BucketCfg cfg = Cfg("h:1", 4);
    cfg.is_valid = true;
    cfg.file_executor_nr = r.record_file;
    cfg.multi_executor_nr = r.record_multi;
    AwsS3Client c(cfg, r.own, 4096, r.own, 1, 1000, r.bucket_settings, std::make_shared<ActiveMap>());
    EXPECT_EQ(c.file_executor_nr(), r.want_file);
    EXPECT_EQ(c.multi_executor_nr(), r.want_multi);
    EXPECT_EQ(c.multi_executor()->threads(), r.want_multi);
    EXPECT_FALSE(c.multi_executor()->started());
    EXPECT_EQ(log.Contains("Cut S3 executor threads bucket_id=4"), r.cut);
    EXPECT_FALSE(log.Contains("SEEDED"));
  }
}

// A client whose construction throws leaves no placeholder: the reference
// that built it throws, and every other reference of that configuration,
// waiting or later, builds anew instead of waiting forever.
TEST(AwsS3ClientPool, FailedBuildWakesTheWaiters) {
  std::mutex lock;
  std::condition_variable cond;
  bool entered = false, release = false;
  int builds = 0;
  AwsS3ClientPool::Builder build = [&](const S3BucketCfg& cfg, const AwsS3ClientPoolSettings& s,
                                       std::shared_ptr<ActiveMap> am) -> std::shared_ptr<AwsS3Client> {
    std::unique_lock g(lock);
    if (++builds == 1) {
      entered = true;
      cond.notify_all();
      cond.wait(g, [&] { return release; });
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no threads");
    }
    g.unlock();
    return AwsS3ClientPool::BuildClient(cfg, s, std::move(am));
  };
  AwsS3ClientPoolSettings s;
  AwsS3ClientPool pool(s, &Clock::Steady(), build);
  const S3BucketCfg a = Cfg("h:1");

  std::future<bool> first = std::async(std::launch::async, [&] {
    try {
      pool.Reference(a, true);
    } catch (const std::system_error&) {
      return true;
    }
    return false;
  });
  {
    std::unique_lock g(lock);
    cond.wait(g, [&] { return entered; });
  }
  EXPECT_EQ(pool.Reference(a, false), nullptr) << "a build in progress is not waited for without touch";
  // This one waits for the build in progress (or, if it comes late, builds
  // itself): either way it ends with a client.
  std::future<std::shared_ptr<AwsS3Client>> waiter =
      std::async(std::launch::async, [&] { return pool.Reference(a, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard g(lock);
    release = true;
  }
  cond.notify_all();
  EXPECT_TRUE(first.get()) << "the builder's failure reaches its caller";
  std::shared_ptr<AwsS3Client> got = waiter.get();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(pool.RefCount(a), 1) << "the failed reference counts nothing";
  pool.Release(a, true);

  // Afterwards the configuration builds again, and a request that cannot
  // get its client is refused, never thrown through.
  LogCapture log(LogErr);
  AwsS3ClientPool failing(s, &Clock::Steady(),
                          [](const S3BucketCfg&, const AwsS3ClientPoolSettings&, std::shared_ptr<ActiveMap>)
                              -> std::shared_ptr<AwsS3Client> { throw std::runtime_error("out of threads"); });
  for (int i = 0; i < 2; ++i) {
    ClientRef ref(&failing, a);
    EXPECT_EQ(ref.get(), nullptr);
    EXPECT_EQ(ref.refusal(), "failed to build the client: out of threads");
    EXPECT_EQ(failing.size(), 0u);
  }
  EXPECT_TRUE(log.Contains("Failed to build aws s3 client bucket_id=1 err=out of threads"));
  EXPECT_FALSE(log.Contains("SEEDED"));
}

TEST(S3IO, BaseAnswersFactoryAndAbortCheck) {
  LogCapture log(LogInfo);
  struct Base final : S3IO {
    S3Status GetObject(Context&) override { return 1; }
    S3Status HeadObject(Context&, bool) override { return 1; }
    S3Status PutObject(Context&) override { return 1; }
    S3Status DelObject(Context&) override { return 1; }
    S3Status ListObjects(ListObjectsContext&) override { return 1; }
    std::string CreateMultipartUploadID(const S3BucketCfg&, const std::string&, const std::string&) override {
      return "";
    }
    S3Status CompleteMultipartUpload(const S3BucketCfg&, const std::string&, const std::string&,
                                     std::list<JointPutCompletedPart>&, std::string&, std::string) override {
      return 1;
    }
    S3Status PutJointObject(JointPutContext&) override { return 1; }
    TestBucketResult TestBucket(const S3BucketCfg&, bool) override { return {}; }
    S3Status AbortMultipartUpload(const std::string&, const std::string&) override { return 1; }
  } base;
  char buf[4] = {'a', 'b', 'c', 'd'};
  char* p = buf;
  Context ctx;
  JointPutContext jctx;
  EXPECT_EQ(base.GetObjectToBuffer(ctx, &p).value, 0);
  EXPECT_EQ(base.PutJointObjectFromBuffer(jctx, buf).value, 0);
  EXPECT_EQ(std::string(buf, 4), "abcd");

  auto io = CreateS3IO(7, nullptr);  // reported, made all the same
  ASSERT_NE(io, nullptr);
  EXPECT_TRUE(log.Contains("Unexpected condition"));
  S3BucketCfg cfg = Cfg("h:1");
  int calls = 0;
  io->InitForOsd(3, 4, cfg, [&calls](uint16_t mds, uint16_t osd, bool) {
    ++calls;
    return mds == 3 && osd == 4;
  });
  EXPECT_TRUE(ShouldAbortAwsTask::Ask(3, 4, false));
  EXPECT_FALSE(ShouldAbortAwsTask::Ask(3, 5, false));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(io->mds, 3);
  ASSERT_TRUE(io->abort_check) << "the object keeps the check it was given";
  EXPECT_TRUE(io->abort_check(3, 4, false));
  EXPECT_FALSE(io->abort_check(2, 4, false));
  EXPECT_EQ(calls, 4);
  io->InitForOsd(3, 4, cfg, AbortCheck());
  EXPECT_TRUE(log.Contains("ShouldAbortAwsTask not callable"));
  EXPECT_FALSE(ShouldAbortAwsTask::Ask(3, 4, false));

  ListObjectsContext lc;
  lc.bcfg = cfg;
  lc.prefix = "p";
  lc.batch = 2;
  const std::string text = lc.ToStr();
  EXPECT_NE(text.find("prefix=p marker= batch=2"), std::string::npos);
  EXPECT_EQ(text.find("SEEDED"), std::string::npos);
}

TEST(S3Alloc, CountsLiveBlocks) {
  const int64_t before = S3Alloc::LiveBlocks();
  char* a = S3Alloc::Malloc(S3Alloc::kAllocationTag, 10);
  char* b = S3Alloc::Malloc(S3Alloc::kAllocationTag, 1);
  EXPECT_EQ(S3Alloc::Malloc(S3Alloc::kAllocationTag, 0), nullptr);
  EXPECT_EQ(S3Alloc::LiveBlocks(), before + 2);
  S3Alloc::Free(a);
  S3Alloc::Free(b);
  S3Alloc::Free(nullptr);
  EXPECT_EQ(S3Alloc::LiveBlocks(), before);
}

}  // namespace
