// Chunk write and read throughput over loopback TCP for 4 KiB, 64 KiB and
// 1 MiB requests with 1 and 8 client connections, against the real chunk
// handlers serving a temporary osd directory on disk; in the same run the
// raw loopback TCP throughput and the raw file write and read throughput
// for the same sizes, and the ratio of each chunk figure to its raw one.
// The osd directory goes under $ZARN_TEST_TMPDIR (else the current one).
//
// By default the handlers run in this process. With --daemon the chunk
// requests go to the real zarn-oss instead, started with the mgr stand-in on
// loopback ports (--oss / --mgr name the binaries, --ready-timeout the wait
// for "Service ready for io" in seconds, 30 by default; --osd the osd id).
// When the daemon is not ready in time the run says why and ends with 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/socket_tk.h"
#include "daemon_under_test.h"
#include "handlers/chunk/chunk_client.h"
#include "net/sock/standard_socket.h"
#include "support/chunk/chunk_handler_rig.h"

namespace {

constexpr uint16_t kOsd = ChunkHandlerRig::kOsd;
constexpr int64_t kBytesPerConn = 32 << 20;  // per connection and run
constexpr uint32_t kBufSize = 4 << 20;

std::string BaseDir() {
  const char* t = getenv("ZARN_TEST_TMPDIR");
  std::string base = t && *t ? t : ".";
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  char tmpl[4096];
  snprintf(tmpl, sizeof(tmpl), "%s/chunkbench-XXXXXX", base.c_str());
  if (!mkdtemp(tmpl)) {
    fprintf(stderr, "cannot make a directory under %s: %s\n", base.c_str(), strerror(errno));
    abort();
  }
  return tmpl;
}

// The handlers with their stores on a temporary osd, served on loopback:
// one thread per accepted connection, as a listener hands it to a worker.
class Server {
 public:
  Server() : dir_(BaseDir()) {
    std::string chunks = dir_ + "/chunks";
    mkdir(chunks.c_str(), 0777);
    chunk_fd_ = open(chunks.c_str(), O_RDONLY | O_DIRECTORY);
    rig_.env.osd.osd_fd = [this](uint16_t o, OsdFDType kind) {
      return UniqueFd(o == kOsd && kind == OsdFDType::kChunkFD ? fcntl(chunk_fd_, F_DUPFD_CLOEXEC, 0) : -1);
    };
    rig_.env.osd.consistency = [](uint16_t o, uint32_t* s) {
      *s = 0;
      return o == kOsd;
    };
    listen_ = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    listen_->SetSoReuseAddr(true);
    IpAddr lo;
    SocketTk::IpstrToAddr("127.0.0.1", &lo);
    listen_->Bind(lo, 0);
    listen_->Listen();
    sockaddr_in sa{};
    socklen_t l = sizeof(sa);
    getsockname(listen_->GetFD(), reinterpret_cast<sockaddr*>(&sa), &l);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(listen_->GetFD(), SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    close(chunk_fd_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }
  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  void Accept() {
    while (!stop_) {
      Socket* s = nullptr;
      try {
        sockaddr_storage ss{};
        uint32_t sl = sizeof(ss);
        s = listen_->Accept(reinterpret_cast<sockaddr*>(&ss), &sl);
      } catch (const SocketException&) {
        return;
      }
      std::lock_guard<std::mutex> g(mu_);
      conns_.emplace_back([this, s] { Serve(std::unique_ptr<Socket>(s)); });
    }
  }
  void Serve(std::unique_ptr<Socket> sock) {
    char* out = static_cast<char*>(aligned_alloc(4096, kBufSize));
    char* in = static_cast<char*>(aligned_alloc(4096, 64 * 1024));
    ServeBuffers bufs{in, 64 * 1024, out, kBufSize};
    while (ServeOneRequest(*sock, rig_.factory, bufs, 60000) == ServeResult::kHandled) {
    }
    free(out);
    free(in);
  }

  std::string dir_;
  int chunk_fd_ = -1;
  ChunkHandlerRig rig_;
  std::unique_ptr<StandardSocket> listen_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

Server& TheServer() {
  static Server s;
  return s;
}

// The real daemon when --daemon was given; else the chunk requests go to the
// in-process server.
DaemonUnderTest* g_daemon = nullptr;
uint16_t g_osd = kOsd;

uint16_t ChunkPort() { return g_daemon ? g_daemon->tcp_port() : TheServer().port(); }
// Raw file figures are taken on the disk the osd is on.
const std::string& RawDir() { return g_daemon ? g_daemon->dir() : TheServer().dir(); }

std::unique_ptr<StandardSocket> Connect(uint16_t port) {
  auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr lo;
  SocketTk::IpstrToAddr("127.0.0.1", &lo);
  s->Connect(lo, port);
  s->SetTcpNoDelay(true);
  return s;
}

ChunkTarget Target(int conn) {
  ChunkTarget t;
  t.osd = g_osd;
  t.session = static_cast<uint32_t>(100 + conn);
  t.path_info.ownerId = 1;
  t.path_info.parentEntryId = "bench";
  return t;
}

// Runs `fn(conn)` on `conns` threads at once; the time of the slowest.
template <class F>
double Parallel(int conns, F fn) {
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (int c = 0; c < conns; ++c) ts.emplace_back([&, c] { fn(c); });
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Marks the run failed and says why, once per run.
void Fail(std::atomic<bool>* failed, const char* why) {
  if (!failed->exchange(true)) fprintf(stderr, "chunk request failed: %s\n", why);
}

void ChunkIo(benchmark::State& state, bool write) {
  const int64_t size = state.range(0);
  const int conns = static_cast<int>(state.range(1));
  std::vector<std::unique_ptr<StandardSocket>> socks;
  try {
    for (int c = 0; c < conns; ++c) socks.push_back(Connect(ChunkPort()));
  } catch (const SocketException& e) {
    fprintf(stderr, "cannot connect to the chunk server: %s\n", e.what());
    state.SkipWithError("cannot connect to the chunk server");
    return;
  }
  std::string data(static_cast<size_t>(size), 'x');
  const int64_t per = kBytesPerConn / size;
  std::atomic<bool> failed{false};
  // Reads need the chunks to exist.
  if (!write)
    Parallel(conns, [&](int c) {
      ChunkClient cl(socks[c].get());
      try {
        for (int64_t i = 0; i < per && !failed; ++i)
          if (cl.Write(Target(c), "r" + std::to_string(size), i * size, data.data(), size) != size) failed = true;
      } catch (const SocketException& e) {
        Fail(&failed, e.what());
      }
    });
  for (auto _ : state) {
    double sec = Parallel(conns, [&](int c) {
      ChunkClient cl(socks[c].get());
      std::vector<char> buf(static_cast<size_t>(size));
      // A refused request or a dropped connection ends this connection's
      // run; the others finish theirs, and the run is reported as failed.
      try {
        for (int64_t i = 0; i < per && !failed; ++i) {
          if (write) {
            if (cl.Write(Target(c), "w" + std::to_string(size), i * size, data.data(), size) != size)
              failed = true;
          } else {
            int64_t got = 0;
            if (cl.Read(Target(c), "r" + std::to_string(size), i * size, size, buf.data(), &got) != 0 ||
                got != size)
              failed = true;
          }
        }
      } catch (const SocketException& e) {
        Fail(&failed, e.what());
      }
    });
    state.SetIterationTime(sec);
  }
  if (failed) state.SkipWithError("a chunk request failed");
  state.SetBytesProcessed(state.iterations() * per * size * conns);
}

// Raw loopback TCP: the same request sizes, each answered by an 8-byte word.
void RawTcp(benchmark::State& state) {
  const int64_t size = state.range(0);
  const int conns = static_cast<int>(state.range(1));
  const int64_t per = kBytesPerConn / size;
  std::vector<std::unique_ptr<StandardSocket>> a(conns), b(conns);
  StandardSocket listen(AF_INET, SOCK_STREAM, 0, {});
  IpAddr lo;
  SocketTk::IpstrToAddr("127.0.0.1", &lo);
  listen.Bind(lo, 0);
  listen.Listen();
  sockaddr_in sa{};
  socklen_t l = sizeof(sa);
  getsockname(listen.GetFD(), reinterpret_cast<sockaddr*>(&sa), &l);
  for (int c = 0; c < conns; ++c) {
    a[c] = Connect(ntohs(sa.sin_port));
    sockaddr_storage ss{};
    uint32_t sl = sizeof(ss);
    b[c].reset(static_cast<StandardSocket*>(listen.Accept(reinterpret_cast<sockaddr*>(&ss), &sl)));
    b[c]->SetTcpNoDelay(true);
  }
  std::string data(static_cast<size_t>(size), 'x');
  for (auto _ : state) {
    std::vector<std::thread> echo;
    for (int c = 0; c < conns; ++c)
      echo.emplace_back([&, c] {
        std::vector<char> buf(static_cast<size_t>(size));
        for (int64_t i = 0; i < per; ++i) {
          b[c]->RecvExactT(buf.data(), static_cast<uint64_t>(size), 0, 60000);
          int64_t w = size;
          b[c]->Send(&w, 8, 0);
        }
      });
    double sec = Parallel(conns, [&](int c) {
      for (int64_t i = 0; i < per; ++i) {
        a[c]->Send(data.data(), static_cast<uint64_t>(size), 0);
        int64_t w;
        a[c]->RecvExactT(&w, 8, 0, 60000);
      }
    });
    for (auto& t : echo) t.join();
    state.SetIterationTime(sec);
  }
  state.SetBytesProcessed(state.iterations() * per * size * conns);
}

// Raw file I/O on the same disk: pwrite / pread of the same sizes, one file
// per thread.
void RawFile(benchmark::State& state, bool write) {
  const int64_t size = state.range(0);
  const int conns = static_cast<int>(state.range(1));
  const int64_t per = kBytesPerConn / size;
  const std::string& dir = RawDir();
  std::vector<int> fds(conns);
  for (int c = 0; c < conns; ++c) {
    std::string p = dir + "/raw" + std::to_string(c) + "_" + std::to_string(size);
    fds[c] = open(p.c_str(), O_RDWR | O_CREAT, 0666);
  }
  std::string data(static_cast<size_t>(size), 'x');
  if (!write)
    for (int c = 0; c < conns; ++c)
      for (int64_t i = 0; i < per; ++i)
        if (pwrite(fds[c], data.data(), size, i * size) != size) state.SkipWithError("pwrite");
  for (auto _ : state) {
    double sec = Parallel(conns, [&](int c) {
      std::vector<char> buf(static_cast<size_t>(size));
      for (int64_t i = 0; i < per; ++i) {
        ssize_t r =
            write ? pwrite(fds[c], data.data(), size, i * size) : pread(fds[c], buf.data(), size, i * size);
        benchmark::DoNotOptimize(r);
      }
    });
    state.SetIterationTime(sec);
  }
  for (int fd : fds) close(fd);
  state.SetBytesProcessed(state.iterations() * per * size * conns);
}

void BM_ChunkWrite(benchmark::State& s) { ChunkIo(s, true); }
void BM_ChunkRead(benchmark::State& s) { ChunkIo(s, false); }
void BM_RawTcp(benchmark::State& s) { RawTcp(s); }
void BM_RawFileWrite(benchmark::State& s) { RawFile(s, true); }
void BM_RawFileRead(benchmark::State& s) { RawFile(s, false); }

void Args(benchmark::internal::Benchmark* b) {
  for (int64_t size : {4096, 65536, 1 << 20})
    for (int conns : {1, 8}) b->Args({size, conns});
  b->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RawTcp)->Apply(Args);
BENCHMARK(BM_RawFileWrite)->Apply(Args);
BENCHMARK(BM_RawFileRead)->Apply(Args);
BENCHMARK(BM_ChunkWrite)->Apply(Args);
BENCHMARK(BM_ChunkRead)->Apply(Args);

// Keeps each run's throughput and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) failed.push_back(r.benchmark_name() + ": " + r.error_message);
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) bps[r.benchmark_name()] = it->second;
    }
  }
  std::map<std::string, double> bps;
  std::vector<std::string> failed;  // runs that ended with an error
};

// Takes this bench's own options out of argv; false on a bad one.
struct Options {
  bool daemon = false;
  std::string oss, mgr;
  int ready_timeout_s = 30;
};

bool TakeOptions(int* argc, char** argv, Options* o) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string a = argv[i];
    bool has_next = i + 1 < *argc;
    if (a == "--daemon")
      o->daemon = true;
    else if (a == "--oss" && has_next)
      o->oss = argv[++i];
    else if (a == "--mgr" && has_next)
      o->mgr = argv[++i];
    else if (a == "--ready-timeout" && has_next)
      o->ready_timeout_s = atoi(argv[++i]);
    else if (a == "--osd" && has_next)
      g_osd = static_cast<uint16_t>(atoi(argv[++i]));
    else if (a == "--oss" || a == "--mgr" || a == "--ready-timeout" || a == "--osd")
      return false;
    else
      argv[out++] = argv[i];
  }
  *argc = out;
  argv[out] = nullptr;
  return o->ready_timeout_s > 0;
}

