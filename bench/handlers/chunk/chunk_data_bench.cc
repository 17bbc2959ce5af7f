// Chunk write and read rates through the real zarn-oss on loopback, next to
// the ceilings of the same machine measured in the same run: the disk with
// O_DIRECT (and O_DIRECT|O_SYNC for writes) at the same number of requests in
// flight, and a bare loopback request/answer with the same sizes.
//
// The daemon runs in up to six modes: `buffered` (requests without I/O
// flags), `durable` (every request carries the direct and sync flags, so it
// is on the disk when answered), `filesync` (a second daemon started with
// enable_file_write_sync=true, buffered requests) and `buffered-w` (buffered
// requests to a third daemon whose listeners answer no read themselves, so
// every request takes the worker road: the listener road against it in the
// same run), and `buffered-h` and `durable-h` (the buffered and durable
// requests to a fourth daemon whose workers watch their connection for
// --hold-us microseconds after an answer, default 20, before giving it back
// to the listener: the hold against none in the same run), and
// `durable-w` (durable requests to a fifth daemon whose listeners leave the
// direct reads to the workers instead of reading them through a ring of
// their own: the worker road against `durable` in the same run). Every client
// connection has one request in flight; offsets are random in a chunk set of
// --set-mib MiB per mode; the raw disk figures use one preallocated file of
// the same size on the same file system.
//
// Each cell (mode or ceiling, op, size, connections) runs for a fixed time;
// the cells are interleaved and the whole set is run --rounds times (3), and
// the table shows the medians. For the daemon it also shows the CPU time per
// request, the context switches per request (every thread) and the read- and
// write-class syscalls per request, from /proc before and after each cell.
// With --syscalls-perf an extra pass counts every syscall of the daemon with
// `perf stat -e raw_syscalls:sys_enter`.
//
// --mirror runs the mirror comparison instead: two daemons form mirror group
// 1 and the table compares mirrored writes to the group with plain writes to
// the master's osd and the bare loopback figure (MirrorMain).
//
// --quota runs the cost of quota enforcement instead: 4 KiB writes with the
// owner ids to a daemon enforcing quotas with 10^5 ids per exceeded set and
// to one whose mgr has quotas off (QuotaCostMain, quota_cost.h).
//
// --auth-file PATH turns connection authentication on: every daemon runs
// with conn_auth_file=PATH, the stand-in and the bench's own connections
// authenticate with the same file, which must be a regular file that only
// its owner (this user or root) can read.
//
// Everything goes under $ZARN_TEST_TMPDIR, else <build>/test-tmp. Ends with
// 1 when the daemon is not ready in time or a request failed.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
// The kernel's own header: glibc's tcp_info lacks the byte counters.
#include <linux/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_cells.h"
#include "common/socket_tk.h"
#include "daemon_under_test.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/sock/standard_socket.h"
#include "quota_cost.h"
#include "support/process/daemon_instance.h"

namespace {

constexpr int kChunks = 16;  // chunks per mode's set
constexpr int kMaxConns = 64;
constexpr int64_t kMiB = 1 << 20;

enum class Mode { kBuffered, kDurable, kFileSync, kBufferedWorker, kBufferedHold, kDurableHold, kDurableWorker };
constexpr Mode kAllModes[] = {Mode::kBuffered,     Mode::kDurable,     Mode::kFileSync,     Mode::kBufferedWorker,
                              Mode::kBufferedHold, Mode::kDurableHold, Mode::kDurableWorker};
bool IsDurable(Mode m) { return m == Mode::kDurable || m == Mode::kDurableHold || m == Mode::kDurableWorker; }
bool IsHeld(Mode m) { return m == Mode::kBufferedHold || m == Mode::kDurableHold; }
const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kBuffered: return "buffered";
    case Mode::kDurable: return "durable";
    case Mode::kFileSync: return "filesync";
    case Mode::kBufferedWorker: return "buffered-w";
    case Mode::kBufferedHold: return "buffered-h";
    case Mode::kDurableHold: return "durable-h";
    case Mode::kDurableWorker: return "durable-w";
  }
  return "?";
}

struct Options {
  std::vector<int> conns{1, 8, 16};
  std::vector<int64_t> sizes{4096, kMiB};
  std::vector<Mode> modes{Mode::kBuffered, Mode::kDurable, Mode::kFileSync};
  // Which of reads and writes run; one kind alone keeps a profile of the
  // daemon to the cells measured.
  bool reads = true, writes = true;
  bool Runs(bool write) const { return write ? writes : reads; }
  int rounds = 3;
  int cell_ms = 400;
  int64_t set_mib = 256;
  int hold_us = 20;
  bool perf = false;
  bool mirror = false;
  bool quota = false;
  bool conns_given = false;
  std::string oss, mgr, auth_file;
  // Configuration lines given to every daemon of the data cells, as an
  // operator would set them (say, a listener per core).
  std::vector<std::string> config;
  int ready_timeout_s = 30;
  uint16_t osd = 1;
};

double Now() { return BenchNow(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number after `key` in a "key: value" or "key value" file; 0 if absent.
int64_t Field(const std::string& text, const std::string& key) {
  size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return strtoll(text.c_str() + at + key.size(), nullptr, 10);
    at += key.size();
  }
  return 0;
}

// What /proc says about a process; the differences over a cell are divided
// by its requests.
struct ProcCounters {
  double cpu_s = 0;  // utime + stime, every thread
  int64_t switches = 0;  // voluntary + nonvoluntary, summed over the threads
  int64_t syscalls = 0;  // syscr + syscw: read- and write-class only
  int64_t disk_read = 0;  // read_bytes: what reached the block layer
  int64_t disk_write = 0;  // write_bytes
};

ProcCounters ReadProc(pid_t pid) {
  ProcCounters c;
  std::string base = "/proc/" + std::to_string(pid);
  c.cpu_s = ProcCpuSeconds(pid);
  // The process's status file counts its main thread only.
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string st = ReadFile(base + "/task/" + e->d_name + "/status");
      c.switches += Field(st, "voluntary_ctxt_switches:") + Field(st, "nonvoluntary_ctxt_switches:");
    }
    closedir(d);
  }
  std::string io = ReadFile(base + "/io");
  c.syscalls = Field(io, "syscr:") + Field(io, "syscw:");
  c.disk_read = Field(io, "read_bytes:");
  c.disk_write = Field(io, "write_bytes:");
  return c;
}

char* AlignedBuf(int64_t size) {
  void* p = aligned_alloc(4096, static_cast<size_t>(size));
  memset(p, 'x', static_cast<size_t>(size));
  return static_cast<char*>(p);
}

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using Buf = std::unique_ptr<char, FreeDeleter>;

int64_t RandomOffset(std::mt19937_64& rng, int64_t span, int64_t size) {
  return static_cast<int64_t>(rng() % static_cast<uint64_t>(span / size)) * size;
}

// One daemon, its client connections and a buffer per connection.
struct DaemonSide {
  std::unique_ptr<DaemonUnderTest> d;
  std::vector<std::unique_ptr<StandardSocket>> socks;
  std::vector<Buf> bufs;
};

