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
//   zarn-stress [connection options] [--osd N] [--seed S] [--conns N]
//               [--ops N | --seconds S] [--chunks N] [--blocks N]
//               [--block-size B] [--max-op-blocks N] [--write-pct P]
//               [--sync] [--direct] [--buffered-check] [--oracle FILE]
//               [--session BASE] [--owner HEX] [--parent ID] [--verify-only]
//               [--hostile N] [--hostile-only KIND,...] [--idle N] [--pid PID]
//               [--progress SECONDS]
//
// The connection options are those of zarn-chunk (tools/common/client_conn.h),
// --auth-file among them. During the load a "progress:" line every
// --progress seconds (5 by default) gives the operations, the error answers
// and the rate since the line before.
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
#include "tools/common/tool_cli.h"

namespace {

using stress::Oracle;
using stress::Verdict;

// Descriptors the daemon may open for itself over a run beside those of the
// sessions (its log, its key-value files, a connection to the mgr).
constexpr int64_t kFdSlack = 64;

struct Options {
  ClientConnOptions conn;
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
  double progress_seconds = 5;  // 0: no progress lines
};

std::unique_ptr<StandardSocket> Connect(const Options& o) { return OpenChannel(o.conn, true); }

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
          printf("MISMATCH chunk=%s range=%llu+%llu: read answered %s\n", oracle.ChunkId(chunk).c_str(),
                 static_cast<unsigned long long>(first) * o.shape.block_size,
                 static_cast<unsigned long long>(n) * o.shape.block_size, toolcli::AnswerText(w).c_str());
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
              printf("write chunk=%s range=%lld+%lld answered %s\n", id.c_str(), static_cast<long long>(off),
                     static_cast<long long>(len), toolcli::AnswerText(r).c_str());
          }
        } else {
          k.reads++;
          int64_t got = 0;
          int64_t w = c.Read(t, id, off, len, buf.data(), &got);
          if (w < 0) {
            if (k.errors++ < 10)
              printf("read chunk=%s range=%lld+%lld answered %s\n", id.c_str(), static_cast<long long>(off),
                     static_cast<long long>(len), toolcli::AnswerText(w).c_str());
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

// Prints a line every `every` seconds while the load runs: the operations
// and error answers so far and the rate since the last line.
class Progress {
 public:
  Progress(const Counts& k, double every) : k_(k), every_(every) {
    if (every_ > 0) thread_ = std::thread([this] { Run(); });
  }
  ~Progress() { Stop(); }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    const auto t0 = std::chrono::steady_clock::now();
    auto last = t0;
    int64_t last_ops = 0;
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, std::chrono::duration<double>(every_), [this] { return stop_; })) {
      const auto now = std::chrono::steady_clock::now();
      const int64_t ops = k_.writes + k_.reads;
      const double secs = std::chrono::duration<double>(now - last).count();
      printf("progress: seconds=%.0f ops=%lld writes=%lld reads=%lld error_answers=%lld ops_per_s=%.0f\n",
             std::chrono::duration<double>(now - t0).count(), static_cast<long long>(ops),
             static_cast<long long>(k_.writes), static_cast<long long>(k_.reads),
             static_cast<long long>(k_.errors), static_cast<double>(ops - last_ops) / std::max(secs, 1e-3));
      fflush(stdout);
      last = now;
      last_ops = ops;
    }
  }

  const Counts& k_;
  const double every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "Stress load with an expected-state oracle: many connections write and read self-describing blocks of\n"
      "a bounded set of chunks on one daemon, then read everything back against the oracle."};
  toolcli::Setup(app, "zarn-stress");
  AddConnOptions(app, &o.conn);
  toolcli::AddInt(app, "--osd", &o.osd, "the osd (1)");
  app.add_option_function<std::string>(
         "--seed",
         [&o](const std::string& v) {
           if (!toolcli::ParseUint(v, UINT64_MAX, &o.seed))
             throw CLI::ValidationError("--seed", "not a seed: " + v);
           o.has_seed = true;
         },
         "the seed of the load (printed; random by default)")
      ->type_name("S");
  toolcli::AddInt(app, "--conns", &o.conns, "connections of the load (8)", 1, 4096);
  CLI::Option* ops = toolcli::AddInt(app, "--ops", &o.ops, "operations in all (2000)", 0);
  app.add_option("--seconds", o.seconds, "run for this long instead of --ops")
      ->check(CLI::NonNegativeNumber)
      ->excludes(ops);
  CLI::Option* chunks = toolcli::AddInt(app, "--chunks", &o.shape.chunks, "chunks of the set", 1);
  CLI::Option* blocks = toolcli::AddInt(app, "--blocks", &o.shape.blocks, "blocks per chunk", 1);
  int64_t block_size = o.shape.block_size;
  CLI::Option* bs = toolcli::AddSize(app, "--block-size", &block_size, "bytes per block, a multiple of 8",
                                     stress::kHeaderBytes);
  toolcli::AddInt(app, "--max-op-blocks", &o.max_op_blocks, "blocks of one operation at most (8)", 1);
  toolcli::AddInt(app, "--write-pct", &o.write_pct, "writes among the operations, in percent (60)", 0, 100);
  app.add_flag("--sync", o.sync, "sync writes");
  app.add_flag("--direct", o.direct, "direct I/O");
  app.add_flag_callback(
      "--buffered-check", [&o] { o.strict = false; }, "allow older blocks (buffered writes)");
  app.add_option("--oracle", o.oracle_path, "save the oracle here, and load it first when it exists");
  toolcli::AddInt(app, "--session", &o.session, "the first session id (100)");
  toolcli::AddHex(app, "--owner", &o.owner, "the chunks' owner (5)");
  app.add_option("--parent", o.parent, "the chunks' parent entry id")->capture_default_str();
  app.add_flag("--verify-only", o.verify_only, "only read back against the oracle");
  toolcli::AddInt(app, "--hostile", &o.hostile, "attacking connections beside the load (0)", 0);
  app.add_option("--hostile-only", o.hostile_only, "only these attacks, KIND,...");
  toolcli::AddInt(app, "--idle", &o.idle, "idle connections held during the load (0)", 0);
  toolcli::AddInt(app, "--pid", &o.pid, "the daemon's pid: its resident set and descriptors before and after", 1);
  app.add_option("--progress", o.progress_seconds, "seconds between progress lines during the load (5; 0: none)")
      ->check(CLI::NonNegativeNumber);
  if (int rc = toolcli::Parse(app, argc, argv); rc >= 0) return rc;
  if (block_size % 8 != 0 || block_size > (1 << 24))
    return toolcli::UsageError("zarn-stress", "--block-size: a multiple of 8 up to 16M");
  o.shape.block_size = static_cast<uint32_t>(block_size);
  const bool shape_given = chunks->count() + blocks->count() + bs->count() > 0;
  if (AuthFile r = ResolveAuthFile(&o.conn); r != AuthFile::kOk) return r == AuthFile::kConflict ? 2 : 1;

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
  stress::HostileTarget ht{o.conn.host, o.conn.port, o.osd, o.owner, o.parent};
  stress::Hostile hostile(ht);
  if (!o.hostile_only.empty() && !hostile.Only(o.hostile_only))
    return toolcli::UsageError("zarn-stress", "--hostile-only: unknown kind in " + o.hostile_only);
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
    Progress progress(k, o.progress_seconds);
    for (int i = 0; i < o.conns; i++) threads.emplace_back([&load, i] { load.Run(i); });
    for (auto& t : threads) t.join();
    progress.Stop();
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
    printf("daemon pid=%d rss_kib start=%lld end=%lld fds start=%lld end=%lld bound=%lld\n",
           static_cast<int>(o.pid), static_cast<long long>(rss0), static_cast<long long>(stress::RssKib(o.pid)),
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
