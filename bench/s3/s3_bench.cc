// The S3 layer's cost on its hot paths against a minimal loopback HTTP
// server inside the benchmark that serves and swallows bytes from memory:
// raw libcurl GET and PUT (the ceiling) beside GetObjectToBuffer (ranged)
// and PutJointObjectFromBuffer through the layer (signing, MD5, XML,
// rotation); and Reference/Release pairs of the client pool from many
// threads on one and on 64 bucket configurations. Bytes per second are in
// the "bytes_per_second" column.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "memory_s3_server.h"
#include "s3/aws_io.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/s3_alloc.h"

namespace {

constexpr size_t kObject = 8u << 20;

MemoryS3Server& Server() {
  static MemoryS3Server* s = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new MemoryS3Server(kObject);
  }();
  return *s;
}

S3BucketCfg Cfg(uint32_t id) {
  S3BucketCfg c;
  c.ver = 1;
  c.bucket_id = id;
  c.host = "127.0.0.1:" + std::to_string(Server().port());
  c.bucket_name = "bench";
  c.protocol = 1;
  c.uri = 1;
  c.access = "AK";
  c.secret = "SK";
  return c;
}

s3::AwsS3ClientPool& Pool() {
  static s3::AwsS3ClientPool pool(s3::AwsS3ClientPoolSettings{false, 4, 64u << 20, 8u << 20, 4, 64, 30000});
  return pool;
}

size_t Sink(char*, size_t s, size_t n, void*) { return s * n; }

struct Src {
  const char* p;
  size_t left;
};
size_t Source(char* buf, size_t s, size_t n, void* ud) {
  auto* src = static_cast<Src*>(ud);
  size_t k = std::min(s * n, src->left);
  std::memcpy(buf, src->p, k);
  src->p += k;
  src->left -= k;
  return k;
}

void BM_RawCurlGet(benchmark::State& st) {
  const size_t len = static_cast<size_t>(st.range(0));
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(Server().port()) + "/bench/obj";
  const std::string range = "0-" + std::to_string(len - 1);
  for (auto _ : st) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink);
    curl_easy_perform(h);
  }
  curl_easy_cleanup(h);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}

void BM_LayerGetToBuffer(benchmark::State& st) {
  const size_t len = static_cast<size_t>(st.range(0));
  auto io = s3::CreateS3IO(2, &Pool());
  S3BucketCfg cfg = Cfg(1);
  io->InitForOsd(0, 0, cfg, [](uint16_t, uint16_t, bool) { return false; });
  std::vector<char> buf(len);
  for (auto _ : st) {
    s3::Context ctx;
    ctx.s3key = "obj";
    ctx.len = len;
    char* p = buf.data();
    if (io->GetObjectToBuffer(ctx, &p) != s3::S3Status::Ok) st.SkipWithError("read failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}

void BM_RawCurlPut(benchmark::State& st) {
  const size_t len = static_cast<size_t>(st.range(0));
  std::vector<char> data(len, 'p');
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(Server().port()) + "/bench/obj?partNumber=1";
  // As the layer does: no 100-continue round trip.
  curl_slist* hdrs = curl_slist_append(nullptr, "Expect:");
  for (auto _ : st) {
    Src src{data.data(), len};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(len));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Source);
    curl_easy_setopt(h, CURLOPT_READDATA, &src);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_perform(h);
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(hdrs);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}

void BM_LayerPutFromBuffer(benchmark::State& st) {
  const size_t len = static_cast<size_t>(st.range(0));
  auto io = s3::CreateS3IO(2, &Pool());
  std::vector<char> data(len, 'p');
  s3::JointPutContext j;
  j.bcfg = Cfg(2);
  j.key = "obj";
  j.upload_id = "u";
  j.part_size = static_cast<uint32_t>(len);
  for (auto _ : st) {
    j.completed_parts.clear();
    if (io->PutJointObjectFromBuffer(j, data.data()) != s3::S3Status::Ok) st.SkipWithError("put failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}

void BM_ReferenceRelease(benchmark::State& st) {
  static std::vector<S3BucketCfg> cfgs = [] {
    std::vector<S3BucketCfg> v;
    for (uint32_t i = 0; i < 64; ++i) v.push_back(Cfg(100 + i));
    return v;
  }();
  const size_t n = static_cast<size_t>(st.range(0));
  size_t i = static_cast<size_t>(st.thread_index());
  for (auto _ : st) {
    const S3BucketCfg& c = cfgs[i++ % n];
    benchmark::DoNotOptimize(Pool().Reference(c, true));
    Pool().Release(c, true);
  }
  st.SetItemsProcessed(st.iterations());
}

}  // namespace

BENCHMARK(BM_RawCurlGet)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LayerGetToBuffer)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawCurlPut)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LayerPutFromBuffer)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_ReferenceRelease)->Arg(1)->Arg(64)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
