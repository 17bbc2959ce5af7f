// Round trips to the daemon's own node through the local node pool, next to
// the same request over loopback TCP to the daemon's own listener and a bare
// AF_UNIX socket-pair ping-pong of the same sizes, all in one process and one
// run.
//
// The daemon is an App built in this process (the module tests' harness) over
// one real osd directory under $ZARN_TEST_TMPDIR (else $TMPDIR, else /var/tmp;
// tmpfs makes the chunk reads cheaper than a real file system would). The
// request is a chunk read of --sizes bytes at a random aligned offset of one
// pre-written 8 MiB chunk, so the answer carries that many bytes of data.
// Through the pool each round trip acquires a connection, runs the read and
// releases it, as a caller inside the daemon does; over TCP each caller
// thread keeps its own connection; the socket pair echoes a request of the
// same length as the read request with an answer of the same length as the
// read answer, on one pair per caller thread.
//
// Each cell runs for --secs seconds (1.5) with 1 and 8 caller threads; the
// table shows ops/s, µs per round trip (wall time per op of one caller) and
// the ratios local/tcp and local/pair. Ends with 1 when a request fails.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app_modules.h"
#include "cluster/maps/osd_state_store.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "net/server/local_node_conn_pool.h"
#include "net/server/tcp_server_v2.h"
#include "net/sock/standard_socket.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

namespace {

constexpr int64_t kChunkBytes = 8 << 20;
const char* const kChunkId = "9A-1-1";
// A read request of this daemon's message form, id and path info included,
// and the answer's framing around the data; the pair echoes these lengths.
constexpr size_t kReqBytes = 120;
constexpr size_t kAnswerFraming = 48;

std::atomic<bool> g_failed{false};

struct Options {
  double secs = 1.5;
  std::vector<int64_t> sizes = {4096, 65536};
  std::vector<int> threads = {1, 8};
};

struct Cell {
  double ops_per_s = 0;
  double us_per_rt = 0;
};

ChunkTarget Target() {
  ChunkTarget t;
  t.osd = 1;
  t.session = 9;
  t.path_info.ownerId = 0x10;
  t.path_info.parentEntryId = "P";
  return t;
}

// One caller's loop: `op` runs one round trip and says whether it succeeded.
Cell RunThreads(int n, double secs, const std::function<std::function<bool()>(int)>& make_op) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<uint64_t> done(static_cast<size_t>(n), 0);
  std::vector<std::thread> th;
  std::atomic<int> ready{0};
  for (int i = 0; i < n; i++)
    th.emplace_back([&, i] {
      std::function<bool()> op = make_op(i);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      uint64_t k = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op()) {
          g_failed = true;
          break;
        }
        k++;
      }
      done[static_cast<size_t>(i)] = k;
    });
  while (ready.load() != n) std::this_thread::yield();
  auto t0 = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : th) t.join();
  double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t total = 0;
  for (uint64_t d : done) total += d;
  Cell c;
  c.ops_per_s = static_cast<double>(total) / el;
  c.us_per_rt = total == 0 ? 0 : el * 1e6 * n / static_cast<double>(total);
  return c;
}

bool ReadOnce(ChunkClient& c, std::mt19937_64& rng, int64_t size, std::string& buf) {
  const int64_t slots = kChunkBytes / size;
  int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(slots)) * size;
  int64_t got = -1;
  try {
    if (c.Read(Target(), kChunkId, off, size, buf.data(), &got) != 0 || got != size) {
      fprintf(stderr, "read of %lld at %lld answered %lld\n", static_cast<long long>(size),
              static_cast<long long>(off), static_cast<long long>(got));
      return false;
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "read failed: %s\n", e.what());
    return false;
  }
  return true;
}

