// EC rebuild of one osd through real zarn-oss daemons on loopback: a 2+1
// group over three daemons (master osd 1, peer P = osd 3), or 4+2 over six
// with --wide (P = osd 6). The bench lays chunks of full stripes (1 MiB
// blocks, its own encode) straight into the survivors' ec trees; each run
// stops P, empties its ec tree and last-contact times, and starts it again,
// so the master rebuilds every block of P in full. Printed, in one run:
//   - raw figures: one core's ISA-L decode of one 256 KiB block from k, and
//     the read of the k survivor files of every chunk (page cache warm from
//     the lay-out, as the daemons' reads are);
//   - the rebuild with QoS off: rebuilt MB/s and the master's CPU per piece,
//     each with its ratio to the raw figure; P's files are checked against
//     the encode;
//   - with `resync_qos_bw` set to bind (the run lasting --seconds, default
//     22): the limiter's charge, (k + 1) x pushed bytes per second, against
//     the setting (goal within 5 %);
//   - with `resync_qos_iops` set to bind: pieces per second against it.
// Options: --mib N (MiB of blocks per osd, default 1024), --seconds N,
// --wide, --seed N. Under $ZARN_TEST_TMPDIR, else <build>/test-tmp;
// KEEP=1 keeps the files. A benchmark, not a test: ends with 1 only when a
// run does not finish or P's files are wrong.
#include <fcntl.h>
#include <isa-l/erasure_code.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../ec/common/ec_bench_util.h"
#include "common/chunk_path.h"
#include "daemon_under_test.h"
#include "ec/reed_solomon.h"
#include "resync_bench_util.h"
#include "support/process/ec_layout.h"

namespace {

using namespace std::chrono_literals;
using resyncbench::Now;
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = kMiB;
constexpr int64_t kPiece = 256 << 10;
constexpr int64_t kPerOsdChunk = 32 * kMiB;

struct Options {
  int64_t mib = 1024;
  double seconds = 22;
  bool wide = false;
  uint64_t seed = 1;
};

struct Chunk {
  std::string rel;  // beneath each osd's ec tree
  uint32_t start = 0;
  uint64_t peer_sum = 0;
};

uint64_t Mix(uint64_t h, const char* p, size_t n) {
  // FNV-1a over 8-byte words: enough to tell a rebuilt block from a wrong one.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 1099511628211ull;
  }
  return h;
}

std::string EcPath(DaemonUnderTest& d, const ECLayout& l, uint16_t osd, const std::string& rel) {
  auto [di, n] = l.Where(osd);
  return d.daemon(static_cast<size_t>(di)).osd(n) + "/ec/" + rel;
}

bool SetAttrs(int fd, int64_t eof, int64_t bs, uint32_t start) {
  return fsetxattr(fd, "user.zarn.eof", &eof, 8, 0) == 0 &&
         fsetxattr(fd, "user.zarn.blocksize", &bs, 8, 0) == 0 &&
         fsetxattr(fd, "user.zarn.startindex", &start, 4, 0) == 0;
}

