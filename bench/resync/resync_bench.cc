// Mirror resync throughput between two zarn-oss on loopback (osd 1 on A is
// the master of group 1, osd 2 on B its mirror, one mgr stand-in), both osds
// on the disk under ZARN_TEST_TMPDIR (or build/test-tmp). A's replica tree
// holds big chunks of 1-64 MiB and many small ones of 4-64 KiB; a seeded
// needs-resync flag before A's start makes A resync B by itself. Printed:
//   - the raw figures of the same run: a copy of the tree on the same disk
//     and bytes over one loopback TCP connection;
//   - a full resync with QoS off: MB/s and files/s, and their ratios to the
//     raw figures;
//   - a full resync with the byte limit set to bind: achieved against
//     configured (goal at least 90 %, never more than 105 %);
//   - an incremental run with nothing to push: the walk rate.
// Options: --big-mib N (total of the big chunks, default 384), --small N
// (count of small chunks, default 4000), --seed N. KEEP=1 keeps the files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/chunk_path.h"
#include "resync_bench_util.h"
#include "storage/osd/preallocated_file.h"
#include "support/process/daemon_instance.h"

namespace {

using namespace std::chrono_literals;
constexpr int64_t kMiB = 1 << 20;

using resyncbench::BuildPath;
using resyncbench::LineTime;
using resyncbench::Now;

// The five-level chunk path of the layout, over a few parents per owner.
std::string ChunkRel(uint32_t owner, int n, const std::string& chunk) {
  PathInfo pi;
  pi.ownerId = owner;
  pi.parentEntryId = "p" + std::to_string(n % 13);
  return StorageTk::GetFileChunkPath(&pi, chunk);
}

struct Tree {
  std::vector<std::pair<std::string, int64_t>> files;  // rel, size
  int64_t bytes = 0;
};

bool WriteFile(const std::string& path, int64_t size, std::mt19937_64& rng, std::vector<char>& buf) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  for (int64_t off = 0; off < size;) {
    const int64_t n = std::min<int64_t>(size - off, static_cast<int64_t>(buf.size()));
    // Non-zero bytes: no piece is skipped as a hole.
    for (size_t i = 0; i < static_cast<size_t>(n); i += 4096) buf[i] = static_cast<char>(rng() | 1);
    if (::pwrite(fd, buf.data(), static_cast<size_t>(n), off) != n) {
      ::close(fd);
      return false;
    }
    off += n;
  }
  ::close(fd);
  return true;
}

Tree MakeTree(const std::string& root, int64_t big_mib, int small, uint64_t seed) {
  Tree t;
  std::mt19937_64 rng(seed);
  std::vector<char> buf(static_cast<size_t>(kMiB), 'r');
  int64_t left = big_mib * kMiB;
  for (int n = 0; left > 0; n++) {
    int64_t size = std::min<int64_t>(left, static_cast<int64_t>(1 + rng() % 64) * kMiB);
    const std::string rel = ChunkRel(1, n, "big" + std::to_string(n));
    if (!WriteFile(root + "/" + rel, size, rng, buf)) return Tree{};
    t.files.emplace_back(rel, size);
    t.bytes += size;
    left -= size;
  }
  for (int n = 0; n < small; n++) {
    const int64_t size = static_cast<int64_t>(4 + rng() % 61) * 1024;
    const std::string rel = ChunkRel(2, n, "small" + std::to_string(n));
    if (!WriteFile(root + "/" + rel, size, rng, buf)) return Tree{};
    t.files.emplace_back(rel, size);
    t.bytes += size;
  }
  return t;
}

