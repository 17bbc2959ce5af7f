// Stress load with an expected-state oracle: many connections write and
// read fixed-size, self-describing blocks of a bounded set of chunks on one
// daemon, from a seed it prints and takes back (each connection's choices
// follow the seed; how they interleave is the scheduler's). Every
// acknowledged write and every write whose outcome is unknown goes into the
// oracle; at the end (or with --verify-only, after a restart) every chunk is
// read back and each block that is not what the oracle allows is reported
// with its chunk, range, expected and found. The oracle is saved to --oracle
// and, when that file exists, loaded first, so a kill driver can carry one
// oracle through many daemon lives.
//
//   zarn-stress [--host H] [--port P] [--osd N] [--seed S] [--conns N]
//               [--ops N | --seconds S] [--chunks N] [--blocks N]
//               [--block-size B] [--max-op-blocks N] [--write-pct P]
//               [--sync] [--direct] [--buffered-check] [--oracle FILE]
//               [--session BASE] [--owner HEX] [--parent ID] [--verify-only]
//               [--hostile N] [--hostile-only KIND,...] [--idle N] [--pid PID]
//
// --hostile N adds N connections that attack the daemon beside the load
// (hostile.h) and --idle N holds N connections that send nothing; --pid
// names the daemon, whose resident set and open descriptors are printed
// before the load and after every connection closed. Once the connections
// are gone the daemon may keep open only what its sessions hold between
// requests: one descriptor per chunk for each load connection's session
// and the read-back's, so the count may grow by at most
// (conns + 1) * chunks + kFdSlack over the run.
//
// Exit codes: 0 all good; 1 a mismatch (or a read the daemon refused while
// verifying); 2 usage; 3 the load got error answers; 4 the daemon went away
// during the load (the oracle is saved, with the writes in flight in doubt);
// 5 a hostile request got an answer a sound daemon never gives; 6 the
// daemon kept more descriptors than that bound.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "hostile.h"
#include "net/sock/standard_socket.h"
#include "oracle.h"
#include "tools/common/client_conn.h"

namespace {

using stress::Oracle;
using stress::Verdict;

// Descriptors the daemon may open for itself over a run beside those of the
// sessions (its log, its key-value files, a connection to the mgr).
constexpr int64_t kFdSlack = 64;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 7002;
  uint16_t osd = 1;
  uint64_t seed = 0;
  bool has_seed = false;
  int conns = 8;
  int64_t ops = 2000;
  double seconds = 0;
  stress::Shape shape;
  uint32_t max_op_blocks = 8;
  int write_pct = 60;
  bool sync = false;
  bool direct = false;
  bool strict = true;
  bool verify_only = false;
  std::string oracle_path;
  uint32_t session = 100;
  uint32_t owner = 0x5;
  std::string parent = "stress";
  int max_lines = 50;
  int hostile = 0;
  std::string hostile_only;
  int idle = 0;
  pid_t pid = 0;
};

int Usage() {
  fprintf(
      stderr,
      "usage: zarn-stress [--host H] [--port P] [--osd N] [--seed S] [--conns N] [--ops N | --seconds S]\n"
      "                   [--chunks N] [--blocks N] [--block-size B] [--max-op-blocks N] [--write-pct P]\n"
      "                   [--sync] [--direct] [--buffered-check] [--oracle FILE] [--session BASE]\n"
      "                   [--owner HEX] [--parent ID] [--verify-only] [--hostile N] [--hostile-only KIND,...]\n"
      "                   [--idle N] [--pid PID]\n");
  return 2;
}

std::unique_ptr<StandardSocket> Connect(const Options& o) {
  ClientConnOptions conn;
  conn.host = o.host;
  conn.port = o.port;
  return OpenChannel(conn, true);
}

ChunkTarget Target(const Options& o, uint32_t session) {
  ChunkTarget t;
  t.osd = o.osd;
  t.session = session;
  t.path_info.ownerId = o.owner;
  t.path_info.parentEntryId = o.parent;
  t.write_flags = WriteChunkMsg::kReadWriteIntent;
  if (o.sync) t.write_flags |= WriteChunkMsg::kSyncIO;
  if (o.direct) t.write_flags |= WriteChunkMsg::kDirectIO;
  // A client opens a file once for both: the reads carry the same bits.
  t.read_flags = t.write_flags;
  return t;
}