// Lays every chunk's columns into the osds of the group but P; P's column
// only goes into its checksum.
bool LayOut(DaemonUnderTest& d, const ECLayout& l, uint16_t peer, int64_t per_osd, uint64_t seed,
            std::vector<Chunk>* chunks) {
  const ECLayoutGroup& g = *l.Group(1);
  const int n = g.k + g.m;
  ReedSolomon rs(g.k, g.m);
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> mem(static_cast<size_t>(n * kBlock));
  std::vector<uint8_t*> ptr(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ptr[static_cast<size_t>(i)] = mem.data() + static_cast<size_t>(i) * kBlock;
  PathInfo parent;
  parent.parentEntryId = "ecbench";
  for (int64_t c = 0; c * kPerOsdChunk < per_osd; ++c) {
    Chunk ch;
    ch.rel = StorageTk::GetFileChunkPath(&parent, "EB" + std::to_string(c));
    ch.start = static_cast<uint32_t>(c % n);
    ch.peer_sum = 1469598103934665603ull;
    std::vector<int> fds(static_cast<size_t>(n), -1);
    int peer_col = -1;
    for (int col = 0; col < n; ++col) {
      const uint16_t osd = g.osds[static_cast<size_t>((static_cast<uint32_t>(col) + ch.start) % n)];
      if (osd == peer) {
        peer_col = col;
        continue;
      }
      const std::string path = EcPath(d, l, osd, ch.rel);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      fds[static_cast<size_t>(col)] = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      if (fds[static_cast<size_t>(col)] < 0) return false;
    }
    bool ok = true;
    for (int64_t row = 0; row * kBlock < kPerOsdChunk && ok; ++row) {
      for (size_t i = 0; i < static_cast<size_t>(g.k * kBlock); i += 8) {
        const uint64_t v = rng();
        std::memcpy(mem.data() + i, &v, 8);
      }
      rs.Encode(ptr.data(), ptr.data() + g.k, static_cast<int>(kBlock));
      for (int col = 0; col < n; ++col) {
        const char* b = reinterpret_cast<const char*>(ptr[static_cast<size_t>(col)]);
        if (col == peer_col) {
          ch.peer_sum = Mix(ch.peer_sum, b, kBlock);
          continue;
        }
        ok = ok && ::pwrite(fds[static_cast<size_t>(col)], b, kBlock, row * kBlock) == kBlock;
      }
    }
    for (int fd : fds) {
      if (fd < 0) continue;
      ok = ok && SetAttrs(fd, kPerOsdChunk * g.k, kBlock, ch.start);
      ::close(fd);
    }
    if (!ok) return false;
    chunks->push_back(ch);
  }
  return true;
}

// The k survivor files of every chunk read whole (the master's and the next
// k - 1 in stripe order): seconds.
double ReadSurvivors(DaemonUnderTest& d, const ECLayout& l, uint16_t peer, const std::vector<Chunk>& chunks) {
  const ECLayoutGroup& g = *l.Group(1);
  const int n = g.k + g.m;
  std::vector<char> buf(static_cast<size_t>(kMiB));
  const double t0 = Now();
  for (const Chunk& c : chunks) {
    std::vector<uint16_t> read{g.master()};
    for (int col = 0; col < n && static_cast<int>(read.size()) < g.k; ++col) {
      const uint16_t osd = g.osds[static_cast<size_t>((static_cast<uint32_t>(col) + c.start) % n)];
      if (osd != peer && osd != g.master()) read.push_back(osd);
    }
    for (uint16_t osd : read) {
      const int fd = ::open(EcPath(d, l, osd, c.rel).c_str(), O_RDONLY);
      while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
      }
      if (fd >= 0) ::close(fd);
    }
  }
  return Now() - t0;
}

// One core's decode of one 256 KiB block from k survivors with tables made
// once: pieces per second.
double RawDecodePiecesPerSecond(int k, int m) {
  const int n = k + m;
  std::vector<uint8_t> mem(static_cast<size_t>(n * kPiece));
  for (size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<uint8_t> matrix(static_cast<size_t>(n * k)), tables(static_cast<size_t>(32 * k * m));
  gf_gen_cauchy1_matrix(matrix.data(), n, k);
  // Block 0 is lost; blocks 1..k are the survivors.
  std::vector<uint8_t> sub(static_cast<size_t>(k * k)), inv(static_cast<size_t>(k * k));
  std::vector<uint8_t*> src(static_cast<size_t>(k));
  for (int i = 0; i < k; ++i) {
    src[static_cast<size_t>(i)] = mem.data() + static_cast<size_t>(i + 1) * kPiece;
    std::memcpy(&sub[static_cast<size_t>(i * k)], &matrix[static_cast<size_t>((i + 1) * k)],
                static_cast<size_t>(k));
  }
  if (gf_invert_matrix(sub.data(), inv.data(), k) != 0) return -1;
  ec_init_tables(k, 1, inv.data(), tables.data());
  uint8_t* out = mem.data();
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    int64_t done = 0;
    const double t0 = Now();
    double t = 0;
    do {
      for (int i = 0; i < 16; ++i)
        ec_encode_data(static_cast<int>(kPiece), k, 1, tables.data(), src.data(), &out);
      done += 16;
      t = Now() - t0;
    } while (t < 0.2);
    best = std::max(best, static_cast<double>(done) / t);
  }
  return best;
}

struct RunResult {
  double seconds = -1;
  double cpu = 0;  // the master's CPU seconds over the run
};