// A mode's requests: its own sessions (one per connection) and its own
// chunk set, so the modes' files and page cache do not mix. A session keeps
// the file as its first request opened it, and each session both reads and
// writes, so reads carry the read-write intent too: a read-only open would
// refuse the writes after it, and would be read through the page cache
// whatever the direct flag says.
ChunkTarget Target(Mode m, int conn, uint16_t osd) {
  ChunkTarget t;
  t.osd = osd;
  t.session = static_cast<uint32_t>(100 + static_cast<int>(m) * kMaxConns + conn);
  t.path_info.ownerId = 1;
  t.path_info.parentEntryId = "bench";
  t.write_flags = WriteChunkMsg::kReadWriteIntent;
  t.read_flags = ReadChunkMsg::kReadWriteIntent;
  if (IsDurable(m)) {
    t.write_flags |= WriteChunkMsg::kDirectIO | WriteChunkMsg::kSyncIO;
    t.read_flags |= ReadChunkMsg::kDirectIO | ReadChunkMsg::kSyncIO;
  }
  return t;
}

std::string ChunkId(Mode m, int k) { return std::string(ModeName(m)) + std::to_string(k); }

// One request of the daemon; false (and why, once) when it failed.
std::atomic<bool> g_said{false};
bool ChunkOp(DaemonSide& ds, Mode m, uint16_t osd, bool write, int c, int k, int64_t off, int64_t size) {
  Socket* sock = ds.socks[static_cast<size_t>(c)].get();
  ChunkClient cl(sock);
  char* buf = ds.bufs[static_cast<size_t>(c)].get();
  std::string why;
  try {
    if (write) {
      (void)PlainWrite(sock, Target(m, c, osd), ChunkId(m, k), off, buf, size, &why);
    } else {
      int64_t got = 0;
      int64_t r = cl.Read(Target(m, c, osd), ChunkId(m, k), off, size, buf, &got);
      if (r != 0 || got != size)
        why = "read of " + std::to_string(size) + " at " + std::to_string(off) + " answered " +
              std::to_string(r) + " with " + std::to_string(got) + " bytes";
    }
  } catch (const SocketException& e) {
    if (!g_said.exchange(true)) fprintf(stderr, "%s chunk request failed: %s\n", ModeName(m), e.what());
    return false;
  }
  if (!why.empty() && !g_said.exchange(true))
    fprintf(stderr, "%s chunk request failed: %s\n", ModeName(m), why.c_str());
  return why.empty();
}

// A bare request/answer server: a thread per connection that reads `req`
// bytes and writes `ans` bytes back, until the client closes.
class EchoPairs {
 public:
  EchoPairs(int n, int64_t req, int64_t ans) : req_(req), ans_(ans) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(sa);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&sa), l) != 0 || listen(ls, n) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &l) != 0) {
      perror("echo listener");
      exit(1);
    }
    int one = 1;
    for (int c = 0; c < n; ++c) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), l) != 0) {
        perror("echo connect");
        exit(1);
      }
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      int sfd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      clients_.push_back(fd);
      bufs_.emplace_back(AlignedBuf(std::max(req, ans)));
      servers_.emplace_back([this, sfd] {
        Buf b(AlignedBuf(std::max(req_, ans_)));
        while (Exact(sfd, b.get(), req_, false) && Exact(sfd, b.get(), ans_, true)) {
        }
        close(sfd);
      });
    }
    close(ls);
  }
  ~EchoPairs() {
    for (int fd : clients_) close(fd);
    for (auto& t : servers_) t.join();
  }
  bool Call(int c) {
    return Exact(clients_[static_cast<size_t>(c)], bufs_[static_cast<size_t>(c)].get(), req_, true) &&
           Exact(clients_[static_cast<size_t>(c)], bufs_[static_cast<size_t>(c)].get(), ans_, false);
  }

 private:
  static bool Exact(int fd, char* b, int64_t n, bool send) {
    for (int64_t done = 0; done < n;) {
      ssize_t r = send ? ::send(fd, b + done, static_cast<size_t>(n - done), MSG_NOSIGNAL)
                       : ::recv(fd, b + done, static_cast<size_t>(n - done), 0);
      if (r <= 0) return false;
      done += r;
    }
    return true;
  }
  int64_t req_, ans_;
  std::vector<int> clients_;
  std::vector<Buf> bufs_;
  std::vector<std::thread> servers_;
};

// The bytes on the wire of one chunk request and its answer, measured from
// the kernel's byte counters of the connection over a batch of requests.
struct WireSizes {
  int64_t req = 0, ans = 0;
};

WireSizes MeasureWire(DaemonSide& ds, Mode m, uint16_t osd, bool write, int64_t size, int64_t chunk_bytes) {
  constexpr int kN = 64;
  int fd = ds.socks[0]->GetFD();
  auto counters = [fd] {
    tcp_info ti{};
    socklen_t l = sizeof(ti);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &l) != 0) return std::make_pair(int64_t{-1}, int64_t{-1});
    return std::make_pair(static_cast<int64_t>(ti.tcpi_bytes_acked),
                          static_cast<int64_t>(ti.tcpi_bytes_received));
  };
  auto before = counters();
  for (int i = 0; i < kN; ++i)
    if (!ChunkOp(ds, m, osd, write, 0, 0, static_cast<int64_t>(i) * size % (chunk_bytes / size * size), size))
      return {};
  // The answer of the last request came after its request was acked.
  auto after = counters();
  if (before.first < 0 || after.first < 0) return {};
  return {(after.first - before.first + kN / 2) / kN, (after.second - before.second + kN / 2) / kN};
}

// Every syscall the daemon enters while `round` runs, counted by perf (a
// counter, not a tracer); -1 when perf could not count. perf starts with the
// counter off and turns it on and off on command, so the count covers the
// round and nothing of perf's own start.
int64_t PerfSyscalls(const std::string& perf, pid_t pid, const std::string& out,
                     const std::function<void()>& round) {
  if (!PerfAround(perf, {"stat", "-x,", "-e", "raw_syscalls:sys_enter"}, pid, out, round)) return -1;
  std::istringstream in(ReadFile(out));
  std::string line;
  while (std::getline(in, line))
    if (line.find("raw_syscalls:sys_enter") != std::string::npos && isdigit(static_cast<unsigned char>(line[0])))
      return atoll(line.c_str());
  return -1;
}

// One measured cell of one round.
struct Sample {
  double rate = 0;  // requests/s
  double cpu_us = -1, switches = -1, syscalls = -1, perf_syscalls = -1;
  double disk_bytes = -1;  // per request, read_bytes or write_bytes
  bool ok = true;
};

double Median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Key(const std::string& what, bool write, int64_t size, int conns) {
  return what + (write ? "/w/" : "/r/") + std::to_string(size) + "/" + std::to_string(conns);
}

bool ParseList(const std::string& s, const std::function<bool(const std::string&)>& each) {
  std::istringstream in(s);
  std::string item;
  bool any = false;
  while (std::getline(in, item, ',')) {
    if (item.empty() || !each(item)) return false;
    any = true;
  }
  return any;
}

