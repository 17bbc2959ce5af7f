// Cold reads of tiered erasure-coded chunks through one zarn-oss whose three
// osds are a 2+1 group (1 MiB tier blocks, 256 KiB EC blocks) with moto as
// one bucket and the S3 benchmarks' memory server as another (one mgr
// stand-in). Each cold stripe read of a whole block
// costs the master's GET, the split and parity, its own share and two
// pushes; measured with 1 reader over the blocks of one chunk and with 8
// readers on distinct blocks of another, from each server. Printed: the
// mean time of one cold
// read (the first data word comes after the whole fetch, so it is the time
// to first byte), MiB/s; in the same run the ceilings: GetObjectToBuffer of
// the same blocks from the same servers through the S3 layer, and warm
// stripe reads of the same blocks (now served from the osds' cache files),
// and the ratios. Needs moto (skips otherwise). Options: --blocks N per
// chunk (default 16). KEEP=1 keeps the files; LOG_LEVEL=4 has the daemon
// log at DBG (the fetch's steps with their times, for profiling).
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "memory_s3_server.h"
#include "net/sock/standard_socket.h"
#include "s3/aws_io.h"
#include "s3/aws_s3_client_pool.h"
#include "support/process/daemon_instance.h"
#include "support/process/moto_server.h"

namespace {

using namespace std::chrono_literals;
constexpr int64_t kMiB = 1 << 20;
constexpr int32_t kE = 256 * 1024;
constexpr uint32_t kMotoBucket = 5;
constexpr uint32_t kMemoryBucket = 6;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string BuildPath(const char* self, const std::string& rel) {
  std::string p = self;
  for (int up = 0; up < 3; ++up) {
    size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "." : p.substr(0, slash);
  }
  return p + "/" + rel;
}

PathInfo Where() {
  PathInfo pi;
  pi.ownerId = 5;
  pi.parentEntryId = "bench";
  return pi;
}

// One whole-block stripe read through the master; false on any failure.
bool ReadBlock(uint16_t port, uint32_t bucket, const std::string& chunk, int64_t b, int64_t size,
               std::vector<char>& buf) {
  try {
    auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    IpAddr ip;
    SocketTk::IpstrToAddr("127.0.0.1", &ip);
    s->Connect(ip, port);
    s->SetTcpNoDelay(true);
    ChunkS3Info s3;
    s3.s3i.buckets.default_bucket_id = bucket;
    s3.s3i.ons3 = 1;
    s3.s3i.strip = static_cast<int32_t>(kMiB);
    s3.s3i.s3size = size;
    s3.s3off = b * kMiB;
    ChunkTarget t;
    t.osd = 1;
    t.session = 3;
    t.path_info = Where();
    t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
    t.ec_block_size = kE;
    t.s3 = &s3;
    t.stripe_width = 1;
    int64_t got = 0;
    int64_t word = ChunkClient(s.get(), 60000).Read(t, chunk, b * kMiB, kMiB, buf.data(), &got);
    return word == 0 && got == kMiB;
  } catch (const std::exception& e) {
    fprintf(stderr, "read failed: %s\n", e.what());
    return false;
  }
}

// Seconds for `blocks` reads split over `readers` threads; -1 on a failure.
template <class Fn>
double Timed(int readers, int64_t blocks, Fn one) {
  std::atomic<bool> ok{true};
  double t0 = Now();
  std::vector<std::thread> th;
  for (int r = 0; r < readers; ++r)
    th.emplace_back([&, r] {
      std::vector<char> buf(kMiB);
      for (int64_t b = r; b < blocks; b += readers)
        if (!one(b, buf)) ok = false;
    });
  for (auto& t : th) t.join();
  return ok ? Now() - t0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t blocks = 16;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--blocks") blocks = std::max<int64_t>(1, atoll(argv[++i]));
  if (std::string why = MotoServer::Unavailable(); !why.empty()) {
    fprintf(stderr, "skipped: %s\n", why.c_str());
    return 0;
  }
  std::string self = argv[0];
  if (char* rp = realpath(argv[0], nullptr)) {
    self = rp;
    free(rp);
  }
  const std::string oss = BuildPath(self.c_str(), "src/app/zarn-oss");
  const std::string mgr_bin = BuildPath(self.c_str(), "tools/mgr-stand-in/zarn-mgr-stand-in");
  const char* t = getenv("ZARN_TEST_TMPDIR");
  const std::string base = t && *t ? t : BuildPath(self.c_str(), "test-tmp");
  std::filesystem::create_directories(base);
  std::string tmpl = std::filesystem::absolute(base).string() + "/tierbench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      if (getenv("KEEP") == nullptr) std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};
  for (const char* d : {"/mgr", "/d", "/moto"}) std::filesystem::create_directories(dir + d);

  MotoServer moto(dir + "/moto", {"tier"});
  if (!moto.ready()) {
    fprintf(stderr, "moto did not start: %s\n", moto.error().c_str());
    return 1;
  }
  const int64_t size = blocks * kMiB;
  MemoryS3Server memory(static_cast<size_t>(size));
  const std::string memory_host = "127.0.0.1:" + std::to_string(memory.port());
  {
    std::string obj(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < obj.size(); ++i) obj[i] = static_cast<char>(i * 131 + i / 4099);
    std::ofstream(dir + "/obj", std::ios::binary) << obj;
    PathInfo pi = Where();
    std::string code;
    for (const char* c : {"one", "eight", "raw"})
      code += "s3.upload_file('" + dir + "/obj', 'tier', 'ec/" + StorageTk::GetFileChunkPath(&pi, c) + "')\n";
    bool ok = false;
    moto.Python(code, &ok);
    if (!ok) {
      fprintf(stderr, "seeding failed\n");
      return 1;
    }
  }
  StandInProcess mgr(mgr_bin, dir + "/mgr");
  if (!mgr.Start(
          {"peer_oss_id=0", "ec_groups=1:2:1:1:1/2/3", "osd_states=1:0:0,2:0:0,3:0:0", "osd_states_default=0:0",
           "tier_buckets=5@" + moto.endpoint() + "@tier,6@" + memory_host + "@mem",
           "tier_access=" + moto.access(), "tier_secret=" + moto.secret()},
          5s)) {
    fprintf(stderr, "the mgr stand-in did not listen\n");
    return 1;
  }
  DaemonOptions o;
  o.node_name = "tier-bench";
  o.node_id = 41;
  o.nr_osds = 3;
  o.osd_ids = {1, 2, 3};
  o.clean_start = true;
  o.numa_tree = false;
  if (const char* l = getenv("LOG_LEVEL"); l && *l) o.args.push_back(std::string("log_level=") + l);
  DaemonInstance d(oss, dir + "/d", mgr, o);
  if (!d.StartReady(60s)) {
    fprintf(stderr, "the daemon did not start: %s\n", d.why().c_str());
    return 1;
  }

  auto cold = [&](const char* chunk, int readers, uint32_t bucket = kMotoBucket) {
    return Timed(readers, blocks, [&](int64_t b, std::vector<char>& buf) {
      return ReadBlock(d.port(), bucket, chunk, b, size, buf);
    });
  };
  const double one = cold("one", 1);
  const double eight = cold("eight", 8);
  const double warm1 = cold("one", 1);
  const double warm8 = cold("eight", 8);
  const double mem1 = cold("memory-one", 1, kMemoryBucket);
  const double mem8 = cold("memory-eight", 8, kMemoryBucket);

  // The ceiling: the same blocks of the same server through the S3 layer.
  s3::AwsS3ClientPool pool(s3::AwsS3ClientPoolSettings{true, 4, 50u << 20, 8u << 20, 4, 64, 30000});
  S3BucketCfg cfg;
  cfg.bucket_id = 99;
  cfg.host = moto.endpoint();
  cfg.bucket_name = "tier";
  cfg.protocol = 1;
  cfg.uri = 1;
  cfg.region = "us-east-1";
  cfg.access = moto.access();
  cfg.secret = moto.secret();
  cfg.type = 2;
  s3::S3IO::InitParser();
  PathInfo pi = Where();
  const std::string raw_key = "ec/" + StorageTk::GetFileChunkPath(&pi, "raw");
  S3BucketCfg mem_cfg = cfg;
  mem_cfg.bucket_id = 98;
  mem_cfg.host = memory_host;
  mem_cfg.bucket_name = "mem";
  auto get = [&](int readers, const S3BucketCfg& c) {
    return Timed(readers, blocks, [&](int64_t b, std::vector<char>& buf) {
      auto io = s3::CreateS3IO(2, &pool);
      S3BucketCfg use = c;
      io->InitForOsd(0, 0, use, [](uint16_t, uint16_t, bool) { return false; });
      s3::Context ctx;
      ctx.s3key = raw_key;
      ctx.s3_off = static_cast<uint64_t>(b * kMiB);
      ctx.len = kMiB;
      char* p = buf.data();
      return io->GetObjectToBuffer(ctx, &p) == s3::S3Status::Ok;
    });
  };
  const double raw1 = get(1, cfg);
  const double raw8 = get(8, cfg);
  const double rawm1 = get(1, mem_cfg);
  const double rawm8 = get(8, mem_cfg);
  d.Stop(30s);

  auto mibs = [&](double s) { return s > 0 ? static_cast<double>(blocks) / s : 0.0; };
  auto ms = [&](double s, int readers) {
    return s > 0 ? s * 1000.0 * readers / static_cast<double>(blocks) : 0.0;
  };
  printf("tiered EC 2+1 cold stripe reads, %lld blocks of 1 MiB, moto and a memory server on loopback\n",
         static_cast<long long>(blocks));
  printf("%-34s %10s %12s\n", "", "MiB/s", "ms per read");
  printf("%-34s %10.1f %12.1f\n", "cold, 1 reader", mibs(one), ms(one, 1));
  printf("%-34s %10.1f %12.1f\n", "cold, 8 readers", mibs(eight), ms(eight, 8));
  printf("%-34s %10.1f %12.1f\n", "GetObjectToBuffer, 1 thread", mibs(raw1), ms(raw1, 1));
  printf("%-34s %10.1f %12.1f\n", "GetObjectToBuffer, 8 threads", mibs(raw8), ms(raw8, 8));
  printf("%-34s %10.1f %12.1f\n", "cold from memory, 1 reader", mibs(mem1), ms(mem1, 1));
  printf("%-34s %10.1f %12.1f\n", "cold from memory, 8 readers", mibs(mem8), ms(mem8, 8));
  printf("%-34s %10.1f %12.1f\n", "memory GetObjectToBuffer, 1 thread", mibs(rawm1), ms(rawm1, 1));
  printf("%-34s %10.1f %12.1f\n", "memory GetObjectToBuffer, 8 threads", mibs(rawm8), ms(rawm8, 8));
  printf("%-34s %10.1f %12.1f\n", "warm stripe reads, 1 reader", mibs(warm1), ms(warm1, 1));
  printf("%-34s %10.1f %12.1f\n", "warm stripe reads, 8 readers", mibs(warm8), ms(warm8, 8));
  if (raw1 > 0 && raw8 > 0 && warm1 > 0 && warm8 > 0)
    printf("ratios: cold/GET 1: %.2f  8: %.2f   cold/warm 1: %.2f  8: %.2f\n", mibs(one) / mibs(raw1),
           mibs(eight) / mibs(raw8), mibs(one) / mibs(warm1), mibs(eight) / mibs(warm8));
  if (rawm1 > 0 && rawm8 > 0 && mem1 > 0 && mem8 > 0)
    printf("memory server ratios: cold/GET 1: %.2f  8: %.2f\n", mibs(mem1) / mibs(rawm1),
           mibs(mem8) / mibs(rawm8));
  return one > 0 && eight > 0 && mem1 > 0 && mem8 > 0 ? 0 : 1;
}
