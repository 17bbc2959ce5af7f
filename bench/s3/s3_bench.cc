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

#include "s3/aws_io.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/s3_alloc.h"

namespace {

constexpr size_t kObject = 8u << 20;

// Answers GET (whole or ranged) from one block of memory, swallows PUT
// bodies, one thread per connection, keep-alive.
class MemoryServer {
 public:
  MemoryServer() : data_(kObject, 'b') {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 64);
    accept_ = std::thread([this] { Accept(); });
  }
  ~MemoryServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    for (auto& t : conns_) t.detach();
  }
  uint16_t port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[65536];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) return (void)close(c);
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t body = 0;
      if (auto p = Find(head, "content-length:"); p != std::string::npos)
        body = std::strtoull(head.c_str() + p + 15, nullptr, 10);
      while (in.size() < body) {
        ssize_t n = read(c, buf, std::min(sizeof(buf), body - in.size()));
        if (n <= 0) return (void)close(c);
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, body);
      size_t from = 0, to = kObject - 1;
      bool ranged = false;
      if (auto p = Find(head, "range: bytes="); p != std::string::npos) {
        ranged = true;
        char* e = nullptr;
        from = std::strtoull(head.c_str() + p + 13, &e, 10);
        if (e && *e == '-' && std::isdigit(static_cast<unsigned char>(e[1])))
          to = std::strtoull(e + 1, nullptr, 10);
      }
      std::string resp;
      if (head.rfind("GET", 0) == 0) {
        const size_t n = to - from + 1;
        resp = std::string(ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
               "ETag: \"e\"\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
        if (!WriteAll(c, resp.data(), resp.size()) || !WriteAll(c, data_.data() + from, n)) return (void)close(c);
      } else {
        resp = "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 0\r\n\r\n";
        if (!WriteAll(c, resp.data(), resp.size())) return (void)close(c);
      }
    }
  }
  static size_t Find(const std::string& head, const char* name) {
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower.find(name);
  }
  static bool WriteAll(int c, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(c, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  std::string data_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

MemoryServer& Server() {
  static MemoryServer* s = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new MemoryServer();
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

AwsS3ClientPool& Pool() {
  static AwsS3ClientPool pool(AwsS3ClientPoolSettings{false, 4, 64u << 20, 8u << 20, 4, 64, 30000});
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
  auto io = tiering::CreateS3IO(2, &Pool());
  S3BucketCfg cfg = Cfg(1);
  io->InitForOsd(0, 0, cfg, [](uint16_t, uint16_t, bool) { return false; });
  std::vector<char> buf(len);
  for (auto _ : st) {
    tiering::Context ctx;
    ctx.s3key = "obj";
    ctx.len = len;
    char* p = buf.data();
    if (io->GetObjectToBuffer(ctx, &p) != tiering::Status::Ok) st.SkipWithError("read failed");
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
  auto io = tiering::CreateS3IO(2, &Pool());
  std::vector<char> data(len, 'p');
  tiering::JointPutContext j;
  j.bcfg = Cfg(2);
  j.key = "obj";
  j.upload_id = "u";
  j.part_size = static_cast<uint32_t>(len);
  for (auto _ : st) {
    j.completed_parts.clear();
    if (io->PutJointObjectFromBuffer(j, data.data()) != tiering::Status::Ok) st.SkipWithError("put failed");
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