int64_t ParseSize(std::string s) {
  int64_t mult = 1;
  char last = s.empty() ? 0 : static_cast<char>(tolower(s.back()));
  if (last == 'k' || last == 'm') {
    mult = last == 'k' ? 1024 : kMiB;
    s.pop_back();
  }
  char* end = nullptr;
  long long v = strtoll(s.c_str(), &end, 10);
  return s.empty() || *end || v <= 0 ? 0 : v * mult;
}

bool TakeOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_next = i + 1 < argc;
    std::string v = has_next ? argv[i + 1] : "";
    if (a == "--quick") {
      o->cell_ms = 50;
      o->set_mib = 64;
    } else if (a == "--syscalls-perf") {
      o->perf = true;
    } else if (a == "--mirror") {
      o->mirror = true;
    } else if (a == "--quota") {
      o->quota = true;
    } else if (a == "--daemon") {
      // The requests always go to the daemon now; kept so older command
      // lines still run.
      continue;
    } else if (!has_next) {
      return false;
    } else if (a == "--conns") {
      o->conns.clear();
      if (!ParseList(v, [&](const std::string& x) {
            int n = atoi(x.c_str());
            o->conns.push_back(n);
            return n > 0 && n <= kMaxConns;
          }))
        return false;
    } else if (a == "--sizes") {
      o->sizes.clear();
      if (!ParseList(v, [&](const std::string& x) {
            int64_t n = ParseSize(x);
            o->sizes.push_back(n);
            return n >= 512 && n % 512 == 0 && n <= 16 * kMiB;
          }))
        return false;
    } else if (a == "--modes") {
      o->modes.clear();
      if (!ParseList(v, [&](const std::string& x) {
            for (Mode m : kAllModes)
              if (x == ModeName(m)) {
                o->modes.push_back(m);
                return true;
              }
            return false;
          }))
        return false;
    } else if (a == "--ops") {
      o->reads = o->writes = false;
      if (!ParseList(v, [&](const std::string& x) {
            if (x == "r") o->reads = true;
            if (x == "w") o->writes = true;
            return x == "r" || x == "w";
          }))
        return false;
    } else if (a == "--rounds") {
      o->rounds = atoi(v.c_str());
    } else if (a == "--cell-ms") {
      o->cell_ms = atoi(v.c_str());
    } else if (a == "--set-mib") {
      o->set_mib = atoll(v.c_str());
    } else if (a == "--hold-us") {
      o->hold_us = atoi(v.c_str());
    } else if (a == "--oss") {
      o->oss = v;
    } else if (a == "--mgr") {
      o->mgr = v;
    } else if (a == "--auth-file") {
      o->auth_file = v;
    } else if (a == "--ready-timeout") {
      o->ready_timeout_s = atoi(v.c_str());
    } else if (a == "--osd") {
      o->osd = static_cast<uint16_t>(atoi(v.c_str()));
    } else if (a == "--set") {
      if (v.find('=') == std::string::npos || v.front() == '=') return false;
      o->config.push_back(v);
    } else {
      return false;
    }
    if (a == "--conns") o->conns_given = true;
    if (a != "--quick" && a != "--syscalls-perf" && a != "--mirror" && a != "--quota") ++i;
  }
  int64_t max_size = *std::max_element(o->sizes.begin(), o->sizes.end());
  return (o->reads || o->writes) && o->rounds > 0 && o->cell_ms > 0 && o->ready_timeout_s > 0 && o->osd > 0 &&
         o->set_mib * kMiB >= kChunks * max_size;
}

std::string Rate(double ops, int64_t size) {
  char b[32];
  if (ops < 0) return "-";
  if (size >= kMiB)
    snprintf(b, sizeof(b), "%.0f MiB/s", ops * static_cast<double>(size) / kMiB);
  else
    snprintf(b, sizeof(b), "%.1f k/s", ops / 1000);
  return b;
}

std::string Num(double v, const char* fmt) {
  if (v < 0) return "-";
  char b[32];
  snprintf(b, sizeof(b), fmt, v);
  return b;
}

