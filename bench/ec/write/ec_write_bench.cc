// Erasure-coded write rates through six real zarn-oss daemons (one osd each,
// one 4+2 group) on loopback, next to what bounds them in the same run:
//   - EC writes of 1 MiB at stripe-aligned offsets and of 64 KiB at
//     unaligned offsets (each such write reads its head and tail stripes
//     first) at 1, 4 and 16 clients, every client on its own chunk with one
//     request in flight;
//   - plain chunk writes of the same sizes to the master's osd on the same
//     daemons;
//   - the disk ceiling: one O_DIRECT writer of 1 MiB blocks to a file on the
//     same file system (O_DIRECT|O_SYNC in the durable mode), divided by
//     (k+m)/k (every client byte becomes 1.5 bytes on the disk, and all six
//     osds share it);
//   - the raw ISA-L encode rate of one core for 4+2 over blocks of 64 KiB,
//     256 KiB (what one loop of a 1 MiB aligned write encodes per block)
//     and 1 MiB;
//   - the encode inside the master: perf samples the master during each EC
//     cell, the share of its CPU spent in ISA-L times its CPU seconds is the
//     encode time, and the data bytes the master encoded over that time is
//     its encode rate, set against the raw rate of the same block length
//     (the goal is at least 85 %). An unaligned write encodes every stripe
//     it touches whole, so its encoded bytes are counted by stripes.
// --mode durable (the default) sets the direct and sync bits on every EC and
// plain write, so each one is on the disk when it is answered; --mode
// buffered sends them without, and the answers may come from the page
// cache. In the durable mode the bench also reads the open flags of the
// slaves' share descriptors (/proc/<pid>/fdinfo) while the EC cells run, to
// show that the bits reach the slaves' files.
// The master's CPU seconds per GiB come from /proc/<pid>/stat around each
// cell. Every cell runs --seconds (3) seconds. Everything goes under
// $ZARN_TEST_TMPDIR, else <build>/test-tmp. Ends with 1 when the daemons are
// not ready in time or a write was not answered with its length.
#include <fcntl.h>
#include <isa-l/erasure_code.h>
#include <signal.h>
#include <stdlib.h>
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
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_cells.h"
#include "daemon_under_test.h"
#include "ec/ec_write_chunk_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/sock/standard_socket.h"
#include "support/process/child_process.h"
#include "support/process/ec_layout.h"
#include "tools/common/ec_write_client.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int kK = 4, kM = 2;
constexpr uint32_t kBlock = 64 * 1024;  // a stripe holds 256 KiB
constexpr int64_t kStripe = kK * kBlock;
constexpr int64_t kChunkSpan = 64 * kMiB;  // each client writes inside this much of its chunk

const char kUsage[] =
    "usage: bench_ec_write [--seconds S] [--clients 1,4,16] [--mode durable|buffered] [--set KEY=VALUE ...]\n"
    "                      [--oss BIN] [--mgr BIN]\n";

struct Options {
  double seconds = 3;
  std::vector<int> clients = {1, 4, 16};
  bool durable = true;
  std::string oss, mgr;
  // Cluster settings the mgr stand-in hands every daemon in its
  // configuration download, so one run can compare a setting against its
  // default.
  std::vector<std::string> config;
};

bool TakeOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--seconds") {
      o->seconds = atof(v.c_str());
    } else if (a == "--clients") {
      o->clients.clear();
      std::stringstream ss(v);
      for (std::string n; std::getline(ss, n, ',');) o->clients.push_back(atoi(n.c_str()));
    } else if (a == "--mode") {
      if (v != "durable" && v != "buffered") return false;
      o->durable = v == "durable";
    } else if (a == "--set") {
      if (v.find('=') == std::string::npos) return false;
      o->config.push_back(v);
    } else if (a == "--oss") {
      o->oss = v;
    } else if (a == "--mgr") {
      o->mgr = v;
    } else {
      return false;
    }
  }
  return o->seconds > 0 && !o->clients.empty();
}