std::string Describe(uint64_t stamp) {
  if (stamp == 0) return "zeros";
  if (stamp == stress::kGarbage) return "bytes never written";
  return "write#" + std::to_string(stamp);
}

const char* VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kOk: return "ok";
    case Verdict::kStale: return "older write (allowed unsynced)";
    case Verdict::kLost: return "acknowledged write lost";
    case Verdict::kNeverWritten: return "bytes never written";
  }
  return "?";
}

struct Counts {
  std::atomic<int64_t> writes{0}, acked{0}, unknown{0}, reads{0}, errors{0};
  std::atomic<int64_t> ok{0}, stale{0}, lost{0}, never{0}, read_fail{0};
  std::atomic<int> lines{0};
  int64_t mismatches() const { return lost + never + read_fail; }
};

// Judges `n` blocks read from `chunk` starting at `first` (`got` bytes of
// them came back; the rest lie past the end of the file and read as zeros).
void Judge(Oracle& oracle, const Options& o, Counts& k, uint32_t chunk, uint32_t first, uint32_t n,
           std::vector<char>& buf, int64_t got) {
  const uint32_t bs = o.shape.block_size;
  if (got < static_cast<int64_t>(n) * bs) std::memset(buf.data() + got, 0, static_cast<size_t>(n) * bs - got);
  for (uint32_t i = 0; i < n; i++) {
    const char* p = buf.data() + static_cast<size_t>(i) * bs;
    uint32_t b = first + i;
    uint64_t found = stress::DecodeBlock(p, bs, chunk, b);
    stress::BlockState before = oracle.State(chunk, b);
    Verdict v = oracle.Check(chunk, b, found, o.strict);
    (v == Verdict::kOk ? k.ok : v == Verdict::kStale ? k.stale : v == Verdict::kLost ? k.lost : k.never)++;
    if (v == Verdict::kOk || v == Verdict::kStale) continue;
    if (k.lines++ >= o.max_lines) continue;
    std::vector<char> want(bs, 0);
    if (before.acked != 0) stress::FillBlock(want.data(), bs, chunk, b, before.acked);
    std::string doubt;
    for (uint64_t m : before.maybe) doubt += (doubt.empty() ? " or write#" : ",#") + std::to_string(m);
    printf("MISMATCH chunk=%s range=%llu+%u expected=%s%s hash=%016llx found=%s hash=%016llx: %s\n",
           oracle.ChunkId(chunk).c_str(), static_cast<unsigned long long>(b) * bs, bs,
           Describe(before.acked).c_str(), doubt.c_str(),
           static_cast<unsigned long long>(stress::HashBytes(want.data(), bs)), Describe(found).c_str(),
           static_cast<unsigned long long>(stress::HashBytes(p, bs)), VerdictText(v));
  }
}

// Reads every block of every chunk back and judges it.
bool VerifyAll(Oracle& oracle, const Options& o, Counts& k) {
  try {
    auto s = Connect(o);
    ChunkClient c(s.get(), 30000);
    ChunkTarget t = Target(o, o.session + 100000);
    const uint32_t per =
        std::min<uint32_t>(o.shape.blocks, std::max<uint32_t>(1, (1u << 20) / o.shape.block_size));
    std::vector<char> buf(static_cast<size_t>(per) * o.shape.block_size);
    for (uint32_t chunk = 0; chunk < o.shape.chunks; chunk++) {
      for (uint32_t first = 0; first < o.shape.blocks; first += per) {
        uint32_t n = std::min(per, o.shape.blocks - first);
        int64_t got = 0;
        int64_t w = c.Read(t, oracle.ChunkId(chunk), static_cast<int64_t>(first) * o.shape.block_size,
                           static_cast<int64_t>(n) * o.shape.block_size, buf.data(), &got);
        if (w < 0) {
          k.read_fail++;
          printf("MISMATCH chunk=%s range=%llu+%llu: read answered %lld\n", oracle.ChunkId(chunk).c_str(),
                 static_cast<unsigned long long>(first) * o.shape.block_size,
                 static_cast<unsigned long long>(n) * o.shape.block_size, static_cast<long long>(w));
          continue;
        }
        Judge(oracle, o, k, chunk, first, n, buf, got);
      }
    }
    return true;
  } catch (const SocketException& e) {
    printf("verify: connection failed: %s\n", e.what());
    return false;
  }
}