// The mirror comparison: two daemons and the stand-in on loopback, mirror
// group 1 = osd 1 on the master's daemon and osd 2 on the slave's, both
// osds on the disk under `base`. Plain writes to the master's osd, mirrored
// writes to the group (each piece forwarded to the slave before the local
// write, the slave's answer awaited once) and the bare loopback figure with
// the mirrored write's wire sizes, interleaved per round; medians.
int MirrorMain(const Options& opt, const std::string& base) {
  using namespace std::chrono_literals;
  std::string tmpl =
      std::filesystem::weakly_canonical(std::filesystem::absolute(base)).string() + "/chunkbench-mirror-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    fprintf(stderr, "cannot make a run directory under %s\n", base.c_str());
    return 1;
  }
  const std::string dir = tmpl;
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      if (getenv("KEEP") == nullptr) std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};
  for (const char* d : {"/mgr", "/master", "/slave"}) mkdir((dir + d).c_str(), 0755);
  StandInProcess mgr(opt.mgr, dir + "/mgr");
  if (!mgr.Start(
          {"name=mgr-stand-in", "node_id=1", "peer_oss_id=0", "osd_states=1:0:0,2:0:0", "mirror_groups=1:1:2"},
          5s)) {
    fprintf(stderr, "the mgr stand-in did not listen (%s)\n", opt.mgr.c_str());
    return 1;
  }
  auto node = [](const std::string& name, uint32_t id, uint16_t osd) {
    DaemonOptions o;
    o.node_name = name;
    o.node_id = id;
    o.osd_ids = {osd};
    o.numa_tree = false;
    o.args = {"interval_update_osd_states=600"};
    return o;
  };
  DaemonInstance slave(opt.oss, dir + "/slave", mgr, node("bench-slave", 52, 2));
  DaemonInstance master(opt.oss, dir + "/master", mgr, node("bench-master", 51, 1));
  printf("starting the slave's and then the master's zarn-oss; waiting up to %d s each\n", opt.ready_timeout_s);
  fflush(stdout);
  // A fresh osd has no orderly stop behind it and is taken as dirty at its
  // first start, and an unclean master refuses mirrored writes: both start,
  // stop in order and start again (the slave first, so that it knows the
  // master's node from its first download), with the stand-in's states set
  // back to clean in between.
  auto start_ready = [&](DaemonInstance& d) {
    if (d.StartReady(std::chrono::seconds(opt.ready_timeout_s))) return true;
    fprintf(stderr, "zarn-oss is not ready: %s\n%s", d.why().c_str(), d.Tail(20).c_str());
    return false;
  };
  if (!start_ready(slave) || !start_ready(master)) return 1;
  if (master.Stop(30s) != 0 || slave.Stop(30s) != 0 || !mgr.Control("osd_states=1:0:0,2:0:0")) {
    fprintf(stderr, "the first run of the two zarn-oss did not stop in order\n");
    return 1;
  }
  if (!start_ready(slave) || !start_ready(master)) return 1;

  std::vector<int> conn_list = opt.conns_given ? opt.conns : std::vector<int>{1, 8};
  // --modes durable: every write carries the direct and sync flags, so the
  // disk, not the page cache, sets the pace of both copies.
  const bool durable = opt.modes.size() == 1 && opt.modes.front() == Mode::kDurable;
  const int max_conns = *std::max_element(conn_list.begin(), conn_list.end());
  const int64_t max_size = *std::max_element(opt.sizes.begin(), opt.sizes.end());
  const int64_t chunk_bytes = opt.set_mib * kMiB / kChunks;
  const double cell_s = opt.cell_ms / 1000.0;
  std::vector<std::unique_ptr<StandardSocket>> socks;
  std::vector<Buf> bufs;
  try {
    for (int c = 0; c < 2 * max_conns; ++c) {
      socks.push_back(Connect(master.port()));
      bufs.emplace_back(AlignedBuf(std::max(max_size, kMiB)));
    }
  } catch (const SocketException& e) {
    fprintf(stderr, "cannot connect to zarn-oss: %s\n", e.what());
    return 1;
  }
  // Connections [0, max) write plain, [max, 2 max) mirrored, each with its
  // own session.
  auto target = [&](bool mirrored, int c) {
    ChunkTarget t;
    t.osd = 1;  // group 1 for a mirrored write, else the master's osd 1
    t.session = static_cast<uint32_t>((mirrored ? 900 : 800) + c);
    t.path_info.ownerId = 1;
    t.path_info.parentEntryId = "bench";
    t.write_flags = WriteChunkMsg::kReadWriteIntent;
    if (durable) t.write_flags |= WriteChunkMsg::kDirectIO | WriteChunkMsg::kSyncIO;
    if (mirrored) t.write_features = WriteChunkMsg::kMirror | WriteChunkMsg::kMirrorData;
    return t;
  };
  auto op = [&](bool mirrored, int c, int k, int64_t off, int64_t size) {
    int slot = c + (mirrored ? max_conns : 0);
    std::string why;
    if (PlainWrite(socks[static_cast<size_t>(slot)].get(), target(mirrored, c),
                   std::string(mirrored ? "mirror" : "plain") + std::to_string(k), off,
                   bufs[static_cast<size_t>(slot)].get(), size, &why))
      return true;
    if (!g_said.exchange(true)) fprintf(stderr, "%s %s\n", mirrored ? "mirrored" : "plain", why.c_str());
    return false;
  };
  // Both sets written whole first, so every measured write overwrites. The
  // group reaches the master with its first state exchange: the first
  // mirrored write is retried until then.
  bool ready = WaitFor([&] { return op(true, 0, 0, 0, 4096); }, std::chrono::seconds(opt.ready_timeout_s));
  g_said = false;
  if (!ready) {
    fprintf(stderr, "mirrored writes do not go through\n%s%s", master.Tail(20).c_str(), slave.Tail(20).c_str());
    return 1;
  }
  double t_fill = Now();
  const int64_t fill = std::min(kMiB, chunk_bytes);
  for (bool mirrored : {false, true}) {
    std::atomic<bool> bad{false};
    std::vector<std::thread> ts;
    const int n = std::min(max_conns, kChunks);
    for (int c = 0; c < n; ++c)
      ts.emplace_back([&, c] {
        for (int k = c; k < kChunks; k += n)
          for (int64_t off = 0; off < chunk_bytes && !bad; off += fill)
            if (!op(mirrored, c, k, off, fill)) bad = true;
      });
    for (auto& th : ts) th.join();
    if (bad) {
      fprintf(stderr, "writing the %s set failed\n%s", mirrored ? "mirrored" : "plain", master.Tail(20).c_str());
      return 1;
    }
  }
  printf("plain and mirrored sets of %lld MiB written in %.1f s, under %s\n", static_cast<long long>(opt.set_mib),
         Now() - t_fill, dir.c_str());

  // The latency goal's own bound: both copies of a mirrored durable write
  // go to this machine's one disk at the same time, so it takes at least as
  // long as two synced writes side by side. A raw file beside the daemons,
  // written whole first so every measured write overwrites.
  const bool disk_bound = durable && std::find(opt.sizes.begin(), opt.sizes.end(), 4096) != opt.sizes.end();
  int raw_dsync = -1;
  const int64_t raw_bytes = 64 * kMiB;
  if (disk_bound) {
    const std::string raw_path = dir + "/raw";
    raw_dsync = open(raw_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT | O_SYNC | O_CLOEXEC, 0644);
    if (raw_dsync < 0) {
      fprintf(stderr, "cannot open %s with O_DIRECT|O_SYNC: %s\n", raw_path.c_str(), strerror(errno));
      return 1;
    }
    unlink(raw_path.c_str());
    Buf b(AlignedBuf(kMiB));
    for (int64_t off = 0; off < raw_bytes; off += kMiB)
      if (pwrite(raw_dsync, b.get(), static_cast<size_t>(kMiB), off) != kMiB) {
        fprintf(stderr, "cannot fill %s: %s\n", raw_path.c_str(), strerror(errno));
        return 1;
      }
  }
  std::vector<Buf> raw_bufs;
  for (int c = 0; c < 2; ++c) raw_bufs.emplace_back(AlignedBuf(4096));

  std::map<std::string, std::vector<double>> rates;
  std::map<int64_t, std::unique_ptr<EchoPairs>> echoes;
  bool failed = false;
  for (int round = 0; round < opt.rounds; ++round) {
    uint64_t seed = 1000 + static_cast<uint64_t>(round) * 100;
    if (disk_bound)
      for (int threads : {1, 2}) {
        Timed r = RunFor(threads, cell_s, seed++, [&](int c, std::mt19937_64& rng) {
          return pwrite(raw_dsync, raw_bufs[static_cast<size_t>(c)].get(), 4096,
                        RandomOffset(rng, raw_bytes, 4096)) == 4096;
        });
        if (r.failed) failed = true;
        // Per-thread rate, so the two figures compare the time of one write.
        rates[Key("dsync", true, 4096, threads)].push_back(static_cast<double>(r.ops) / r.secs / threads);
      }
    for (int64_t size : opt.sizes)
      for (int conns : conn_list) {
        std::unique_ptr<EchoPairs>& e = echoes[size];
        if (!e) {
          // The mirrored request's bytes on the wire: header, payload and
          // data one way, the 48-byte answer back.
          WriteChunkMsg req;
          req.header.featureFlags = WriteChunkMsg::kMirror | WriteChunkMsg::kMirrorData;
          const std::string fh = "0#mirror0";
          req.SetFh(fh);
          req.path_info = target(true, 0).path_info;
          e = std::make_unique<EchoPairs>(max_conns, req.MeasureMessage() + size, 48);
          std::vector<std::thread> warm;
          for (int c = 0; c < max_conns; ++c)
            warm.emplace_back([&, c] {
              for (int i = 0; i < 32; ++i) e->Call(c);
            });
          for (auto& th : warm) th.join();
        }
        Timed tcp = RunFor(conns, cell_s, seed++, [&](int c, std::mt19937_64&) { return e->Call(c); });
        rates[Key("tcp", true, size, conns)].push_back(static_cast<double>(tcp.ops) / tcp.secs);
        for (bool mirrored : {false, true}) {
          Timed r = RunFor(conns, cell_s, seed++, [&](int c, std::mt19937_64& rng) {
            int k = static_cast<int>(rng() % kChunks);
            return op(mirrored, c, k, RandomOffset(rng, chunk_bytes, size), size);
          });
          if (r.failed) failed = true;
          rates[Key(mirrored ? "mirrored" : "plain", true, size, conns)].push_back(static_cast<double>(r.ops) /
                                                                                   r.secs);
        }
      }
    printf("round %d of %d done\n", round + 1, opt.rounds);
    fflush(stdout);
  }
  auto mibs = [&](const std::string& what, int64_t size, int conns) {
    return Median(rates[Key(what, true, size, conns)]) * static_cast<double>(size) / static_cast<double>(kMiB);
  };
  printf(
      "\nmirrored against plain %s writes through zarn-oss on loopback, MiB/s, medians of %d rounds of %d ms\n",
      durable ? "durable" : "buffered", opt.rounds, opt.cell_ms);
  printf("%8s %6s %12s %12s %12s %10s\n", "size", "conns", "tcp", "plain", "mirrored", "ratio");
  for (int64_t size : opt.sizes)
    for (int conns : conn_list) {
      double plain = mibs("plain", size, conns), mirrored = mibs("mirrored", size, conns);
      printf("%8s %6d %12.1f %12.1f %12.1f %9.0f%%\n",
             size >= kMiB ? "1m" : (std::to_string(size / 1024) + "k").c_str(), conns, mibs("tcp", size, conns),
             plain, mirrored, plain > 0 ? 100.0 * mirrored / plain : 0.0);
    }
  // Both copies share this machine's one disk, so many connections of
  // mirrored writes are bounded by half of plain; the goal is the latency of
  // one write, where the forward to the slave overlaps the local write.
  printf("bound: with many connections mirrored writes reach at most half of plain (both copies on one disk)\n");
  if (disk_bound) {
    close(raw_dsync);
    const double one = Median(rates[Key("dsync", true, 4096, 1)]),
                 two = Median(rates[Key("dsync", true, 4096, 2)]);
    if (one > 0 && two > 0)
      printf(
          "bound of the goal: a raw O_DIRECT|O_SYNC 4 KiB write takes %.0f us alone and %.0f us with a second "
          "one "
          "beside it (%.2fx): the two copies of a mirrored write share this disk\n",
          1e6 / one, 1e6 / two, one / two);
  }
  const double plain1 = Median(rates[Key("plain", true, 4096, 1)]),
               mirrored1 = Median(rates[Key("mirrored", true, 4096, 1)]);
  if (plain1 > 0 && mirrored1 > 0) {
    const double ratio = plain1 / mirrored1;  // latency of one mirrored write over one plain write
    printf("goal: a mirrored 4 KiB %s write at 1 connection takes at most 1.3x the plain one: %.2fx, %s%s\n",
           durable ? "durable" : "buffered", ratio, ratio <= 1.3 ? "met" : "not met",
           durable ? "" : " (the goal is stated for --modes durable)");
  } else {
    printf(
        "goal: a mirrored 4 KiB durable write at 1 connection takes at most 1.3x the plain one: not measured "
        "(needs --sizes with 4k and --conns with 1)\n");
  }
  return failed ? 1 : 0;
}