// One full rebuild of P with the master restarted with `master_args`.
RunResult Rebuild(DaemonUnderTest& d, const ECLayout& l, uint16_t peer, const std::vector<std::string>& base_args,
                  const std::vector<std::string>& master_args) {
  RunResult r;
  const ECLayoutGroup& g = *l.Group(1);
  DaemonInstance& p = d.daemon(static_cast<size_t>(l.Where(peer).first));
  DaemonInstance& m = d.daemon(static_cast<size_t>(l.Where(g.master()).first));
  const std::string peer_osd = p.osd(l.Where(peer).second);
  if (p.Stop(60s) != 0) return r;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(peer_osd + "/ec", ec))
    std::filesystem::remove_all(e.path(), ec);
  std::filesystem::remove_all(peer_osd + "/eclastping", ec);
  std::vector<std::string> args = base_args;
  args.insert(args.end(), master_args.begin(), master_args.end());
  if (m.Stop(60s) != 0 || !m.StartReady(60s, args)) {
    fprintf(stderr, "the master did not start again: %s\n%s", m.why().c_str(), m.Tail(20).c_str());
    return r;
  }
  const size_t mark = m.LogMark();
  if (!p.StartReady(60s, base_args) || !d.Control("osd_state=" + std::to_string(peer) + ":0:1")) {
    fprintf(stderr, "P did not start again: %s\n%s", p.why().c_str(), p.Tail(20).c_str());
    return r;
  }
  const std::string pair = "local_osd=" + std::to_string(g.master()) + " peer_osd=" + std::to_string(peer);
  if (!m.WaitLog("Full resync " + pair, 120s, mark)) {
    fprintf(stderr, "no full run began\n%s", m.Tail(40).c_str());
    return r;
  }
  const double cpu0 = ecbench::CpuSeconds(m.pid());
  if (!m.WaitLog("Resync exit " + pair, 1200s, mark)) {
    fprintf(stderr, "the run did not end\n%s", m.Tail(40).c_str());
    return r;
  }
  r.cpu = ecbench::CpuSeconds(m.pid()) - cpu0;
  const std::string log = m.Log().substr(mark);
  if (log.find("Finished ec resync job successfully " + pair) == std::string::npos) {
    fprintf(stderr, "the run did not finish successfully\n%s", m.Tail(40).c_str());
    return r;
  }
  r.seconds = resyncbench::LogSpan(log, "Full resync " + pair, "Finished ec resync job successfully " + pair);
  return r;
}

// P's files against the encode: the number of wrong or missing ones.
int CheckPeer(DaemonUnderTest& d, const ECLayout& l, uint16_t peer, const std::vector<Chunk>& chunks) {
  std::vector<char> buf(static_cast<size_t>(kBlock));
  int wrong = 0;
  for (const Chunk& c : chunks) {
    const int fd = ::open(EcPath(d, l, peer, c.rel).c_str(), O_RDONLY);
    uint64_t h = 1469598103934665603ull;
    int64_t size = 0;
    for (ssize_t got = 0; fd >= 0 && (got = ::pread(fd, buf.data(), buf.size(), size)) > 0; size += got)
      h = Mix(h, buf.data(), static_cast<size_t>(got));
    if (fd >= 0) ::close(fd);
    if (fd < 0 || size != kPerOsdChunk || h != c.peer_sum) ++wrong;
  }
  return wrong;
}