// A plain copy of the tree on the same disk (read, write, no sync; the
// resync's mirror writes through the page cache too); seconds.
double RawCopy(const std::string& from, const std::string& to, const Tree& t) {
  std::vector<char> buf(static_cast<size_t>(kMiB));
  const double t0 = Now();
  for (const auto& [rel, size] : t.files) {
    std::filesystem::create_directories(std::filesystem::path(to + "/" + rel).parent_path());
    const int in = ::open((from + "/" + rel).c_str(), O_RDONLY);
    const int out = ::open((to + "/" + rel).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ssize_t n = 0;
    while (in >= 0 && out >= 0 && (n = ::read(in, buf.data(), buf.size())) > 0)
      if (::write(out, buf.data(), static_cast<size_t>(n)) != n) break;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
  return Now() - t0;
}

// `bytes` over one loopback TCP connection in 1 MiB sends; seconds.
double RawTcp(int64_t bytes) {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  std::thread reader([ls, bytes] {
    const int c = ::accept(ls, nullptr, nullptr);
    std::vector<char> b(static_cast<size_t>(kMiB));
    int64_t got = 0;
    ssize_t n = 0;
    while (got < bytes && (n = ::read(c, b.data(), b.size())) > 0) got += n;
    ::close(c);
  });
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  std::vector<char> b(static_cast<size_t>(kMiB), 'x');
  const double t0 = Now();
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    for (int64_t sent = 0; sent < bytes;) {
      const ssize_t n = ::write(s, b.data(), static_cast<size_t>(std::min<int64_t>(kMiB, bytes - sent)));
      if (n <= 0) break;
      sent += n;
    }
  }
  ::close(s);
  reader.join();
  const double t = Now() - t0;
  ::close(ls);
  return t;
}

// One run of A's job: flag seeded, A started with `args`; the seconds from
// "Resync enter" to "Resync exit" and whether it finished successfully.
double RunResync(DaemonInstance& a, const std::vector<std::string>& args, bool* ok, int timeout_s) {
  *ok = false;
  if (a.Running() && a.Stop(60s) != 0) return -1;
  {
    PreallocatedByteFile f(a.osd(1) + "/.resyncstat");
    if (!f.write(3)) return -1;
  }
  const size_t mark = a.LogMark();
  if (!a.StartReady(60s, args)) {
    fprintf(stderr, "A is not ready: %s\n%s", a.why().c_str(), a.Tail(20).c_str());
    return -1;
  }
  if (!a.WaitLog("Resync exit. osd_id=1", std::chrono::seconds(timeout_s), mark)) {
    fprintf(stderr, "the resync did not end in %d s\n%s", timeout_s, a.Tail(30).c_str());
    return -1;
  }
  const std::string log = a.Log().substr(mark);
  *ok = log.find("Finished mirror resync job successfully. osd_id=1") != std::string::npos;
  const size_t enter = log.find("Resync enter, started resync. osd_id=1");
  const size_t exit = log.find("Resync exit. osd_id=1");
  if (enter == std::string::npos || exit == std::string::npos) return -1;
  double d = LineTime(log, exit) - LineTime(log, enter);
  if (d < 0) d += 86400;
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t big_mib = 384;
  int small = 4000;
  uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--big-mib")
      big_mib = atoll(argv[i + 1]);
    else if (k == "--small")
      small = atoi(argv[i + 1]);
    else if (k == "--seed")
      seed = strtoull(argv[i + 1], nullptr, 10);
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
  std::string tmpl = std::filesystem::absolute(base).string() + "/resyncbench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      if (getenv("KEEP") == nullptr) std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};
  for (const char* d : {"/mgr", "/a", "/b", "/copy"}) std::filesystem::create_directories(dir + d);

  StandInProcess mgr(mgr_bin, dir + "/mgr");
  if (!mgr.Start({"peer_oss_id=0", "osd_states=1:0:0,2:0:0", "mirror_groups=1:1:2"})) {
    fprintf(stderr, "the mgr stand-in did not listen\n");
    return 1;
  }
  auto node = [](const std::string& name, uint32_t id, uint16_t osd) {
    DaemonOptions o;
    o.node_name = name;
    o.node_id = id;
    o.osd_ids = {osd};
    o.numa_tree = false;
    o.args = {"interval_update_osd_states=2"};
    return o;
  };
  DaemonInstance b(oss, dir + "/b", mgr, node("bench-b", 52, 2));
  DaemonInstance a(oss, dir + "/a", mgr, node("bench-a", 51, 1));
  // Fresh osds are taken as dirty at their first start: both start, stop in
  // order and start again, with the stand-in's states set back to clean.
  if (!b.StartReady(60s) || !a.StartReady(60s) || a.Stop(30s) != 0 || b.Stop(30s) != 0 ||
      !mgr.Control("osd_states=1:0:0,2:0:0") || !b.StartReady(60s)) {
    fprintf(stderr, "the daemons did not start in order\n%s%s", a.Tail(20).c_str(), b.Tail(20).c_str());
    return 1;
  }
  printf("building the tree: %lld MiB of 1-64 MiB chunks and %d chunks of 4-64 KiB (seed %llu)\n",
         static_cast<long long>(big_mib), small, static_cast<unsigned long long>(seed));
  fflush(stdout);
  const std::string tree_a = a.osd(1) + "/replica";
  const Tree tree = MakeTree(tree_a, big_mib, small, seed);
  if (tree.files.empty()) {
    fprintf(stderr, "cannot write the tree\n");
    return 1;
  }
  const double mb = static_cast<double>(tree.bytes) / 1e6;
  const double nfiles = static_cast<double>(tree.files.size());

  const double copy_s = RawCopy(tree_a, dir + "/copy", tree);
  std::filesystem::remove_all(dir + "/copy");
  const double tcp_s = RawTcp(tree.bytes);
  printf("tree: %zu files, %.1f MB\n", tree.files.size(), mb);
  printf("raw disk copy:      %8.1f MB/s %9.0f files/s\n", mb / copy_s, nfiles / copy_s);
  printf("raw loopback tcp:   %8.1f MB/s\n", mb / tcp_s);

  bool ok = false;
  const double full_s = RunResync(a, {"resync_safety_threshold_min=0", "enable_resync_qos=false"}, &ok, 600);
  if (full_s <= 0 || !ok) {
    fprintf(stderr, "the full resync did not finish successfully\n%s", a.Tail(30).c_str());
    return 1;
  }
  printf("resync, QoS off:    %8.1f MB/s %9.0f files/s  (%.2f s)\n", mb / full_s, nfiles / full_s, full_s);
  printf("  ratio to disk copy %.2f (MB/s), %.2f (files/s); to loopback tcp %.2f\n", copy_s / full_s,
         copy_s / full_s, tcp_s / full_s);

  // A byte limit that binds: the QoS-off run's pace over 4, so the run
  // takes several seconds; the piece limit out of the way.
  const double want_mbps = std::max(5.0, mb / full_s / 4);
  const int64_t bw = static_cast<int64_t>(want_mbps * 1e6);
  const double qos_s = RunResync(a,
                                 {"resync_safety_threshold_min=0", "enable_resync_qos=true",
                                  "resync_qos_iops=1000000", "resync_qos_bw=" + std::to_string(bw)},
                                 &ok, 600);
  if (qos_s <= 0 || !ok) {
    fprintf(stderr, "the limited resync did not finish successfully\n");
    return 1;
  }
  const double achieved = mb / qos_s;
  printf("resync, QoS bound:  %8.1f MB/s achieved against %.1f MB/s configured: %.1f %%\n", achieved, want_mbps,
         100 * achieved / want_mbps);

  // Incremental from now: every chunk's ctime is older, nothing is pushed.
  {
    std::ofstream f(a.osd(1) + "/lastpingpeer.override", std::ios::trunc);
    f << time(nullptr) + 1;
  }
  const double inc_s = RunResync(a, {"resync_safety_threshold_min=0"}, &ok, 600);
  if (inc_s <= 0 || !ok) {
    fprintf(stderr, "the incremental resync did not finish successfully\n");
    return 1;
  }
  printf("incremental walk:   %9.0f files/s with nothing to push (%.2f s)\n", nfiles / inc_s, inc_s);
  a.Stop(60s);
  b.Stop(60s);
  return 0;
}