struct Cell {
  double mib_s = 0;
  double cpu_per_gib = 0;
  double cpu = 0;
  int64_t bytes = 0;
  bool ok = true;
  double steal_pct = -1;  // of the host's CPU during the cell
};

// Runs `clients` threads for `seconds`, each calling `op(client, round)`
// (which answers the bytes it wrote, or -1) back to back, with the master's
// CPU seconds around the run.
template <class Op>
Cell RunCell(int clients, double seconds, pid_t master, const Op& op) {
  std::vector<int64_t> bytes(static_cast<size_t>(clients), 0), rounds(static_cast<size_t>(clients), 0);
  double cpu0 = ProcCpuSeconds(master);
  HostCpu host = ReadHostCpu();
  Timed r = RunFor(clients, seconds, 1, [&](int c, std::mt19937_64&) {
    int64_t n = op(c, rounds[static_cast<size_t>(c)]++);
    if (n < 0) return false;
    bytes[static_cast<size_t>(c)] += n;
    return true;
  });
  Cell cell;
  cell.steal_pct = StealPercent(host, ReadHostCpu());
  for (int64_t b : bytes) cell.bytes += b;
  cell.mib_s = static_cast<double>(cell.bytes) / kMiB / r.secs;
  cell.cpu = ProcCpuSeconds(master) - cpu0;
  cell.cpu_per_gib = cell.bytes > 0 ? cell.cpu / (static_cast<double>(cell.bytes) / (1024.0 * kMiB)) : 0;
  cell.ok = !r.failed;
  return cell;
}

// The share of perf's samples in ISA-L (0..1); -1 when the report has none.
double IsalShare(const std::string& perf, const std::string& data) {
  std::string out = data + ".report";
  Child rep(perf, {"report", "-i", data, "--stdio", "--no-children", "--sort", "dso", "-q"}, {}, out);
  if (rep.Wait(std::chrono::seconds(60)) != 0) return -1;
  std::ifstream in(out);
  double share = 0;
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    double pct = 0;
    char dso[256] = {};
    if (sscanf(line.c_str(), " %lf%% %255s", &pct, dso) != 2) continue;
    any = true;
    if (strstr(dso, "isal") != nullptr) share += pct / 100;
  }
  return any ? share : -1;
}