// The build tree's binaries, found from this one's place in it.
std::string BuildPath(const char* self, const std::string& rel) {
  std::string p = self;
  // bench/handlers/chunk/<this> -> the build directory
  for (int up = 0; up < 4; ++up) {
    size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "." : p.substr(0, slash);
  }
  return p + "/" + rel;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!TakeOptions(&argc, argv, &opt)) {
    fprintf(stderr,
            "usage: bench_chunk_data [--daemon [--oss BIN] [--mgr BIN] [--ready-timeout S] [--osd N]] "
            "[benchmark options]\n");
    return 2;
  }
  std::unique_ptr<DaemonUnderTest> daemon;
  if (opt.daemon) {
    std::string self = argv[0];
    char* rp = realpath(argv[0], nullptr);
    if (rp) {
      self = rp;
      free(rp);
    }
    if (opt.oss.empty()) opt.oss = BuildPath(self.c_str(), "src/app/zarn-oss");
    if (opt.mgr.empty()) opt.mgr = BuildPath(self.c_str(), "tools/mgr-stand-in/zarn-mgr-stand-in");
    const char* t = getenv("ZARN_TEST_TMPDIR");
    daemon = std::make_unique<DaemonUnderTest>(opt.oss, opt.mgr, t && *t ? t : ".", g_osd);
    printf("starting %s and %s; waiting up to %d s for \"Service ready for io\"\n", opt.oss.c_str(),
           opt.mgr.c_str(), opt.ready_timeout_s);
    fflush(stdout);
    if (!daemon->Start(opt.ready_timeout_s)) {
      fprintf(stderr, "the daemon is not ready: %s\n%s", daemon->why().c_str(), daemon->Tail(20).c_str());
      return 1;
    }
    printf("zarn-oss ready on 127.0.0.1:%u, run directory %s\n", daemon->tcp_port(), daemon->dir().c_str());
    g_daemon = daemon.get();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\nchunk figures from %s\n", g_daemon ? "zarn-oss on loopback" : "the handlers in this process");
  printf("%-10s %-6s %12s %12s %8s %12s %12s %8s %12s %8s\n", "size", "conns", "chunk_w", "file_w", "w/file",
         "chunk_r", "file_r", "r/file", "tcp", "w/tcp");
  for (int64_t size : {4096, 65536, 1 << 20})
    for (int conns : {1, 8}) {
      std::string suffix = "/" + std::to_string(size) + "/" + std::to_string(conns) + "/iterations:2/manual_time";
      auto get = [&](const char* n) {
        auto it = rep.bps.find(std::string(n) + suffix);
        return it == rep.bps.end() ? 0.0 : it->second / 1048576.0;
      };
      double cw = get("BM_ChunkWrite"), fw = get("BM_RawFileWrite"), cr = get("BM_ChunkRead"),
             fr = get("BM_RawFileRead"), tcp = get("BM_RawTcp");
      printf("%-10lld %-6d %10.1fM %10.1fM %8.2f %10.1fM %10.1fM %8.2f %10.1fM %8.2f\n",
             static_cast<long long>(size), conns, cw, fw, fw > 0 ? cw / fw : 0, cr, fr, fr > 0 ? cr / fr : 0, tcp,
             tcp > 0 ? cw / tcp : 0);
    }
  benchmark::Shutdown();
  // A run whose requests failed measured nothing: the exit code says so, so
  // a script comparing figures does not take them for real.
  for (const std::string& f : rep.failed) fprintf(stderr, "FAILED %s\n", f.c_str());
  return rep.failed.empty() ? 0 : 1;
}