// Keeps two operations off the same block: the oracle is exact only for
// operations that do not overlap in time.
class BlockClaims {
 public:
  explicit BlockClaims(size_t n) : busy_(n, 0) {}
  bool TryClaim(size_t first, size_t n) {
    std::lock_guard lk(mu_);
    for (size_t i = first; i < first + n; i++)
      if (busy_[i]) return false;
    for (size_t i = first; i < first + n; i++) busy_[i] = 1;
    return true;
  }
  void Release(size_t first, size_t n) {
    std::lock_guard lk(mu_);
    for (size_t i = first; i < first + n; i++) busy_[i] = 0;
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t> busy_;
};

struct Load {
  Oracle& oracle;
  const Options& o;
  Counts& k;
  BlockClaims claims;
  std::atomic<int64_t> budget;
  std::atomic<bool> lost{false};
  std::chrono::steady_clock::time_point deadline;

  Load(Oracle& oracle, const Options& o, Counts& k)
      : oracle(oracle), o(o), k(k), claims(static_cast<size_t>(o.shape.chunks) * o.shape.blocks), budget(o.ops) {}

  bool More() {
    if (lost) return false;
    if (o.seconds > 0) return std::chrono::steady_clock::now() < deadline;
    return budget.fetch_sub(1) > 0;
  }

