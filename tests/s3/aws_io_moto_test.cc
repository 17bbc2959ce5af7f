// s3::AwsIO against a real moto server with signature checks on, over
// the host list "<dead port>,<moto>": every operation in one table over one
// server start, the host rotation and the reconnection of the dead host.
#include <fcntl.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "s3/aws_io.h"
#include "s3/aws_reconnect.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/http_transport.h"
#include "s3/s3_alloc.h"
#include "support/log_capture.h"
#include "support/process/moto_server.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

using namespace s3;

namespace {

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 g(seed);
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Hex of a python bytes value printed by a snippet.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class AwsIOMoto : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARN_SKIP_WITHOUT(RealPart::kMoto, MotoServer::Unavailable());
    S3IO::InitParser();
    moto_ = std::make_unique<MotoServer>(dir_.path(), std::vector<std::string>{"bkt"});
    ASSERT_TRUE(moto_->ready()) << moto_->error();
    AwsIO::SetRetryDelayMs(20);
    dead_port_ = FreePort();
    cfg_.ver = 1;
    cfg_.bucket_id = 7;
    cfg_.host = "127.0.0.1:" + std::to_string(dead_port_) + "," + moto_->endpoint();
    cfg_.bucket_name = "bkt";
    cfg_.protocol = 1;
    cfg_.uri = 1;
    cfg_.access = moto_->access();
    cfg_.secret = moto_->secret();
    cfg_.token = "SEEDED-SESSION-TOKEN";
    cfg_.region = "us-east-1";
    cfg_.type = 2;
    AwsS3ClientPoolSettings s{true, 2, 64 * 1024, 16 * 1024, 4, 8, 5000};
    pool_ = std::make_unique<AwsS3ClientPool>(s);
  }
  void TearDown() override {
    pool_.reset();
    if (moto_) S3IO::CleanupParser();
  }

  std::shared_ptr<S3IO> Bound(const S3BucketCfg& cfg) {
    auto io = CreateS3IO(2, pool_.get());
    S3BucketCfg c = cfg;
    io->InitForOsd(1, 2, c, [](uint16_t, uint16_t, bool) { return false; });
    return io;
  }

  TestDir dir_;
  std::unique_ptr<MotoServer> moto_;
  uint16_t dead_port_ = 0;
  S3BucketCfg cfg_;
  std::unique_ptr<AwsS3ClientPool> pool_;
};

