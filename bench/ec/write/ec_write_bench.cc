// Erasure-coded write rates through six real zarn-oss daemons (one osd each,
// one 4+2 group) on loopback, next to what bounds them in the same run:
//   - EC writes of 1 MiB at stripe-aligned offsets and of 64 KiB at
//     unaligned offsets (each such write reads its head and tail stripes
//     first) at 1, 4 and 16 clients, every client on its own chunk with one
//     request in flight;
//   - plain chunk writes of the same sizes to the master's osd on the same
//     daemons;
//   - the disk ceiling: one O_DIRECT writer of 1 MiB blocks to a file on the
//     same file system, divided by (k+m)/k (every client byte becomes 1.5
//     bytes on the disk, and all six osds share it);
//   - the raw ISA-L encode rate of one core for 4+2 with 64 KiB and 1 MiB
//     blocks, and from it an estimate of the master's encode share: the
//     encode time of the bytes it wrote at that rate over its CPU seconds.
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

#include "common/socket_tk.h"
#include "daemon_under_test.h"
#include "handlers/chunk/chunk_client.h"
#include "net/sock/standard_socket.h"
#include "support/process/ec_layout.h"
#include "tools/common/ec_write_client.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int kK = 4, kM = 2;
constexpr uint32_t kBlock = 64 * 1024;  // a stripe holds 256 KiB
constexpr int64_t kStripe = kK * kBlock;
constexpr int64_t kChunkSpan = 64 * kMiB;  // each client writes inside this much of its chunk

const char kUsage[] = "usage: bench_ec_write [--seconds S] [--clients 1,4,16] [--oss BIN] [--mgr BIN]\n";

struct Options {
  double seconds = 3;
  std::vector<int> clients = {1, 4, 16};
  std::string oss, mgr;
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

std::string BuildPath(const char* self, const std::string& rel) {
  std::string p = self;
  // bench/ec/write/<this> -> the build directory
  for (int up = 0; up < 4; ++up) {
    size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "." : p.substr(0, slash);
  }
  return p + "/" + rel;
}

std::unique_ptr<StandardSocket> Connect(uint16_t port, const std::string& addr = "127.0.0.1") {
  auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr ip;
  SocketTk::IpstrToAddr(addr, &ip);
  s->Connect(ip, port);
  s->SetTcpNoDelay(true);
  return s;
}

// utime + stime of a process in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream ss(text.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (ss >> f) fields.push_back(f);
  if (fields.size() < 13) return 0;
  // Fields 14 and 15 of the whole line: 12 and 13 after the state.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Cell {
  double mib_s = 0;
  double cpu_per_gib = 0;
  double encoded_bytes = 0;
  double cpu = 0;
  bool ok = true;
};

// Runs `clients` threads for `seconds`, each calling `op(client, round)`
// (which answers the bytes it wrote, or -1) back to back.
template <class Op>
Cell RunCell(int clients, double seconds, pid_t master, const Op& op) {
  std::atomic<bool> stop{false}, failed{false};
  std::vector<int64_t> bytes(static_cast<size_t>(clients), 0);
  double cpu0 = CpuSeconds(master);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; c++)
    ts.emplace_back([&, c] {
      for (int64_t round = 0; !stop.load(); round++) {
        int64_t n = op(c, round);
        if (n < 0) {
          failed.store(true);
          return;
        }
        bytes[static_cast<size_t>(c)] += n;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Cell cell;
  int64_t total = 0;
  for (int64_t b : bytes) total += b;
  cell.mib_s = static_cast<double>(total) / kMiB / secs;
  cell.cpu = CpuSeconds(master) - cpu0;
  cell.cpu_per_gib = total > 0 ? cell.cpu / (static_cast<double>(total) / (1024.0 * kMiB)) : 0;
  cell.encoded_bytes = static_cast<double>(total);
  cell.ok = !failed.load();
  return cell;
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

// MiB/s of one O_DIRECT writer of 1 MiB blocks cycling over a 256 MiB file.
double RawDiskMiBs(const std::string& dir, double seconds) {
  std::string path = dir + "/raw-disk";
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0600);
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
  DaemonUnderTest d(opt.oss, opt.mgr, base, layout.daemons, layout.Scenario());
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

  const double enc64k = RawEncodeMiBs(64 * 1024), enc1m = RawEncodeMiBs(kMiB);
  const double disk = RawDiskMiBs(d.dir(), opt.seconds);
  const double ceiling = disk / (static_cast<double>(kK + kM) / kK);
  printf("raw ISA-L 4+2 encode, one core: %.0f MiB/s (64 KiB blocks), %.0f MiB/s (1 MiB blocks)\n", enc64k,
         enc1m);
  printf("raw O_DIRECT file write: %.0f MiB/s; EC disk ceiling (/ %.1f): %.0f MiB/s\n", disk,
         static_cast<double>(kK + kM) / kK, ceiling);
  printf(
      "\n| write | clients | EC MiB/s | plain MiB/s | EC/plain | EC/ceiling | master CPU s/GiB | encode share "
      "|\n");
  printf("|---|---|---|---|---|---|---|---|\n");
  bool all_ok = true;
  struct Kind {
    const char* name;
    int64_t size;
    bool aligned;
  } kinds[] = {{"1 MiB aligned", kMiB, true}, {"64 KiB unaligned", 64 * 1024, false}};
  int cell_no = 0;
  for (const Kind& k : kinds) {
    for (int clients : opt.clients) {
      cell_no++;
      ECWriteTarget ec;
      ec.group = 1;
      ec.block_size = kBlock;
      ec.path_info.parentEntryId = "bench";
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
          return r == k.size ? r : -1;
        } catch (const std::exception&) {
          return -1;
        }
      };
      Cell e = RunCell(clients, opt.seconds, master, ec_op);
      ChunkTarget plain;
      plain.osd = 1;
      plain.path_info.parentEntryId = "bench";
      auto plain_op = [&](int c, int64_t round) -> int64_t {
        ChunkClient cl(socks[static_cast<size_t>(c)].get());
        ChunkTarget tg = plain;
        tg.session = static_cast<uint32_t>(100 + c);
        int64_t slots = kChunkSpan / k.size;
        int64_t off = (round % slots) * k.size + (k.aligned ? 0 : 1000);
        std::string chunk = "plain-" + std::to_string(cell_no) + "-" + std::to_string(c);
        try {
          int64_t r = cl.Write(tg, chunk, off, data[static_cast<size_t>(c)].data(), k.size);
          return r == k.size ? r : -1;
        } catch (const std::exception&) {
          return -1;
        }
      };
      Cell p = RunCell(clients, opt.seconds, master, plain_op);
      all_ok = all_ok && e.ok && p.ok;
      // The master encodes every byte it is sent once.
      double enc_rate = (k.size >= kMiB ? enc1m : enc64k) * kMiB;
      double share = e.cpu > 0 ? (e.encoded_bytes / enc_rate) / e.cpu : 0;
      printf("| %s | %d | %.0f%s | %.0f%s | %.2f | %.0f%% | %.2f | %.0f%% |\n", k.name, clients, e.mib_s,
             e.ok ? "" : " (failed)", p.mib_s, p.ok ? "" : " (failed)", p.mib_s > 0 ? e.mib_s / p.mib_s : 0,
             ceiling > 0 ? 100 * e.mib_s / ceiling : 0, e.cpu_per_gib, 100 * share);
      fflush(stdout);
    }
  }
  if (!all_ok) fprintf(stderr, "some writes failed:\n%s", d.Tail(30).c_str());
  return all_ok ? 0 : 1;
}