bool TakeOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--wide") {
      o->wide = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (k == "--mib")
      o->mib = atoll(v);
    else if (k == "--seconds")
      o->seconds = atof(v);
    else if (k == "--seed")
      o->seed = strtoull(v, nullptr, 10);
    else
      return false;
  }
  return o->mib >= 32 && o->seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!TakeOptions(argc, argv, &opt)) {
    fputs("usage: bench_ec_resync [--mib N>=32] [--seconds S] [--wide] [--seed N]\n", stderr);
    return 2;
  }
  std::string self = argv[0];
  if (char* rp = realpath(argv[0], nullptr)) {
    self = rp;
    free(rp);
  }
  const std::string oss = resyncbench::BuildPath(self, "src/app/zarn-oss");
  const std::string mgr = resyncbench::BuildPath(self, "tools/mgr-stand-in/zarn-mgr-stand-in");
  const char* t = getenv("ZARN_TEST_TMPDIR");
  const std::string base = t && *t ? t : resyncbench::BuildPath(self, "test-tmp");
  std::filesystem::create_directories(base);

  const ECLayout layout = opt.wide ? ECLayoutSixByOne("ecrb") : ECLayoutThreeByOne("ecrb");
  const ECLayoutGroup& g = *layout.Group(1);
  const uint16_t peer = g.osds.back();
  if (!layout.own_addrs) printf("note: %s\n", layout.why_shared.c_str());
  const double raw_pps = RawDecodePiecesPerSecond(g.k, g.m);
  printf(
      "%d+%d, P = osd %u; raw ISA-L decode of one %lld KiB block from %d: %.0f pieces/s per core (%.1f us "
      "each)\n",
      g.k, g.m, peer, static_cast<long long>(kPiece >> 10), g.k, raw_pps, 1e6 / raw_pps);
  fflush(stdout);

  DaemonUnderTest d(oss, mgr, base, layout.daemons, layout.Scenario());
  const std::vector<std::string> args = {"osd_down_timeout_sec=1", "interval_update_osd_states=1",
                                         "resync_safety_threshold_min=0"};
  if (!d.Start(90, args)) {
    fprintf(stderr, "daemons not ready: %s\n%s", d.why().c_str(), d.Tail(40).c_str());
    return 1;
  }
  std::vector<Chunk> chunks;
  const int64_t per_osd = opt.mib * kMiB;
  if (!LayOut(d, layout, peer, per_osd, opt.seed, &chunks)) {
    fprintf(stderr, "cannot lay out the chunks\n");
    return 1;
  }
  const double peer_mb = static_cast<double>(chunks.size()) * kPerOsdChunk / 1e6;
  const double pieces = static_cast<double>(chunks.size()) * static_cast<double>(kPerOsdChunk / kPiece);
  printf("%zu chunks of %lld MiB; P holds %.1f MB in %.0f pieces\n", chunks.size(),
         static_cast<long long>(kPerOsdChunk * g.k / kMiB), peer_mb, pieces);
  const double read_s = ReadSurvivors(d, layout, peer, chunks);
  printf("raw read of the %d survivor files: %.1f MB/s read, %.1f MB/s of P's blocks\n", g.k,
         peer_mb * g.k / read_s, peer_mb / read_s);
  fflush(stdout);

  const RunResult free_run = Rebuild(d, layout, peer, args, {"enable_resync_qos=false"});
  if (free_run.seconds <= 0) return 1;
  const int wrong = CheckPeer(d, layout, peer, chunks);
  const double rebuilt = peer_mb / free_run.seconds;
  const double cpu_us = 1e6 * free_run.cpu / pieces;
  printf("rebuild, QoS off: %.1f MB/s (%.2f s), ratio to the raw read %.2f; %s\n", rebuilt, free_run.seconds,
         rebuilt / (peer_mb / read_s), wrong == 0 ? "P equals the encode" : "P IS WRONG");
  printf("  master CPU per piece %.1f us, %.2f x the raw decode of one piece\n", cpu_us, cpu_us * raw_pps / 1e6);
  fflush(stdout);
  if (wrong != 0) {
    fprintf(stderr, "%d of P's files differ from the encode\n", wrong);
    return 1;
  }

  // The charge of the whole run is (k + 1) x P's bytes; a rate that makes
  // the run last --seconds, which must be below what the free run reached.
  const double charge = static_cast<double>(g.k + 1) * peer_mb * 1e6;
  const double bw = charge / opt.seconds;
  if (bw >= charge / free_run.seconds) printf("  note: the byte limit does not bind (the free run was slower)\n");
  const RunResult bw_run = Rebuild(d, layout, peer, args,
                                   {"enable_resync_qos=true", "resync_qos_iops=100000000",
                                    "resync_qos_bw=" + std::to_string(static_cast<int64_t>(bw))});
  if (bw_run.seconds <= 0 || CheckPeer(d, layout, peer, chunks) != 0) return 1;
  const double got = charge / bw_run.seconds;
  printf("bytes bound: charge %.1f MB/s against %.1f MB/s configured over %.1f s: %.1f %%\n", got / 1e6, bw / 1e6,
         bw_run.seconds, 100 * got / bw);
  fflush(stdout);

  // Every chunk ends with one more push that carries only the attributes
  // (its read found no bytes after the last full piece): one more permit.
  const double permits = pieces + static_cast<double>(chunks.size());
  const double iops = permits / opt.seconds;
  const RunResult iops_run = Rebuild(d, layout, peer, args,
                                     {"enable_resync_qos=true", "resync_qos_bw=100000000000",
                                      "resync_qos_iops=" + std::to_string(static_cast<int64_t>(iops))});
  if (iops_run.seconds <= 0 || CheckPeer(d, layout, peer, chunks) != 0) return 1;
  const double pps = permits / iops_run.seconds;
  printf("pieces bound: %.1f pieces/s against %.1f configured over %.1f s: %.1f %%\n", pps, iops,
         iops_run.seconds, 100 * pps / iops);
  if (getenv("KEEP") != nullptr) printf("kept: %s\n", d.dir().c_str());
  return 0;
}