TEST_F(AwsIOMoto, EveryOperationOverADeadAndALiveHost) {
  LogCapture log(LogCtx);
  const int64_t live_before = S3Alloc::LiveBlocks();
  const std::string obj = Pattern(200 * 1024 + 17, 1);
  WriteFile(dir_.path() + "/obj", obj);
  bool ok = false;
  moto_->Python(
      "s3.upload_file('" + dir_.path() +
          "/obj', 'bkt', 'data/obj')\n"
          "s3.put_object(Bucket='bkt', Key='meta/changed', Body=b'x' * 10, Metadata={'zarn-old-etag-eid': "
          "'oldtagEID1'})\n"
          "for i in range(5): s3.put_object(Bucket='bkt', Key='list-k%d' % i, Body=b'%d' % i)",
      &ok);
  ASSERT_TRUE(ok);
  auto io = Bound(cfg_);

  // Ranged read into a buffer: the first request meets the dead host.
  {
    Context ctx;
    ctx.s3key = "data/obj";
    ctx.s3_off = 4096;
    ctx.len = 4096;
    char* buf = nullptr;
    EXPECT_EQ(io->GetObjectToBuffer(ctx, &buf).value, S3Status::Ok);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::string(buf, 4096), obj.substr(4096, 4096));
    EXPECT_EQ(ctx.bytes_read, 4096u);
    S3Alloc::Free(buf);
    EXPECT_TRUE(log.Contains("Bucket stat DOWN id=0"));
    EXPECT_TRUE(log.Contains("Retry index=0"));
  }
  auto client = pool_->Reference(cfg_, false);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->up_count(), 1u);
  pool_->Release(cfg_, false);

  struct Read {
    const char* name;
    bool to_file;
    uint64_t local_off, s3_off, len;
    int64_t size_hint;
  } reads[] = {
      {"ranged into a file at an offset", true, 100, 4096, 4096, 0},
      {"ranged read above the threshold (download)", false, 0, 1000, 150 * 1024, 0},
      {"whole object, no size hint (download)", true, 0, 0, 0, 0},
      {"whole object, size hint under the threshold", false, 0, 0, 0, 1000},
      {"range to the end", true, 0, 200 * 1024, 0, 0},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    Context ctx;
    ctx.s3key = "data/obj";
    ctx.local_off = r.local_off;
    ctx.s3_off = r.s3_off;
    ctx.len = r.len;
    ctx.size_hint = r.size_hint;
    const uint64_t want_len = r.len ? r.len : obj.size() - r.s3_off;
    if (r.to_file) {
      ctx.local_file = dir_.path() + "/target";
      WriteFile(ctx.local_file, std::string(r.local_off, 'K'));  // kept, never truncated
      ASSERT_EQ(io->GetObject(ctx).value, S3Status::Ok);
      std::string got = ReadFile(ctx.local_file);
      EXPECT_EQ(got.substr(0, r.local_off), std::string(r.local_off, 'K'));
      EXPECT_TRUE(got.substr(r.local_off) == obj.substr(r.s3_off, want_len));
    } else {
      char* buf = nullptr;
      if (r.len == 0) ctx.len = 0;
      S3Status st = io->GetObjectToBuffer(ctx, &buf);
      if (r.len == 0) {
        // A read into memory has no length: nothing can be stored.
        EXPECT_NE(st.value, S3Status::Ok);
        S3Alloc::Free(buf);
        continue;
      }
      ASSERT_EQ(st.value, S3Status::Ok);
      EXPECT_TRUE(std::string(buf, want_len) == obj.substr(r.s3_off, want_len));
      S3Alloc::Free(buf);
    }
    EXPECT_EQ(ctx.bytes_read, want_len);
  }

  // A range past the end: status 0 for a single GET, but nothing was read.
  {
    Context ctx;
    ctx.s3key = "data/obj";
    ctx.s3_off = obj.size() + 10;
    ctx.len = 100;
    std::vector<char> mine(100, 'Z');
    char* buf = mine.data();
    EXPECT_EQ(io->GetObjectToBuffer(ctx, &buf).value, S3Status::Ok);
    EXPECT_EQ(ctx.bytes_read, 0u);
    EXPECT_EQ(std::string(mine.data(), 100), std::string(100, 'Z'));
    ctx.len = 100 * 1024;  // above the threshold: the download answers 135
    std::vector<char> big(ctx.len);
    buf = big.data();
    EXPECT_EQ(io->GetObjectToBuffer(ctx, &buf).value, S3Status::S3InvalidRange);
  }
  // A body longer than the caller's buffer never goes past it.
  {
    Context ctx;
    ctx.s3key = "meta/changed";
    ctx.len = 4;
    ctx.s3_off = 0;
    // The store answers 10 bytes for this range of an object of 10 only if it
    // ignores the range; moto honours it, so the read fits.
    char* buf = nullptr;
    EXPECT_EQ(io->GetObjectToBuffer(ctx, &buf).value, S3Status::Ok);
    EXPECT_EQ(std::string(buf, 4), "xxxx");
    S3Alloc::Free(buf);
  }

  // The ETag test: a changed ETag answers 136 with the data in the buffer;
  // one whose old-version record matches is accepted.
  {
    Context ctx;
    ctx.s3key = "meta/changed";
    ctx.len = 10;
    ctx.etag = "oldtag";
    ctx.eid = "EID2";
    char* buf = nullptr;
    EXPECT_EQ(io->GetObjectToBuffer(ctx, &buf).value, S3Status::EtagChanged);
    EXPECT_EQ(std::string(buf, 10), std::string(10, 'x'));
    EXPECT_TRUE(log.Contains("because of remote changed expect_etag=oldtag"));
    ctx.eid = "EID1";
    EXPECT_EQ(io->GetObjectToBuffer(ctx, &buf).value, S3Status::Ok);
    ctx.etag = "ETAG_INVALID";
    EXPECT_EQ(io->GetObjectToBuffer(ctx, &buf).value, S3Status::Ok);
    S3Alloc::Free(buf);
  }

  // HEAD: a present key with its metadata; a missing one answers 134 silently.
  {
    Context ctx;
    ctx.s3key = "meta/changed";
    ASSERT_EQ(io->HeadObject(ctx, false).value, S3Status::Ok);
    EXPECT_EQ(ctx.s3_size, 10);
    EXPECT_EQ(ctx.old_etag_eid, "oldtagEID1");
    EXPECT_EQ(ctx.etag.find('"'), std::string::npos);
    EXPECT_GT(ctx.mtime_ms, 1600000000000);
    const size_t lines = log.Lines().size();
    Context missing;
    missing.s3key = "no/such";
    EXPECT_EQ(io->HeadObject(missing, false).value, S3Status::S3NotFound);
    EXPECT_EQ(log.Lines().size(), lines);
  }

  // Uploads: one PUT at the threshold, the transfer manager above it; read
  // back at the end.
  std::map<std::string, std::string> uploaded;
  for (size_t n : {size_t{64 * 1024}, size_t{64 * 1024 + 1}, size_t{0}}) {
    SCOPED_TRACE(n);
    const std::string data = Pattern(n, 3);
    WriteFile(dir_.path() + "/up", data);
    Context ctx;
    ctx.s3key = "up/" + std::to_string(n);
    ctx.local_file = dir_.path() + "/up";
    ctx.s3_size = static_cast<int64_t>(n);
    ASSERT_EQ(io->PutObject(ctx).value, S3Status::Ok);
    EXPECT_FALSE(ctx.etag.empty());
    EXPECT_EQ(ctx.etag.find('"'), std::string::npos);
    uploaded[ctx.s3key] = data;
  }
  {
    // A local file that is missing or shorter than announced sends nothing.
    Context ctx;
    ctx.s3key = "up/never";
    ctx.local_file = dir_.path() + "/no-such-file";
    ctx.s3_size = 10;
    EXPECT_EQ(io->PutObject(ctx).value, S3Status::LocalError);
    WriteFile(dir_.path() + "/short", "abc");
    ctx.local_file = dir_.path() + "/short";
    EXPECT_EQ(io->PutObject(ctx).value, S3Status::LocalError);
    Context h;
    h.s3key = "up/never";
    EXPECT_EQ(io->HeadObject(h, false).value, S3Status::S3NotFound);
  }

  // Listing in batches of 2 over 5 keys.
  {
    ListObjectsContext lc;
    lc.bcfg = cfg_;
    // moto's signature check fails any listing whose prefix holds a "/"
    // (boto3's own as well), so the prefix here has none.
    lc.prefix = "list-";
    lc.batch = 2;
    std::vector<std::string> keys;
    std::vector<size_t> batches;
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(io->ListObjects(lc).value, S3Status::Ok);
      batches.push_back(lc.objects.size());
      for (const auto& o : lc.objects) keys.push_back(o.key);
      if (!lc.truncated) break;
      if (lc.marker.empty()) lc.marker = keys.back();
    }
    EXPECT_EQ(batches, (std::vector<size_t>{2, 2, 1}));
    EXPECT_EQ(keys, (std::vector<std::string>{"list-k0", "list-k1", "list-k2", "list-k3", "list-k4"}));
  }

  // A multipart upload: a file range in parts 3, 6 (part_step 3), a part
  // from a buffer, completed with the parts listed out of order.
  {
    const std::string file_part = Pattern(10000, 5);
    const std::string buf_part = Pattern(3000, 6);
    WriteFile(dir_.path() + "/parts", file_part);
    const std::string upload_id = io->CreateMultipartUploadID(cfg_, "mp/obj",
                                                              "prevETAG"
                                                              "EIDX");
    ASSERT_FALSE(upload_id.empty());
    JointPutContext j;
    j.bcfg = cfg_;
    j.key = "mp/obj";
    j.local_file = dir_.path() + "/parts";
    j.upload_id = upload_id;
    j.part_size = 6000;
    j.part_index = 2;
    j.part_step = 3;
    j.start_off = 0;
    j.end_off = file_part.size();
    ASSERT_EQ(io->PutJointObject(j).value, S3Status::Ok);
    ASSERT_EQ(j.completed_parts.size(), 2u);
    EXPECT_EQ(j.completed_parts.front().part_number, 3);
    EXPECT_EQ(j.completed_parts.back().part_number, 6);
    j.part_index = 0;
    j.part_size = static_cast<uint32_t>(buf_part.size());
    std::string caller_copy = buf_part;
    ASSERT_EQ(io->PutJointObjectFromBuffer(j, caller_copy.data()).value, S3Status::Ok);
    std::list<JointPutCompletedPart> parts(j.completed_parts.begin(), j.completed_parts.end());
    std::list<JointPutCompletedPart> shuffled = {parts.back(), parts.front(), *std::next(parts.begin())};
    std::string new_etag;
    ASSERT_EQ(io->CompleteMultipartUpload(cfg_, "mp/obj", upload_id, shuffled, new_etag, "prevETAGEIDX").value,
              S3Status::Ok);
    EXPECT_EQ(shuffled.front().part_number, 1);
    EXPECT_EQ(shuffled.back().part_number, 6);
    EXPECT_FALSE(new_etag.empty());
    uploaded["mp/obj"] = buf_part + file_part;

    // part_size 0 answers at once; start at end sends nothing.
    JointPutContext z = j;
    z.part_size = 0;
    EXPECT_EQ(io->PutJointObject(z).value, S3Status::S3Failed);
    z.part_size = 10;
    z.start_off = z.end_off;
    EXPECT_EQ(io->PutJointObject(z).value, S3Status::Ok);
    // A file that ends before end_off: nothing of it is sent.
    z.start_off = 0;
    z.end_off = file_part.size() + 1;
    z.completed_parts.clear();
    EXPECT_EQ(io->PutJointObject(z).value, S3Status::LocalError);
    EXPECT_TRUE(z.completed_parts.empty());

    const std::string upload2 = io->CreateMultipartUploadID(cfg_, "mp/aborted", "");
    ASSERT_FALSE(upload2.empty());
    EXPECT_EQ(io->AbortMultipartUpload("mp/aborted", upload2).value, S3Status::Ok);
    EXPECT_TRUE(log.Contains("Abort upload key=mp/aborted"));
  }

  // Delete, then the key is gone.
  {
    Context ctx;
    ctx.s3key = "meta/changed";
    EXPECT_EQ(io->DelObject(ctx).value, S3Status::Ok);
    EXPECT_EQ(io->HeadObject(ctx, false).value, S3Status::S3NotFound);
  }

  // The bucket test ignores the rotation: every host is asked.
  {
    TestBucketResult r = io->TestBucket(cfg_, false);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.err.empty());  // the dead host's error
    r = io->TestBucket(cfg_, true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err.rfind("127.0.0.1:" + std::to_string(dead_port_) + "  ", 0), 0u) << r.err;
    S3BucketCfg many = cfg_;
    many.host = "a,b,c,d,e,f,g,h,i,j,k";
    EXPECT_EQ(io->TestBucket(many, false).err, "Host nums must not exceed 10");
    S3BucketCfg none = cfg_;
    none.host = "";
    r = io->TestBucket(none, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "");
  }

  // The reconnection pass probes the dead host; once a listener answers on
  // its port the host comes back (any answer that is no host failure).
  {
    EXPECT_TRUE(ReconnectAwsDownPass({cfg_}, *pool_));
    auto c = pool_->Reference(cfg_, false);
    EXPECT_EQ(c->up_count(), 1u);
    pool_->Release(cfg_, false);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(dead_port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    std::thread answer([lfd] {
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!read(c, buf, sizeof(buf));
      const char resp[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, resp, sizeof(resp) - 1);
      close(c);
    });
    EXPECT_TRUE(ReconnectAwsDownPass({cfg_}, *pool_));
    answer.join();
    close(lfd);
    c = pool_->Reference(cfg_, false);
    EXPECT_EQ(c->up_count(), 2u);
    pool_->Release(cfg_, false);
    EXPECT_TRUE(log.Contains("Bucket stat UP id=0"));
    EXPECT_FALSE(ReconnectAwsDownPass({cfg_}, *pool_));  // nothing down
  }

  // What boto3 reads back: the bytes, and the multipart object's metadata.
  std::string py = "for k in [";
  for (const auto& [k, v] : uploaded) py += "'" + k + "',";
  py +=
      "]:\n  o = s3.get_object(Bucket='bkt', Key=k)\n"
      "  print(k, o['Metadata'].get('zarn-old-etag-eid', '-'), o['Body'].read().hex())";
  std::istringstream out(moto_->Python(py, &ok));
  ASSERT_TRUE(ok);
  std::string key, meta, hex;
  size_t seen = 0;
  while (out >> key >> meta) {
    std::getline(out, hex);
    hex.erase(0, hex.find_first_not_of(' '));
    ++seen;
    EXPECT_TRUE(FromHex(hex) == uploaded[key]) << key;
    EXPECT_EQ(meta, key == "mp/obj" ? "prevETAGEIDX" : "-") << key;
  }
  EXPECT_EQ(seen, uploaded.size());

  pool_->Reclaim();
  EXPECT_EQ(S3Alloc::LiveBlocks(), live_before);
  const std::string text = log.Text();
  EXPECT_EQ(text.find(moto_->secret()), std::string::npos);
  EXPECT_EQ(text.find(moto_->access()), std::string::npos);
  EXPECT_EQ(text.find("SEEDED-SESSION-TOKEN"), std::string::npos);
}