bool FullIo(int fd, char* p, size_t n, bool write) {
  while (n > 0) {
    ssize_t r = write ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The ceiling: one socket pair per caller, the far end echoing the answer's
// length for every request it takes in full.
struct PairCeiling {
  std::vector<std::array<int, 2>> fds;
  std::vector<std::thread> echo;

  PairCeiling(int n, size_t answer) {
    for (int i = 0; i < n; i++) {
      std::array<int, 2> p{};
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()) != 0) abort();
      fds.push_back(p);
      echo.emplace_back([fd = p[1], answer] {
        std::string req(kReqBytes, '\0'), ans(answer, 'a');
        while (FullIo(fd, req.data(), req.size(), false) && FullIo(fd, ans.data(), ans.size(), true)) {
        }
      });
    }
  }
  ~PairCeiling() {
    for (auto& p : fds) ::shutdown(p[0], SHUT_RDWR);
    for (auto& t : echo) t.join();
    for (auto& p : fds) {
      ::close(p[0]);
      ::close(p[1]);
    }
  }
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--secs") {
      o.secs = std::atof(v.c_str());
    } else if (k == "--sizes") {
      o.sizes.clear();
      size_t at = 0;
      while (at < v.size()) {
        size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        o.sizes.push_back(std::atoll(v.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else {
      fprintf(stderr, "usage: %s [--secs S] [--sizes B,B...]\n", argv[0]);
      exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = Parse(argc, argv);
  for (int64_t s : opt.sizes)
    if (s <= 0 || kChunkBytes % s != 0) {
      fprintf(stderr, "sizes must divide %lld\n", static_cast<long long>(kChunkBytes));
      return 2;
    }
  int max_threads = 0;
  for (int n : opt.threads) max_threads = std::max(max_threads, n);
  // Enough local connections for every caller, and enough workers behind the
  // listener that TCP is not held back by the queue.
  AppModules m(1, {"nr_conn_listeners=2", "nr_work_queues=2", "nr_workers=8",
                   "nr_conn_socks_pernode=" + std::to_string(max_threads)});
  m.app().initLocalNode("self", 9);
  m.Start();
  m.app().osd_state_store()->AddIfNotExists(1, CombinedOsdState(OsdReachState_Up, OsdConsistencyState_Clean));
  m.app().set_ready_for_io(true);
  std::shared_ptr<Node> self = m.app().getAbstractNodeMapFromType(NODETYPE_Oss)->local_node();
  if (!self || !self->conn_pool) {
    fprintf(stderr, "the local node has no pool\n");
    return 1;
  }
  NodeConnPool* pool = self->conn_pool.get();
  const auto& nics = m.app().local_nic_list();
  for (const auto& l : m.app().stream_listeners())
    for (int i = 0; i < 500 && !l->running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  IpAddr lo;
  SocketTk::IpstrToAddr("127.0.0.1", &lo);
  {
    // The chunk every read lands in, written over the listener.
    StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
    s.Connect(lo, m.port());
    ChunkClient c(&s, 20000);
    std::string data(static_cast<size_t>(kChunkBytes), 'z');
    if (c.Write(Target(), kChunkId, 0, data.data(), kChunkBytes) != kChunkBytes) {
      fprintf(stderr, "writing the chunk failed\n");
      return 1;
    }
  }

  struct Row {
    int64_t size;
    int threads;
    Cell local, tcp, pair;
  };
  std::vector<Row> rows;
  for (int64_t size : opt.sizes)
    for (int n : opt.threads) {
      Row r{size, n, {}, {}, {}};
      r.local = RunThreads(n, opt.secs, [&](int i) {
        auto rng = std::make_shared<std::mt19937_64>(static_cast<uint64_t>(i) * 7919 + 1);
        auto buf = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
        return std::function<bool()>([&, rng, buf, size] {
          Socket* s = pool->AcquireSocket(self.get(), nics, true);
          if (s == nullptr) {
            fprintf(stderr, "no local connection\n");
            return false;
          }
          bool ok;
          {
            ChunkClient c(s, 20000);
            ok = ReadOnce(c, *rng, size, *buf);
          }
          if (ok)
            pool->ReleaseSocket(s);
          else
            pool->InvalidateSock(s);
          return ok;
        });
      });
      std::vector<std::unique_ptr<StandardSocket>> conns;
      for (int i = 0; i < n; i++) {
        conns.push_back(std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{}));
        conns.back()->Connect(lo, m.port());
        // As the daemon's own pooled connections are set up: without it a
        // request sent in two writes waits for the listener's delayed ACK.
        conns.back()->SetTcpNoDelay(true);
      }
      r.tcp = RunThreads(n, opt.secs, [&](int i) {
        auto rng = std::make_shared<std::mt19937_64>(static_cast<uint64_t>(i) * 7919 + 2);
        auto buf = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
        auto c = std::make_shared<ChunkClient>(conns[static_cast<size_t>(i)].get(), 20000);
        return std::function<bool()>([rng, buf, c, size] { return ReadOnce(*c, *rng, size, *buf); });
      });
      {
        PairCeiling pc(n, static_cast<size_t>(size) + kAnswerFraming);
        r.pair = RunThreads(n, opt.secs, [&](int i) {
          int fd = pc.fds[static_cast<size_t>(i)][0];
          auto req = std::make_shared<std::string>(kReqBytes, 'q');
          auto ans = std::make_shared<std::string>(static_cast<size_t>(size) + kAnswerFraming, '\0');
          return std::function<bool()>([fd, req, ans] {
            return FullIo(fd, req->data(), req->size(), true) && FullIo(fd, ans->data(), ans->size(), false);
          });
        });
      }
      rows.push_back(r);
      if (g_failed) break;
    }
  if (g_failed) return 1;

  printf("chunk read round trips, %.1f s per cell\n", opt.secs);
  printf("%8s %4s | %11s %8s | %11s %8s | %11s %8s | %9s %9s\n", "size", "thr", "local op/s", "local us",
         "tcp op/s", "tcp us", "pair op/s", "pair us", "local/tcp", "local/pair");
  for (const Row& r : rows)
    printf("%8lld %4d | %11.0f %8.1f | %11.0f %8.1f | %11.0f %8.1f | %8.2fx %8.0f%%\n",
           static_cast<long long>(r.size), r.threads, r.local.ops_per_s, r.local.us_per_rt, r.tcp.ops_per_s,
           r.tcp.us_per_rt, r.pair.ops_per_s, r.pair.us_per_rt,
           r.tcp.ops_per_s > 0 ? r.local.ops_per_s / r.tcp.ops_per_s : 0,
           r.pair.ops_per_s > 0 ? 100 * r.local.ops_per_s / r.pair.ops_per_s : 0);
  return 0;
}