const char* kUsage =
    "usage: bench_chunk_data [--quick] [--conns 1,8,16] [--sizes 4k,1m]\n"
    "                        [--modes buffered,durable,filesync,buffered-w,buffered-h,durable-h,\n"
    "                                 durable-w]\n"
    "                        [--ops r,w] [--rounds 3] [--cell-ms 400] [--set-mib 256] [--hold-us 20]\n"
    "                        [--syscalls-perf] [--set KEY=VALUE ...]\n"
    "                        [--oss BIN] [--mgr BIN] [--ready-timeout S] [--osd N] [--auth-file PATH]\n"
    "       bench_chunk_data --mirror [--quick] [--conns 1,8] [--sizes 4k,1m] [--modes buffered|durable]\n"
    "                        [--rounds 3] [--cell-ms 400]\n"
    "                        [--set-mib 256] [--oss BIN] [--mgr BIN] [--ready-timeout S] [--auth-file PATH]\n"
    "       bench_chunk_data --quota [--conns 1,8] [--rounds 5] [--cell-ms 400] [--oss BIN] [--mgr BIN]\n"
    "                        [--ready-timeout S] [--auth-file PATH]\n";

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!TakeOptions(argc, argv, &opt)) {
    fputs(kUsage, stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!opt.auth_file.empty()) {
    std::string why;
    if (!SetBenchAuthFile(opt.auth_file, &why)) {
      fprintf(stderr, "--auth-file: %s\n", why.c_str());
      return 2;
    }
  }
  std::string self = argv[0];
  if (char* rp = realpath(argv[0], nullptr)) {
    self = rp;
    free(rp);
  }
  if (opt.oss.empty()) opt.oss = BuildPath(self.c_str(), "src/app/zarn-oss");
  if (opt.mgr.empty()) opt.mgr = BuildPath(self.c_str(), "tools/mgr-stand-in/zarn-mgr-stand-in");
  const char* t = getenv("ZARN_TEST_TMPDIR");
  std::string base = t && *t ? t : BuildPath(self.c_str(), "test-tmp");
  std::filesystem::create_directories(base);
  struct statfs sf {};
  if (statfs(base.c_str(), &sf) == 0 && sf.f_type == 0x01021994 /* tmpfs */)
    printf("warning: %s is on tmpfs; O_DIRECT and the disk figures mean nothing there\n", base.c_str());
  if (opt.mirror) return MirrorMain(opt, base);
  if (opt.quota) {
    QuotaCostOptions q;
    q.oss = opt.oss;
    q.mgr = opt.mgr;
    q.base = base;
    if (opt.conns_given) q.conns = opt.conns;
    if (opt.rounds != 3) q.rounds = opt.rounds;
    q.cell_ms = opt.cell_ms;
    q.ready_timeout_s = opt.ready_timeout_s;
    return QuotaCostMain(q);
  }

  const int64_t set_bytes = opt.set_mib * kMiB;
  const int64_t chunk_bytes = set_bytes / kChunks;
  const int64_t max_size = *std::max_element(opt.sizes.begin(), opt.sizes.end());
  const int max_conns = *std::max_element(opt.conns.begin(), opt.conns.end());
  const double cell_s = opt.cell_ms / 1000.0;
  auto wants = [&](Mode m) { return std::find(opt.modes.begin(), opt.modes.end(), m) != opt.modes.end(); };

  // Up to four daemons: one for the buffered and durable modes, one that
  // syncs every write, one whose listeners leave every read to the workers,
  // one whose workers hold their connection after an answer.
  DaemonSide plain, syncing, worker_road, held, worker_direct;
  for (const std::string& line : opt.config) printf("every daemon is given %s\n", line.c_str());
  auto side = [&](Mode m) -> DaemonSide& {
    return m == Mode::kFileSync         ? syncing
           : m == Mode::kBufferedWorker ? worker_road
           : m == Mode::kDurableWorker  ? worker_direct
           : IsHeld(m)                  ? held
                                        : plain;
  };
  for (DaemonSide* ds : {&plain, &syncing, &worker_road, &held, &worker_direct}) {
    bool sync = ds == &syncing, workers = ds == &worker_road, holds = ds == &held,
         direct_workers = ds == &worker_direct;
    if (sync             ? !wants(Mode::kFileSync)
        : workers        ? !wants(Mode::kBufferedWorker)
        : holds          ? !wants(Mode::kBufferedHold) && !wants(Mode::kDurableHold)
        : direct_workers ? !wants(Mode::kDurableWorker)
                         : !wants(Mode::kBuffered) && !wants(Mode::kDurable))
      continue;
    std::vector<std::string> env;
    if (workers) env.push_back("ZARN_TEST_INTERVALS=listener_read_max=0");
    if (holds) env.push_back("ZARN_TEST_INTERVALS=worker_hold_us=" + std::to_string(opt.hold_us));
    if (direct_workers) env.push_back("ZARN_TEST_INTERVALS=listener_ring_depth=0");
    ds->d = std::make_unique<DaemonUnderTest>(opt.oss, opt.mgr, base, opt.osd, env);
    std::vector<std::string> config = opt.config;
    if (sync) config.push_back("enable_file_write_sync=true");
    printf("starting zarn-oss%s; waiting up to %d s for \"Service ready for io\"\n",
           sync             ? " with enable_file_write_sync=true"
           : workers        ? " whose listeners answer no read themselves"
           : holds          ? " whose workers hold their connection after an answer"
           : direct_workers ? " whose listeners leave direct reads to the workers"
                            : "",
           opt.ready_timeout_s);
    fflush(stdout);
    if (!ds->d->Start(opt.ready_timeout_s, config)) {
      fprintf(stderr, "the daemon is not ready: %s\n%s", ds->d->why().c_str(), ds->d->Tail(20).c_str());
      return 1;
    }
    try {
      for (int c = 0; c < max_conns; ++c) {
        ds->socks.push_back(Connect(ds->d->tcp_port()));
        ds->bufs.emplace_back(AlignedBuf(std::max(max_size, kMiB)));
      }
    } catch (const SocketException& e) {
      fprintf(stderr, "cannot connect to zarn-oss: %s\n", e.what());
      return 1;
    }
  }

  // The chunk sets, written through the daemon in 1 MiB pieces (or the
  // largest size when smaller), the durable one with the durable flags.
  const int64_t fill = std::min(kMiB, chunk_bytes);
  double t_fill = Now();
  for (Mode m : opt.modes) {
    DaemonSide& ds = side(m);
    std::atomic<bool> bad{false};
    std::vector<std::thread> ts;
    for (int c = 0; c < std::min(max_conns, kChunks); ++c)
      ts.emplace_back([&, c] {
        for (int k = c; k < kChunks; k += std::min(max_conns, kChunks))
          for (int64_t off = 0; off < chunk_bytes && !bad; off += fill)
            if (!ChunkOp(ds, m, opt.osd, true, c, k, off, fill)) bad = true;
      });
    for (auto& th : ts) th.join();
    if (bad) {
      fprintf(stderr, "writing the %s chunk set failed\n%s", ModeName(m), ds.d->Tail(20).c_str());
      return 1;
    }
  }
  // The raw file beside the daemons' run directories, written with O_DIRECT
  // so no page of it is cached.
  std::string raw_path = base + "/chunkbench-raw-" + std::to_string(getpid());
  int raw_direct = open(raw_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0644);
  int raw_dsync = open(raw_path.c_str(), O_RDWR | O_DIRECT | O_SYNC | O_CLOEXEC);
  if (raw_direct < 0 || raw_dsync < 0) {
    fprintf(stderr, "cannot open %s with O_DIRECT: %s\n", raw_path.c_str(), strerror(errno));
    unlink(raw_path.c_str());
    return 1;
  }
  // The open descriptors keep it; a run that ends early leaves nothing.
  unlink(raw_path.c_str());
  {
    Buf b(AlignedBuf(kMiB));
    for (int64_t off = 0; off < set_bytes; off += kMiB)
      if (pwrite(raw_direct, b.get(), static_cast<size_t>(std::min(kMiB, set_bytes - off)), off) <= 0) {
        fprintf(stderr, "cannot fill %s: %s\n", raw_path.c_str(), strerror(errno));
        return 1;
      }
    fsync(raw_direct);
  }
  std::vector<Buf> raw_bufs;
  for (int c = 0; c < max_conns; ++c) raw_bufs.emplace_back(AlignedBuf(max_size));
  printf("chunk sets of %lld MiB per mode and the raw file written in %.1f s, under %s\n",
         static_cast<long long>(opt.set_mib), Now() - t_fill, base.c_str());

  // Wire sizes of the chunk requests, for the loopback figures.
  std::map<std::string, WireSizes> wire;
  {
    // Any mode's set will do: the flags do not change the sizes.
    Mode m = opt.modes.front();
    DaemonSide& ds = side(m);
    for (int64_t size : opt.sizes)
      for (bool write : {false, true}) {
        WireSizes w = MeasureWire(ds, m, opt.osd, write, size, chunk_bytes);
        if (w.req <= 0 || w.ans <= 0) {
          fprintf(stderr, "could not measure the wire sizes of the chunk requests\n");
          return 1;
        }
        wire[Key("wire", write, size, 0)] = w;
      }
  }

  std::string perf = opt.perf ? FindInPath("perf") : "";
  if (opt.perf && perf.empty()) printf("--syscalls-perf: perf is not installed; skipping the perf pass\n");

  std::map<std::string, std::vector<Sample>> samples;
  bool failed = false;
  // The host's steal over each cell: the figures of a cell in which the
  // hypervisor took a large share of the CPU say nothing of the daemon.
  std::vector<double> steals;
  auto stolen = [&](const HostCpu& before) { steals.push_back(StealPercent(before, ReadHostCpu())); };
  auto daemon_cell = [&](Mode m, bool write, int64_t size, int conns, uint64_t seed, bool with_perf) {
    DaemonSide& ds = side(m);
    pid_t pid = ds.d->oss_pid();
    Timed r;
    auto round = [&] {
      r = RunFor(conns, cell_s, seed, [&](int c, std::mt19937_64& rng) {
        int k = static_cast<int>(rng() % kChunks);
        return ChunkOp(ds, m, opt.osd, write, c, k, RandomOffset(rng, chunk_bytes, size), size);
      });
    };
    Sample s;
    if (with_perf) {
      s.rate = -1;  // perf slows the syscalls: this pass gives the count only
      int64_t n = PerfSyscalls(perf, pid, ds.d->dir() + "/perf.txt", round);
      s.perf_syscalls = n >= 0 && r.ops > 0 ? static_cast<double>(n) / static_cast<double>(r.ops) : -1;
    } else {
      ProcCounters a = ReadProc(pid);
      HostCpu host = ReadHostCpu();
      round();
      stolen(host);
      ProcCounters b = ReadProc(pid);
      double ops = static_cast<double>(std::max<int64_t>(r.ops, 1));
      s.rate = static_cast<double>(r.ops) / r.secs;
      s.cpu_us = (b.cpu_s - a.cpu_s) * 1e6 / ops;
      s.switches = static_cast<double>(b.switches - a.switches) / ops;
      s.syscalls = static_cast<double>(b.syscalls - a.syscalls) / ops;
      s.disk_bytes = static_cast<double>(write ? b.disk_write - a.disk_write : b.disk_read - a.disk_read) / ops;
    }
    s.ok = !r.failed;
    if (r.failed) failed = true;
    samples[Key(ModeName(m), write, size, conns)].push_back(s);
  };
  auto raw_cell = [&](const char* what, int fd, bool write, int64_t size, int conns, uint64_t seed) {
    HostCpu host = ReadHostCpu();
    Timed r = RunFor(conns, cell_s, seed, [&](int c, std::mt19937_64& rng) {
      char* b = raw_bufs[static_cast<size_t>(c)].get();
      int64_t off = RandomOffset(rng, set_bytes, size);
      ssize_t n =
          write ? pwrite(fd, b, static_cast<size_t>(size), off) : pread(fd, b, static_cast<size_t>(size), off);
      return n == size;
    });
    stolen(host);
    if (r.failed) {
      fprintf(stderr, "%s of %lld bytes failed: %s\n", what, static_cast<long long>(size), strerror(errno));
      failed = true;
    }
    Sample s;
    s.rate = static_cast<double>(r.ops) / r.secs;
    s.ok = !r.failed;
    samples[Key(what, write, size, conns)].push_back(s);
  };
  // The echo connections live through the run, as the daemon's do: a new
  // loopback connection takes a while to open its window to 1 MiB.
  std::map<std::string, std::unique_ptr<EchoPairs>> echoes;
  auto tcp_cell = [&](bool write, int64_t size, int conns, uint64_t seed) {
    std::unique_ptr<EchoPairs>& e = echoes[Key("echo", write, size, 0)];
    if (!e) {
      WireSizes w = wire[Key("wire", write, size, 0)];
      e = std::make_unique<EchoPairs>(max_conns, w.req, w.ans);
      std::vector<std::thread> warm;
      for (int c = 0; c < max_conns; ++c)
        warm.emplace_back([&, c] {
          for (int i = 0; i < 32; ++i) e->Call(c);
        });
      for (auto& th : warm) th.join();
    }
    HostCpu host = ReadHostCpu();
    Timed r = RunFor(conns, cell_s, seed, [&](int c, std::mt19937_64&) { return e->Call(c); });
    stolen(host);
    Sample s;
    s.rate = static_cast<double>(r.ops) / r.secs;
    s.ok = !r.failed;
    if (r.failed) failed = true;
    samples[Key("tcp", write, size, conns)].push_back(s);
  };

  double t_run = Now();
  uint64_t seed = 1;
  for (int round = 0; round < opt.rounds; ++round) {
    for (int64_t size : opt.sizes)
      for (int conns : opt.conns)
        for (bool write : {false, true}) {
          if (!opt.Runs(write)) continue;
          if (write) {
            raw_cell("direct", raw_direct, true, size, conns, seed++);
            raw_cell("direct+sync", raw_dsync, true, size, conns, seed++);
          } else {
            raw_cell("direct", raw_direct, false, size, conns, seed++);
          }
          tcp_cell(write, size, conns, seed++);
          for (Mode m : opt.modes) daemon_cell(m, write, size, conns, seed++, false);
        }
    printf("round %d of %d done (%.0f s)\n", round + 1, opt.rounds, Now() - t_run);
    fflush(stdout);
  }
  if (!perf.empty()) {
    for (int64_t size : opt.sizes)
      for (int conns : opt.conns)
        for (bool write : {false, true})
          if (opt.Runs(write))
            for (Mode m : opt.modes) daemon_cell(m, write, size, conns, seed++, true);
    printf("perf pass done (%.0f s)\n", Now() - t_run);
    bool counted = false;
    for (const auto& [key, v] : samples)
      for (const Sample& smp : v) counted = counted || smp.perf_syscalls >= 0;
    // Without the rights to the tracepoint perf starts and counts nothing.
    if (!counted)
      printf("--syscalls-perf: perf counted nothing; its messages are in %s/perf.txt.stderr (KEEP=1 keeps it)\n",
             opt.modes.front() == Mode::kFileSync ? syncing.d->dir().c_str() : plain.d->dir().c_str());
  }
  close(raw_direct);
  close(raw_dsync);

  auto med = [&](const std::string& key, double Sample::*field) {
    std::vector<double> v;
    for (const Sample& s : samples[key]) v.push_back(s.*field);
    return Median(v);
  };
  printf("\nzarn-oss on loopback against the ceilings, medians of %d interleaved rounds of %d ms per cell\n",
         opt.rounds, opt.cell_ms);
  printf(
      "rates: k/s = thousand requests per second, MiB/s for sizes of 1 MiB and more; one request in flight per\n"
      "connection; disk = raw O_DIRECT pread (reads), O_DIRECT pwrite (buffered writes) or O_DIRECT|O_SYNC\n"
      "pwrite (durable and filesync writes) with as many threads as connections, random offsets in a file of\n"
      "%lld MiB; tcp = bare loopback request/answer with the chunk requests' wire sizes.\n"
      "cpu = daemon CPU µs per request (/proc/<pid>/stat, %ld ticks/s); cs = context switches per request over\n"
      "all threads; sys = read- and write-class syscalls per request only (/proc/<pid>/io syscr+syscw)%s;\n"
      "disk = bytes per request that reached the block layer.\n\n",
      static_cast<long long>(opt.set_mib), sysconf(_SC_CLK_TCK),
      perf.empty() ? "" : "; perf = every syscall per request (perf stat raw_syscalls:sys_enter, own pass)");
  printf("%-9s %-2s %6s %5s %12s %12s %6s %12s %6s %7s %6s %6s %9s%s\n", "mode", "op", "size", "conns", "daemon",
         "disk", "d/disk", "tcp", "d/tcp", "cpu_us", "cs", "sys", "disk_B", perf.empty() ? "" : "   perf");
  for (Mode m : opt.modes)
    for (bool write : {false, true})
      for (int64_t size : opt.sizes)
        for (int conns : opt.conns) {
          if (!opt.Runs(write)) continue;
          std::string k = Key(ModeName(m), write, size, conns);
          const char* disk_kind = !write || (!IsDurable(m) && m != Mode::kFileSync) ? "direct" : "direct+sync";
          double d = med(k, &Sample::rate), disk = med(Key(disk_kind, write, size, conns), &Sample::rate),
                 tcp = med(Key("tcp", write, size, conns), &Sample::rate);
          std::string size_s =
              size >= kMiB ? std::to_string(size / kMiB) + "M" : std::to_string(size / 1024) + "K";
          printf("%-9s %-2s %6s %5d %12s %12s %6s %12s %6s %7s %6s %6s %9s", ModeName(m), write ? "w" : "r",
                 size_s.c_str(), conns, Rate(d, size).c_str(), Rate(disk, size).c_str(),
                 Num(disk > 0 ? d / disk : -1, "%.2f").c_str(), Rate(tcp, size).c_str(),
                 Num(tcp > 0 ? d / tcp : -1, "%.2f").c_str(), Num(med(k, &Sample::cpu_us), "%.1f").c_str(),
                 Num(med(k, &Sample::switches), "%.2f").c_str(), Num(med(k, &Sample::syscalls), "%.1f").c_str(),
                 Num(med(k, &Sample::disk_bytes), "%.0f").c_str());
          if (!perf.empty()) printf(" %6s", Num(med(k, &Sample::perf_syscalls), "%.1f").c_str());
          printf("\n");
        }
  printf("\nceilings (medians)\n%-6s %5s %12s %12s %12s %12s %12s  %s\n", "size", "conns", "direct_r", "direct_w",
         "dsync_w", "tcp_r", "tcp_w", "wire bytes (r req/ans, w req/ans)");
  for (int64_t size : opt.sizes)
    for (int conns : opt.conns) {
      WireSizes wr = wire[Key("wire", false, size, 0)], ww = wire[Key("wire", true, size, 0)];
      std::string size_s = size >= kMiB ? std::to_string(size / kMiB) + "M" : std::to_string(size / 1024) + "K";
      printf("%-6s %5d %12s %12s %12s %12s %12s  %lld/%lld, %lld/%lld\n", size_s.c_str(), conns,
             Rate(med(Key("direct", false, size, conns), &Sample::rate), size).c_str(),
             Rate(med(Key("direct", true, size, conns), &Sample::rate), size).c_str(),
             Rate(med(Key("direct+sync", true, size, conns), &Sample::rate), size).c_str(),
             Rate(med(Key("tcp", false, size, conns), &Sample::rate), size).c_str(),
             Rate(med(Key("tcp", true, size, conns), &Sample::rate), size).c_str(),
             static_cast<long long>(wr.req), static_cast<long long>(wr.ans), static_cast<long long>(ww.req),
             static_cast<long long>(ww.ans));
    }
  // The goals for small requests, from the medians above.
  auto ratio_to = [&](Mode m, const char* ceiling, int conns) {
    const double d = med(Key(ModeName(m), false, 4096, conns), &Sample::rate),
                 c = med(Key(ceiling, false, 4096, conns), &Sample::rate);
    return d > 0 && c > 0 ? d / c : -1;
  };
  auto goal = [](const char* what, double v, double limit, bool at_least) {
    const char* verdict = v < 0 ? "not measured" : (at_least ? v >= limit : v <= limit) ? "met" : "not met";
    printf("  %s %s %.2f: %s%s\n", what, at_least ? ">=" : "<=", limit, v < 0 ? "-" : Num(v, "%.2f").c_str(),
           (std::string(", ") + verdict).c_str());
  };
  printf("\ngoals (4 KiB reads; a goal whose mode, size or connections were not run is not measured)\n");
  const std::string pc16 = Key(ModeName(Mode::kBuffered), false, 4096, 16);
  goal("page-cache read, 16 conns, daemon/tcp",
       wants(Mode::kBuffered) ? ratio_to(Mode::kBuffered, "tcp", 16) : -1, 0.5, true);
  goal("page-cache read, 16 conns, context switches per request",
       wants(Mode::kBuffered) ? med(pc16, &Sample::switches) : -1, 1.0, false);
  goal("page-cache read, 16 conns, daemon CPU us per request",
       wants(Mode::kBuffered) ? med(pc16, &Sample::cpu_us) : -1, 25, false);
  goal("page-cache read, 1 conn, daemon/tcp", wants(Mode::kBuffered) ? ratio_to(Mode::kBuffered, "tcp", 1) : -1,
       0.7, true);
  goal("durable read, 16 conns, daemon/disk", wants(Mode::kDurable) ? ratio_to(Mode::kDurable, "direct", 16) : -1,
       0.6, true);
  if (wants(Mode::kBuffered) && wants(Mode::kBufferedWorker)) {
    printf("\nlistener road against the worker road (buffered reads, same run)\n");
    for (int64_t size : opt.sizes)
      for (int conns : opt.conns) {
        const double a = med(Key(ModeName(Mode::kBuffered), false, size, conns), &Sample::rate),
                     b = med(Key(ModeName(Mode::kBufferedWorker), false, size, conns), &Sample::rate);
        printf("  %lld B, %d conns: %s\n", static_cast<long long>(size), conns,
               Num(a > 0 && b > 0 ? a / b : -1, "%.2fx").c_str());
      }
  }
  for (auto [base_mode, held_mode] :
       {std::pair{Mode::kBuffered, Mode::kBufferedHold}, std::pair{Mode::kDurable, Mode::kDurableHold}}) {
    if (!wants(base_mode) || !wants(held_mode)) continue;
    printf("\nworkers holding their connection %d us against none (%s, same run)\n", opt.hold_us,
           ModeName(base_mode));
    for (bool write : {false, true})
      for (int64_t size : opt.sizes)
        for (int conns : opt.conns) {
          if (!opt.Runs(write)) continue;
          const double a = med(Key(ModeName(held_mode), write, size, conns), &Sample::rate),
                       b = med(Key(ModeName(base_mode), write, size, conns), &Sample::rate);
          printf("  %s %lld B, %d conns: %s\n", write ? "write" : "read", static_cast<long long>(size), conns,
                 Num(a > 0 && b > 0 ? a / b : -1, "%.2fx").c_str());
        }
  }
  if (wants(Mode::kDurable) && wants(Mode::kDurableWorker)) {
    printf("\nlisteners' own ring against the worker road (durable reads, same run)\n");
    for (int64_t size : opt.sizes)
      for (int conns : opt.conns) {
        const double a = med(Key(ModeName(Mode::kDurable), false, size, conns), &Sample::rate),
                     b = med(Key(ModeName(Mode::kDurableWorker), false, size, conns), &Sample::rate);
        printf("  %lld B, %d conns: %s\n", static_cast<long long>(size), conns,
               Num(a > 0 && b > 0 ? a / b : -1, "%.2fx").c_str());
      }
  }
  if (!steals.empty()) PrintSteal(Median(steals), *std::max_element(steals.begin(), steals.end()));
  printf("total run time %.0f s\n", Now() - t_fill);
  // A run whose requests failed measured nothing: the exit code says so, so
  // a script comparing figures does not take them for real.
  if (failed) fprintf(stderr, "FAILED: some requests failed; the figures are not to be trusted\n");
  return failed ? 1 : 0;
}