TEST_F(AwsIOMoto, HostFailuresAndRefusals) {
  LogCapture log(LogCtx);
  moto_->Python("s3.put_object(Bucket='bkt', Key='k', Body=b'0123456789')");
  struct Row {
    const char* name;
    std::string host;
    std::string secret;
    uint8_t protocol;
    uint8_t head_status;
    uint32_t up_after;
    const char* line;
  } rows[] = {
      {"wrong secret: 129, no retry, the host stays up", moto_->endpoint(), "not-the-secret", 1,
       S3Status::S3Failed, 1, "Failed to head object=k err=15"},
      {"refused connection: kind 99, host down, 130", "127.0.0.1:" + std::to_string(dead_port_), moto_->secret(),
       1, S3Status::S3Transient, 0, "Bucket stat DOWN"},
      {"every host down: one request, 130",
       "127.0.0.1:" + std::to_string(dead_port_) + ",127.0.0.1:" + std::to_string(FreePort()), moto_->secret(), 1,
       S3Status::S3Transient, 0, ""},
      {"unset protocol: no client, 129", moto_->endpoint(), moto_->secret(), 255, S3Status::S3Failed, 0,
       "Refused S3 client of a bucket without protocol"},
  };
  uint32_t id = 20;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    S3BucketCfg cfg = cfg_;
    cfg.bucket_id = ++id;
    cfg.host = r.host;
    cfg.secret = r.secret;
    cfg.protocol = r.protocol;
    auto io = Bound(cfg);
    Context ctx;
    ctx.s3key = "k";
    EXPECT_EQ(io->HeadObject(ctx, false).value, r.head_status);
    auto c = pool_->Reference(cfg, false);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->up_count(), r.up_after);
    pool_->Release(cfg, false);
    if (*r.line) {
      EXPECT_TRUE(log.Contains(r.line));
    }
  }
  // A transfer-manager upload whose abort check answers true after a part
  // is aborted (133), and the store holds no object.
  {
    S3BucketCfg cfg = cfg_;
    cfg.bucket_id = 50;
    cfg.host = moto_->endpoint();
    auto io = CreateS3IO(2, pool_.get());
    std::atomic<int> asked{0};
    io->InitForOsd(9, 8, cfg, [&asked](uint16_t mds, uint16_t osd, bool) {
      ++asked;
      return mds == 9 && osd == 8;
    });
    const std::string data(200 * 1024, 'u');
    std::ofstream(dir_.path() + "/abort", std::ios::binary) << data;
    Context ctx;
    ctx.s3key = "aborted/obj";
    ctx.local_file = dir_.path() + "/abort";
    ctx.s3_size = static_cast<int64_t>(data.size());
    EXPECT_EQ(io->PutObject(ctx).value, S3Status::TransferAborted);
    EXPECT_GE(asked.load(), 1);
    EXPECT_TRUE(log.Contains("status=aborted"));
    Context h;
    h.s3key = "aborted/obj";
    EXPECT_EQ(io->HeadObject(h, false).value, S3Status::S3NotFound);
    io->InitForOsd(9, 8, cfg, [](uint16_t, uint16_t, bool) { return false; });
  }
  // Virtual-hosted addressing: the bucket rides in the host name, pinned to
  // the loopback address.
  {
    CurlHandlePool::SetResolvePins({"bkt.localhost:" + std::to_string(moto_->port()) + ":127.0.0.1"});
    S3BucketCfg cfg = cfg_;
    cfg.bucket_id = 40;
    cfg.host = "localhost:" + std::to_string(moto_->port());
    cfg.uri = 0;
    auto io = Bound(cfg);
    Context ctx;
    ctx.s3key = "k";
    ctx.len = 4;
    ctx.s3_off = 2;
    char* buf = nullptr;
    EXPECT_EQ(io->GetObjectToBuffer(ctx, &buf).value, S3Status::Ok);
    EXPECT_EQ(std::string(buf, 4), "2345");
    S3Alloc::Free(buf);
    CurlHandlePool::SetResolvePins({});
  }
  const std::string text = log.Text();
  EXPECT_EQ(text.find(moto_->secret()), std::string::npos);
  EXPECT_EQ(text.find(moto_->access()), std::string::npos);
  EXPECT_EQ(text.find("not-the-secret"), std::string::npos);
}

}  // namespace