  void Run(int idx) {
    std::mt19937_64 rng(o.seed * 0x9e3779b97f4a7c15ull + static_cast<uint64_t>(idx) + 1);
    const uint32_t bs = o.shape.block_size;
    std::unique_ptr<StandardSocket> s;
    try {
      s = Connect(o);
    } catch (const SocketException& e) {
      printf("conn %d: cannot connect: %s\n", idx, e.what());
      lost = true;
      return;
    }
    ChunkClient c(s.get(), 30000);
    ChunkTarget t = Target(o, o.session + static_cast<uint32_t>(idx));
    std::vector<char> buf(static_cast<size_t>(o.max_op_blocks) * bs);
    while (More()) {
      uint32_t chunk = static_cast<uint32_t>(rng() % o.shape.chunks);
      uint32_t first = static_cast<uint32_t>(rng() % o.shape.blocks);
      uint32_t n = 1 + static_cast<uint32_t>(rng() % o.max_op_blocks);
      n = std::min(n, o.shape.blocks - first);
      bool write = static_cast<int>(rng() % 100) < o.write_pct;
      size_t at = static_cast<size_t>(chunk) * o.shape.blocks + first;
      if (!claims.TryClaim(at, n)) {
        if (o.seconds <= 0) budget++;  // not an operation: give it back
        continue;
      }
      const std::string id = oracle.ChunkId(chunk);
      const int64_t off = static_cast<int64_t>(first) * bs, len = static_cast<int64_t>(n) * bs;
      uint64_t stamp = 0;
      try {
        if (write) {
          stamp = oracle.NextStamp();
          for (uint32_t i = 0; i < n; i++)
            stress::FillBlock(buf.data() + static_cast<size_t>(i) * bs, bs, chunk, first + i, stamp);
          oracle.Sent(chunk, first, n, stamp);
          k.writes++;
          int64_t r = c.Write(t, id, off, buf.data(), len);
          if (r == len) {
            oracle.Acked(chunk, first, n, stamp);
            k.acked++;
          } else {
            oracle.Unknown(chunk, first, n, stamp);
            k.unknown++;
            if (k.errors++ < 10)
              printf("write chunk=%s range=%lld+%lld answered %lld\n", id.c_str(), static_cast<long long>(off),
                     static_cast<long long>(len), static_cast<long long>(r));
          }
        } else {
          k.reads++;
          int64_t got = 0;
          int64_t w = c.Read(t, id, off, len, buf.data(), &got);
          if (w < 0) {
            if (k.errors++ < 10)
              printf("read chunk=%s range=%lld+%lld answered %lld\n", id.c_str(), static_cast<long long>(off),
                     static_cast<long long>(len), static_cast<long long>(w));
          } else {
            Judge(oracle, o, k, chunk, first, n, buf, got);
          }
        }
      } catch (const SocketException& e) {
        // The daemon went away mid-request: a write may or may not have landed.
        if (stamp != 0) {
          oracle.Unknown(chunk, first, n, stamp);
          k.unknown++;
        }
        claims.Release(at, n);
        if (!lost.exchange(true)) printf("conn %d: connection lost: %s\n", idx, e.what());
        return;
      }
      claims.Release(at, n);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool shape_given = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--host" && (v = next()))
      o.host = v;
    else if (a == "--port" && (v = next()))
      o.port = static_cast<uint16_t>(strtoul(v, nullptr, 10));
    else if (a == "--osd" && (v = next()))
      o.osd = static_cast<uint16_t>(strtoul(v, nullptr, 10));
    else if (a == "--seed" && (v = next())) {
      o.seed = strtoull(v, nullptr, 0);
      o.has_seed = true;
    } else if (a == "--conns" && (v = next()))
      o.conns = atoi(v);
    else if (a == "--ops" && (v = next()))
      o.ops = strtoll(v, nullptr, 0);
    else if (a == "--seconds" && (v = next()))
      o.seconds = atof(v);
    else if (a == "--chunks" && (v = next())) {
      o.shape.chunks = static_cast<uint32_t>(strtoul(v, nullptr, 0));
      shape_given = true;
    } else if (a == "--blocks" && (v = next())) {
      o.shape.blocks = static_cast<uint32_t>(strtoul(v, nullptr, 0));
      shape_given = true;
    } else if (a == "--block-size" && (v = next())) {
      o.shape.block_size = static_cast<uint32_t>(strtoul(v, nullptr, 0));
      shape_given = true;
    } else if (a == "--max-op-blocks" && (v = next()))
      o.max_op_blocks = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    else if (a == "--write-pct" && (v = next()))
      o.write_pct = atoi(v);
    else if (a == "--sync")
      o.sync = true;
    else if (a == "--direct")
      o.direct = true;
    else if (a == "--buffered-check")
      o.strict = false;
    else if (a == "--oracle" && (v = next()))
      o.oracle_path = v;
    else if (a == "--session" && (v = next()))
      o.session = static_cast<uint32_t>(strtoul(v, nullptr, 10));
    else if (a == "--owner" && (v = next()))
      o.owner = static_cast<uint32_t>(strtoul(v, nullptr, 16));
    else if (a == "--parent" && (v = next()))
      o.parent = v;
    else if (a == "--verify-only")
      o.verify_only = true;
    else if (a == "--hostile" && (v = next()))
      o.hostile = atoi(v);
    else if (a == "--hostile-only" && (v = next()))
      o.hostile_only = v;
    else if (a == "--idle" && (v = next()))
      o.idle = atoi(v);
    else if (a == "--pid" && (v = next()))
      o.pid = static_cast<pid_t>(atoi(v));
    else
      return Usage();
  }
  if (o.conns < 1 || o.conns > 4096 || o.max_op_blocks < 1 || o.shape.chunks < 1 || o.shape.blocks < 1 ||
      o.shape.block_size < stress::kHeaderBytes || o.shape.block_size % 8 != 0 || o.write_pct < 0 ||
      o.write_pct > 100 || o.hostile < 0 || o.idle < 0)
    return Usage();

  std::unique_ptr<Oracle> oracle;
  if (!o.oracle_path.empty() && access(o.oracle_path.c_str(), F_OK) == 0) {
    std::string err;
    oracle = Oracle::Load(o.oracle_path, &err);
    if (!oracle) {
      fprintf(stderr, "%s\n", err.c_str());
      return 2;
    }
    if (shape_given && !(oracle->shape() == o.shape)) {
      fprintf(stderr, "%s: the oracle holds another chunk shape\n", o.oracle_path.c_str());
      return 2;
    }
    o.shape = oracle->shape();
  } else if (o.verify_only) {
    fprintf(stderr, "--verify-only needs an existing --oracle file\n");
    return 2;
  } else {
    oracle = std::make_unique<Oracle>(o.shape);
  }
  if (!o.has_seed) o.seed = std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32);
  // The oracle keeps the seed of the load that last wrote it.
  if (!o.verify_only) oracle->set_seed(o.seed);
  o.max_op_blocks = std::min(o.max_op_blocks, o.shape.blocks);
  printf("zarn-stress seed=%llu (take it back with --seed) chunks=%u blocks=%u block_size=%u %s%s check=%s%s\n",
         static_cast<unsigned long long>(o.verify_only ? oracle->seed() : o.seed), o.shape.chunks, o.shape.blocks,
         o.shape.block_size, o.sync ? "sync" : "buffered", o.direct ? "+direct" : "",
         o.strict ? "strict" : "buffered", o.verify_only ? " verify-only" : "");
  fflush(stdout);