// MiB/s of one core encoding 4+2 parity over blocks of `block` bytes.
double RawEncodeMiBs(size_t block) {
  std::vector<unsigned char> matrix((kK + kM) * kK), tables(32 * kK * kM);
  gf_gen_cauchy1_matrix(matrix.data(), kK + kM, kK);
  ec_init_tables(kK, kM, matrix.data() + kK * kK, tables.data());
  std::vector<std::vector<unsigned char>> bufs(kK + kM, std::vector<unsigned char>(block));
  std::mt19937 rng(1);
  for (int i = 0; i < kK; i++)
    for (auto& b : bufs[static_cast<size_t>(i)]) b = static_cast<unsigned char>(rng());
  unsigned char* data[kK];
  unsigned char* parity[kM];
  for (int i = 0; i < kK; i++) data[i] = bufs[static_cast<size_t>(i)].data();
  for (int i = 0; i < kM; i++) parity[i] = bufs[static_cast<size_t>(kK + i)].data();
  int64_t rounds = 0;
  auto t0 = std::chrono::steady_clock::now();
  double secs = 0;
  do {
    for (int i = 0; i < 16; i++) ec_encode_data(static_cast<int>(block), kK, kM, tables.data(), data, parity);
    rounds += 16;
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (secs < 1.0);
  return static_cast<double>(rounds) * static_cast<double>(block) * kK / kMiB / secs;
}

// MiB/s of one O_DIRECT (with `sync`: O_DIRECT|O_SYNC) writer of 1 MiB
// blocks cycling over a 256 MiB file.
double RawDiskMiBs(const std::string& dir, double seconds, bool sync) {
  std::string path = dir + "/raw-disk";
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC | (sync ? O_SYNC : 0), 0600);
  if (fd < 0) return -1;
  void* buf = nullptr;
  if (posix_memalign(&buf, 4096, kMiB) != 0) return -1;
  memset(buf, 0x5a, kMiB);
  int64_t written = 0;
  auto t0 = std::chrono::steady_clock::now();
  double secs = 0;
  for (int64_t i = 0; secs < seconds; i++) {
    if (pwrite(fd, buf, kMiB, (i % 256) * kMiB) != kMiB) break;
    written += kMiB;
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  fdatasync(fd);
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  free(buf);
  close(fd);
  unlink(path.c_str());
  return static_cast<double>(written) / kMiB / secs;
}

// The open flags of the descriptors that the slaves hold on EC share files
// while a cell runs, sampled from /proc/<pid>/fd and fdinfo: a share file's
// path holds the bench's chunk name ("ec-...").
class ShareFlagSampler {
 public:
  struct Counts {
    int64_t seen = 0, direct = 0, sync = 0;
  };
  explicit ShareFlagSampler(std::vector<pid_t> slaves) : slaves_(std::move(slaves)) {}
  ~ShareFlagSampler() { Stop(); }
  void Start() {
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (pid_t pid : slaves_) SampleOnce(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Counts counts() const { return counts_; }

 private:
  void SampleOnce(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base + "/fd", ec)) {
      std::error_code lec;
      std::string target = std::filesystem::read_symlink(e.path(), lec).string();
      if (lec || target.find("/ec-") == std::string::npos) continue;
      std::ifstream info(base + "/fdinfo/" + e.path().filename().string());
      for (std::string line; std::getline(info, line);) {
        if (line.rfind("flags:", 0) != 0) continue;
        const unsigned long flags = strtoul(line.c_str() + 6, nullptr, 8);
        counts_.seen++;
        if (flags & O_DIRECT) counts_.direct++;
        // O_SYNC includes the O_DSYNC bit; either makes each write durable.
        if (flags & O_DSYNC) counts_.sync++;
        break;
      }
    }
  }
  std::vector<pid_t> slaves_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Counts counts_;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!TakeOptions(argc, argv, &opt)) {
    fputs(kUsage, stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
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
    printf("warning: %s is on tmpfs; the disk figures mean nothing there\n", base.c_str());

  ECLayout layout = ECLayoutSixByOne("bench");
  if (!layout.own_addrs) printf("note: %s\n", layout.why_shared.c_str());
  std::vector<std::string> scenario_keys;
  const std::string config_path = base + "/ec-write-bench-config-" + std::to_string(getpid());
  struct RemoveFile {
    std::string path;
    ~RemoveFile() {
      if (!path.empty()) unlink(path.c_str());
    }
  } config_file{opt.config.empty() ? std::string() : config_path};
  if (!opt.config.empty()) {
    std::ofstream out(config_path);
    for (const std::string& c : opt.config) out << c << "\n";
    if (!out) {
      fprintf(stderr, "cannot write %s\n", config_path.c_str());
      return 1;
    }
    scenario_keys.push_back("config_file=" + config_path);
  }
  DaemonUnderTest d(opt.oss, opt.mgr, base, layout.daemons, layout.Scenario(scenario_keys));
  if (!d.Start(90)) {
    fprintf(stderr, "daemons not ready: %s\n%s", d.why().c_str(), d.Tail(40).c_str());
    return 1;
  }
  const uint16_t port = d.daemon(0).port();
  const pid_t master = d.daemon(0).pid();
  const int max_clients = *std::max_element(opt.clients.begin(), opt.clients.end());
  std::vector<std::unique_ptr<StandardSocket>> socks;
  for (int c = 0; c < max_clients; c++) socks.push_back(Connect(port));
  std::vector<std::string> data(static_cast<size_t>(max_clients), std::string(kMiB, '\0'));
  std::mt19937_64 rng(7);
  for (auto& b : data)
    for (auto& ch : b) ch = static_cast<char>(rng());

  const double enc64k = RawEncodeMiBs(64 * 1024), enc256k = RawEncodeMiBs(256 * 1024),
               enc1m = RawEncodeMiBs(kMiB);
  const double disk = RawDiskMiBs(d.dir(), opt.seconds, opt.durable);
  const double ceiling = disk / (static_cast<double>(kK + kM) / kK);
  const std::string perf = FindInPath("perf");
  printf("raw ISA-L 4+2 encode, one core: %.0f MiB/s (64 KiB blocks), %.0f MiB/s (256 KiB), %.0f MiB/s (1 MiB)\n",
         enc64k, enc256k, enc1m);
  printf("mode %s: %s\n", opt.durable ? "durable" : "buffered",
         opt.durable ? "every EC and plain write carries the direct and sync bits"
                     : "writes carry no I/O bits and may be answered from the page cache");
  for (const std::string& c : opt.config) printf("every daemon is configured with %s by the mgr\n", c.c_str());
  printf("raw %s file write: %.0f MiB/s; EC disk ceiling (/ %.1f): %.0f MiB/s\n",
         opt.durable ? "O_DIRECT|O_SYNC" : "O_DIRECT", disk, static_cast<double>(kK + kM) / kK, ceiling);
  std::vector<pid_t> slaves;
  for (size_t i = 1; i < d.size(); i++) slaves.push_back(d.daemon(i).pid());
  ShareFlagSampler sampler(slaves);
  printf(
      "round trips of one write, each a wait on the master: the client's request and data, then its answer; "
      "per slave, the head and share, its phase-one word, DoCommit, its final word, then Commited (not "
      "waited for); the slaves in parallel, so two waits on the slowest slave plus the master's own flush. "
      "An unaligned write first reads its head and tail stripes: one more wait (every read is sent before the "
      "first answer is read).\n");
  if (perf.empty()) printf("perf is not installed: no encode figures\n");
  printf(
      "\n| write | clients | EC MiB/s | plain MiB/s | EC/plain | EC/ceiling | master CPU s/GiB | encode CPU "
      "share "
      "| encode MiB/s | encode/raw |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|\n");
  bool all_ok = true;
  struct Kind {
    const char* name;
    int64_t size;
    bool aligned;
    double raw;  // raw ISA-L at the block length one loop encodes
  } kinds[] = {{"1 MiB aligned", kMiB, true, enc256k}, {"64 KiB unaligned", 64 * 1024, false, enc64k}};
  int cell_no = 0;
  // EC/plain of each kind at the most clients, for the goals below.
  double goal_ratio[2] = {-1, -1}, goal_cpu[2] = {-1, -1};
  // The most CPU the hypervisor took in one cell: a run on a shared host
  // that lost much of it compares nothing.
  double worst_steal = -1;
  for (const Kind& k : kinds) {
    for (int clients : opt.clients) {
      cell_no++;
      ECWriteTarget ec;
      ec.group = 1;
      ec.block_size = kBlock;
      ec.path_info.parentEntryId = "bench";
      if (opt.durable) ec.access_flags |= ECWriteChunkMsg::kDirectIO | ECWriteChunkMsg::kSyncIO;
      std::atomic<int64_t> encoded{0};
      auto ec_op = [&](int c, int64_t round) -> int64_t {
        ECWriteClient cl(socks[static_cast<size_t>(c)].get());
        ECWriteTarget tg = ec;
        tg.session = static_cast<uint32_t>(100 + c);
        int64_t slots = kChunkSpan / k.size;
        int64_t off = (round % slots) * k.size;
        if (!k.aligned) off += 1000 + (round * 4099) % kStripe;  // never on a stripe boundary
        std::string chunk = "ec-" + std::to_string(cell_no) + "-" + std::to_string(c);
        try {
          int64_t r = cl.Write(tg, chunk, off, data[static_cast<size_t>(c)].data(), k.size);
          if (r != k.size) return -1;
          encoded += ((off + k.size - 1) / kStripe - off / kStripe + 1) * kStripe;
          return r;
        } catch (const std::exception&) {
          return -1;
        }
      };
      Cell e;
      double isal = -1;
      const std::string perf_data = d.dir() + "/perf-" + std::to_string(cell_no) + ".data";
      if (opt.durable) sampler.Start();
      if (!perf.empty() && PerfAround(perf, {"record", "-q", "-F", "19999", "-e", "cpu-clock"}, master, perf_data,
                                      [&] { e = RunCell(clients, opt.seconds, master, ec_op); }))
        isal = IsalShare(perf, perf_data);
      else
        e = RunCell(clients, opt.seconds, master, ec_op);
      sampler.Stop();
      ChunkTarget plain;
      plain.osd = 1;
      plain.path_info.parentEntryId = "bench";
      if (opt.durable) plain.write_flags |= WriteChunkMsg::kDirectIO | WriteChunkMsg::kSyncIO;
      auto plain_op = [&](int c, int64_t round) -> int64_t {
        ChunkTarget tg = plain;
        tg.session = static_cast<uint32_t>(100 + c);
        int64_t slots = kChunkSpan / k.size;
        int64_t off = (round % slots) * k.size + (k.aligned ? 0 : 1000);
        std::string chunk = "plain-" + std::to_string(cell_no) + "-" + std::to_string(c);
        std::string why;
        return PlainWrite(socks[static_cast<size_t>(c)].get(), tg, chunk, off,
                          data[static_cast<size_t>(c)].data(), k.size, &why)
                   ? k.size
                   : -1;
      };
      Cell p = RunCell(clients, opt.seconds, master, plain_op);
      all_ok = all_ok && e.ok && p.ok;
      worst_steal = std::max({worst_steal, e.steal_pct, p.steal_pct});
      if (clients == max_clients && p.mib_s > 0) {
        goal_ratio[&k - kinds] = e.mib_s / p.mib_s;
        goal_cpu[&k - kinds] = e.cpu_per_gib;
      }
      // The master encodes every stripe it is sent once: its encode rate is
      // those bytes over the CPU time perf found in ISA-L.
      const double enc_secs = isal > 0 ? isal * e.cpu : 0;
      const double enc_mibs = enc_secs > 0 ? static_cast<double>(encoded.load()) / kMiB / enc_secs : 0;
      char share[32] = "n/a", rate[32] = "n/a", ratio[32] = "n/a";
      if (isal >= 0) snprintf(share, sizeof(share), "%.1f%%", 100 * isal);
      if (enc_mibs > 0) {
        snprintf(rate, sizeof(rate), "%.0f", enc_mibs);
        snprintf(ratio, sizeof(ratio), "%.0f%%", 100 * enc_mibs / k.raw);
      }
      printf("| %s | %d | %.0f%s | %.0f%s | %.2f | %.0f%% | %.2f | %s | %s | %s |\n", k.name, clients, e.mib_s,
             e.ok ? "" : " (failed)", p.mib_s, p.ok ? "" : " (failed)", p.mib_s > 0 ? e.mib_s / p.mib_s : 0,
             ceiling > 0 ? 100 * e.mib_s / ceiling : 0, e.cpu_per_gib, share, rate, ratio);
      fflush(stdout);
    }
  }
  if (opt.durable) {
    const ShareFlagSampler::Counts c = sampler.counts();
    printf(
        "\nslaves' share descriptors seen during the EC cells: %lld, with O_DIRECT %lld, with O_SYNC or O_DSYNC "
        "%lld\n",
        static_cast<long long>(c.seen), static_cast<long long>(c.direct), static_cast<long long>(c.sync));
  }
  // The goals hold for the durable mode at 16 clients.
  auto verdict = [](double v, double goal) { return v < 0 ? "not measured" : v >= goal ? "met" : "not met"; };
  printf(
      "\ngoals (%d clients%s): 1 MiB aligned EC/plain >= 0.60: %.2f, %s; 64 KiB unaligned EC/plain >= 0.40: "
      "%.2f, %s (master CPU %.2f s/GiB, the goal is half of the figure before the work on it)\n",
      max_clients, opt.durable ? "" : ", buffered: the goals are stated for the durable mode", goal_ratio[0],
      verdict(goal_ratio[0], 0.6), goal_ratio[1], verdict(goal_ratio[1], 0.4), goal_cpu[1]);
  PrintSteal(-1, worst_steal);
  if (!all_ok) fprintf(stderr, "some writes failed:\n%s", d.Tail(30).c_str());
  return all_ok ? 0 : 1;
}