  Counts k;
  bool lost = false;
  const int64_t rss0 = o.pid > 0 ? stress::RssKib(o.pid) : -1, fds0 = o.pid > 0 ? stress::OpenFds(o.pid) : -1;
  stress::HostileTarget ht{o.host, o.port, o.osd, o.owner, o.parent};
  stress::Hostile hostile(ht);
  if (!o.hostile_only.empty() && !hostile.Only(o.hostile_only)) return Usage();
  if (!o.verify_only) {
    if (o.idle > 0) printf("idle connections: %d of %d open\n", hostile.OpenIdle(o.idle), o.idle);
    Load load(*oracle, o, k);
    const auto t0 = std::chrono::steady_clock::now();
    load.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.seconds * 1000));
    std::atomic<bool> stop_hostile{false};
    std::vector<std::thread> attackers;
    for (int i = 0; i < o.hostile; i++)
      attackers.emplace_back(
          [&, i] { hostile.Run(o.seed ^ (0xa5a5a5a5ull + static_cast<uint64_t>(i)), stop_hostile); });
    std::vector<std::thread> threads;
    for (int i = 0; i < o.conns; i++) threads.emplace_back([&load, i] { load.Run(i); });
    for (auto& t : threads) t.join();
    stop_hostile = true;
    for (auto& t : attackers) t.join();
    hostile.CloseIdle();
    lost = load.lost;
    if (o.hostile > 0) printf("%s", hostile.Report().c_str());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf(
        "load: writes=%lld acked=%lld in_doubt=%lld reads=%lld error_answers=%lld seconds=%.1f "
        "ops_per_s=%.0f%s\n",
        static_cast<long long>(k.writes), static_cast<long long>(k.acked), static_cast<long long>(k.unknown),
        static_cast<long long>(k.reads), static_cast<long long>(k.errors), secs,
        static_cast<double>(k.writes + k.reads) / std::max(secs, 1e-3), lost ? " daemon_lost" : "");
  }
  bool verified = false;
  if (!lost) verified = VerifyAll(*oracle, o, k);
  if (!o.oracle_path.empty()) {
    std::string err;
    if (!oracle->Save(o.oracle_path, &err)) {
      fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
  }
  printf("blocks checked=%lld ok=%lld stale=%lld lost=%lld never_written=%lld read_failures=%lld%s\n",
         static_cast<long long>(k.ok + k.stale + k.lost + k.never), static_cast<long long>(k.ok),
         static_cast<long long>(k.stale), static_cast<long long>(k.lost), static_cast<long long>(k.never),
         static_cast<long long>(k.read_fail), verified ? "" : " (no full verify)");
  printf("%lld mismatches\n", static_cast<long long>(k.mismatches()));
  bool fds_over = false;
  if (o.pid > 0) {
    // The daemon closes what we closed at its own pace: wait until its
    // descriptor count holds still for a second (at most 10 s).
    int64_t fds = stress::OpenFds(o.pid);
    auto still_since = std::chrono::steady_clock::now(), end = still_since + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end &&
           std::chrono::steady_clock::now() - still_since < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int64_t now = stress::OpenFds(o.pid);
      if (now != fds) still_since = std::chrono::steady_clock::now();
      fds = now;
    }
    const int64_t bound = fds0 + (static_cast<int64_t>(o.conns) + 1) * o.shape.chunks + kFdSlack;
    printf("daemon pid=%d rss_kib start=%lld end=%lld fds start=%lld end=%lld bound=%lld\n", static_cast<int>(o.pid),
           static_cast<long long>(rss0), static_cast<long long>(stress::RssKib(o.pid)),
           static_cast<long long>(fds0), static_cast<long long>(fds), static_cast<long long>(bound));
    if (fds0 >= 0 && fds > bound) {
      printf("DESCRIPTORS the daemon holds %lld, more than its sessions may keep open (%lld)\n",
             static_cast<long long>(fds), static_cast<long long>(bound));
      fds_over = true;
    }
  }
  if (k.mismatches() > 0) return 1;
  if (hostile.faults() > 0) return 5;
  if (lost) return 4;
  if (!verified) return 1;
  if (k.errors > 0) return 3;
  if (fds_over) return 6;
  return 0;
}
