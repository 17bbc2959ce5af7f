// Chunk migration throughput between two zarn-oss on loopback: A serves
// osds 1 and 3, B osds 2 and 4, mirror group 10 is 1 with 2 and group 20 is
// 4 with 3 (one mgr stand-in); every osd on the disk under ZARN_TEST_TMPDIR
// (or build/test-tmp). The bench orders, as the mgr, the push of one chunk
// from A to B: plain (osd 1 to osd 4) and mirror (group 10 to group 20,
// whose master forwards every piece back to A), each dense and sparse
// (every other MiB all zero). Printed per run: MiB/s over the order's
// round trip and the mean time per MiB of the chunk; in the same run the raw
// figures: a copy of the chunk on the same disk and its bytes over one
// loopback TCP connection, and every ratio.
// Then the erasure-coded rows on three more daemons with two 2+1 groups
// (blocks of 64 KiB): EC -> EC (the chunk, written into group 1 with EC
// writes, moves to group 2 at the mgr's order: stripe reads on the source
// master, migrate writes into the target master) and plain file -> EC (the
// bench itself, from a storage server's address, sends the plain dense
// chunk's bytes to group 2's master as 1 MiB migrate writes: the target half
// alone, every piece sent, zero or not), dense and sparse (every other MiB
// all zero), next to one core's ISA-L 2+1 encode of 64 KiB blocks. Under
// each EC row, the target master's mean time per piece in receive, encode,
// send and commit, and each one's share of the piece's handler time (from
// the debug lines of that daemon, which alone runs at the debug level).
// Options: --mib N (chunk size, default 1024), --runs N (default 1).
// KEEP=1 keeps the files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <isa-l/erasure_code.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "daemon_under_test.h"
#include "migrate/ec_migrate_write_msg.h"
#include "net/message/migrate_msgs.h"
#include "net/message/net_message_header.h"
#include "net/sock/standard_socket.h"
#include "support/process/daemon_instance.h"
#include "support/process/ec_layout.h"
#include "tools/common/ec_write_client.h"

namespace {

using namespace std::chrono_literals;
constexpr int64_t kMiB = 1 << 20;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string BuildPath(const char* self, const std::string& rel) {
  std::string p = self;
  // bench/migrate/<this> -> the build directory
  for (int up = 0; up < 3; ++up) {
    size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "." : p.substr(0, slash);
  }
  return p + "/" + rel;
}

PathInfo Where() {
  PathInfo pi;
  pi.ownerId = 5;
  pi.parentEntryId = "bench";
  return pi;
}

std::string Rel(const std::string& eid) {
  PathInfo pi = Where();
  return StorageTk::GetFileChunkPath(&pi, eid);
}

// A chunk of `mib` MiB; with `sparse` every odd MiB stays a hole.
bool WriteChunk(const std::string& path, int64_t mib, bool sparse) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  std::vector<char> buf(static_cast<size_t>(kMiB));
  for (int64_t i = 0; i < mib; ++i) {
    if (sparse && (i % 2) == 1) continue;
    for (size_t j = 0; j < buf.size(); j += 4096) buf[j] = static_cast<char>(i * 7 + j / 4096 + 1);
    if (::pwrite(fd, buf.data(), buf.size(), i * kMiB) != static_cast<ssize_t>(buf.size())) {
      ::close(fd);
      return false;
    }
  }
  const bool ok = ::ftruncate(fd, mib * kMiB) == 0;
  ::close(fd);
  return ok;
}

// A plain copy of the chunk on the same disk (read, write, no sync); seconds.
double RawCopy(const std::string& from, const std::string& to) {
  std::vector<char> buf(static_cast<size_t>(kMiB));
  const double t0 = Now();
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ssize_t n = 0;
  while (in >= 0 && out >= 0 && (n = ::read(in, buf.data(), buf.size())) > 0)
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) break;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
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

bool RecvAll(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t r = ::recv(fd, buf + got, len - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The mgr's order to the daemon on `port`; the push's result, or -1.
int32_t Order(uint16_t port, uint16_t layout, uint16_t from, uint16_t to, const std::string& eid,
              int64_t ec_block_size = 0) {
  MigrateChunkFileMsg m;
  m.header.featureFlags = layout;
  m.eid = eid;
  m.from_id = from;
  m.to_id = to;
  m.path_info = Where();
  m.ec_block_size = ec_block_size;
  std::vector<char> wire(1 << 12);
  Encoder e = m.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int32_t v = -1;
  char ans[44];
  if (fd >= 0 && !e.Failed() && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::send(fd, wire.data(), e.length(), MSG_NOSIGNAL) == static_cast<ssize_t>(e.length()) &&
      RecvAll(fd, ans, sizeof(ans)))
    std::memcpy(&v, ans + 40, 4);
  if (fd >= 0) ::close(fd);
  return v;
}

constexpr uint32_t kECBlock = 64 * 1024;

// One core's ISA-L 2+1 encode of `block`-byte blocks: data MiB/s.
double RawEncodeMiBs(size_t block) {
  constexpr int k = 2, m = 1;
  std::vector<unsigned char> matrix((k + m) * k), tables(32 * k * m);
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  ec_init_tables(k, m, matrix.data() + k * k, tables.data());
  std::vector<std::vector<unsigned char>> bufs(k + m, std::vector<unsigned char>(block, 0x5a));
  unsigned char* data[k] = {bufs[0].data(), bufs[1].data()};
  unsigned char* parity[m] = {bufs[2].data()};
  int64_t rounds = 0;
  const double t0 = Now();
  double secs = 0;
  do {
    for (int i = 0; i < 16; i++) ec_encode_data(static_cast<int>(block), k, m, tables.data(), data, parity);
    rounds += 16;
    secs = Now() - t0;
  } while (secs < 1.0);
  return static_cast<double>(rounds) * static_cast<double>(block) * k / kMiB / secs;
}

std::unique_ptr<StandardSocket> Connect(const std::string& from, const std::string& to, uint16_t port) {
  auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr src, dst;
  SocketTk::IpstrToAddr(from.c_str(), &src);
  s->Bind(src, 0);
  SocketTk::IpstrToAddr(to.c_str(), &dst);
  s->Connect(dst, port);
  s->SetTcpNoDelay(true);
  return s;
}

// The bytes of MiB `i` of a bench chunk (all zero for odd MiBs of a sparse one).
void FillMiB(std::vector<char>& buf, int64_t i, bool sparse) {
  std::fill(buf.begin(), buf.end(), '\0');
  if (sparse && (i % 2) == 1) return;
  for (size_t j = 0; j < buf.size(); j += 4096) buf[j] = static_cast<char>(i * 7 + j / 4096 + 1);
}

// `eid` of `mib` MiB into `group` through EC writes of 4 MiB.
bool ECWriteChunk(Socket* s, uint16_t group, const std::string& eid, int64_t mib, bool sparse) {
  ECWriteTarget t;
  t.group = group;
  t.block_size = kECBlock;
  t.path_info = Where();
  t.session = 31;
  std::vector<char> piece(static_cast<size_t>(4 * kMiB)), one(static_cast<size_t>(kMiB));
  for (int64_t i = 0; i < mib; i += 4) {
    const int64_t n = std::min<int64_t>(4, mib - i);
    for (int64_t j = 0; j < n; ++j) {
      FillMiB(one, i + j, sparse);
      std::memcpy(piece.data() + j * kMiB, one.data(), one.size());
    }
    if (ECWriteClient(s).Write(t, eid, i * kMiB, piece.data(), n * kMiB) != n * kMiB) return false;
  }
  return true;
}

// The plain file's bytes to `group`'s master as 1 MiB migrate writes on one
// connection, as a migration source sends them; false at the first refusal.
bool MigrateWriteFile(Socket* s, uint16_t group, uint16_t master, const std::string& eid,
                      const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<char> buf(static_cast<size_t>(kMiB));
  std::vector<char> wire(1 << 12);
  bool ok = true;
  for (int64_t off = 0; ok; off += kMiB) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n <= 0) break;
    ECMigrateWriteMsg m;
    m.header.featureFlags = ECMigrateWriteMsg::kInternal;
    m.header.aux16 = master;
    m.fh = "ecfakefh#" + eid;
    m.osd = group;
    m.path_info = Where();
    m.access_flags = ECMigrateWriteMsg::kReadWriteIntent;
    m.block_size = kECBlock;
    m.off = off;
    m.cnt = n;
    m.truncate = off == 0;
    Encoder e = m.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
    char ans[48];
    int64_t v = -1;
    try {
      s->Send(wire.data(), e.length(), 0);
      s->Send(buf.data(), static_cast<size_t>(n), 0);
      s->RecvExactT(ans, sizeof(ans), 0, 120000);
      std::memcpy(&v, ans + 40, 8);
    } catch (const std::exception&) {
    }
    ok = !e.Failed() && v == n;
  }
  ::close(fd);
  return ok;
}

// The target master's per-piece phase times, from its debug lines "EC piece
// times ..." written after `mark`: printed as the mean per piece and each
// phase's share of the piece's whole handler time.
void PrintPieceSplit(const DaemonInstance& d, size_t mark) {
  std::string text;
  {
    const int fd = ::open(d.log_path().c_str(), O_RDONLY);
    if (fd < 0) return;
    char chunk[1 << 16];
    for (off_t at = static_cast<off_t>(mark);;) {
      const ssize_t n = ::pread(fd, chunk, sizeof(chunk), at);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
      at += n;
    }
    ::close(fd);
  }
  const std::string key = "EC piece times ";
  double sum[5] = {0, 0, 0, 0, 0};
  long long pieces = 0;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size())) {
    long long v[5];
    if (sscanf(text.c_str() + at + key.size(),
               "recv_us=%lld encode_us=%lld send_us=%lld commit_us=%lld total_us=%lld", &v[0], &v[1], &v[2],
               &v[3], &v[4]) != 5)
      continue;
    for (int i = 0; i < 5; ++i) sum[i] += static_cast<double>(v[i]);
    ++pieces;
  }
  if (pieces == 0) {
    printf("  target master piece split: no timed pieces in %s\n", d.log_path().c_str());
    return;
  }
  const double p = static_cast<double>(pieces);
  const double total = sum[4] > 0 ? sum[4] : 1;
  printf(
      "  target master, %lld pieces, mean us per piece: recv %.0f (%.0f%%) encode %.0f (%.0f%%) send %.0f "
      "(%.0f%%) "
      "commit %.0f (%.0f%%) of %.0f\n",
      pieces, sum[0] / p, 100 * sum[0] / total, sum[1] / p, 100 * sum[1] / total, sum[2] / p,
      100 * sum[2] / total, sum[3] / p, 100 * sum[3] / total, sum[4] / p);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 1024;
  int runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--mib")
      mib = std::max<int64_t>(1, atoll(argv[i + 1]));
    else if (k == "--runs")
      runs = std::max(1, atoi(argv[i + 1]));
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
  std::string tmpl = std::filesystem::absolute(base).string() + "/migratebench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      if (getenv("KEEP") == nullptr) std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};
  for (const char* d : {"/mgr", "/a", "/b"}) std::filesystem::create_directories(dir + d);

  const std::string states = "osd_states=1:0:0,2:0:0,3:0:0,4:0:0";
  StandInProcess mgr(mgr_bin, dir + "/mgr");
  if (!mgr.Start({"peer_oss_id=0", states, "mirror_groups=10:1:2,20:4:3"})) {
    fprintf(stderr, "the mgr stand-in did not listen\n");
    return 1;
  }
  auto node = [](const std::string& name, uint32_t id, std::vector<uint16_t> osds) {
    DaemonOptions o;
    o.node_name = name;
    o.node_id = id;
    o.nr_osds = static_cast<int>(osds.size());
    o.osd_ids = std::move(osds);
    o.numa_tree = false;
    o.args = {"interval_update_osd_states=2"};
    return o;
  };
  DaemonInstance b(oss, dir + "/b", mgr, node("bench-b", 62, {2, 4}));
  DaemonInstance a(oss, dir + "/a", mgr, node("bench-a", 61, {1, 3}));
  if (!b.StartReady(60s) || !a.StartReady(60s) || a.Stop(30s) != 0 || b.Stop(30s) != 0 || !mgr.Control(states) ||
      !b.StartReady(60s) || !a.StartReady(60s)) {
    fprintf(stderr, "the daemons did not start in order\n%s%s", a.Tail(20).c_str(), b.Tail(20).c_str());
    return 1;
  }

  const double mb = static_cast<double>(mib * kMiB) / (1 << 20);
  if (!WriteChunk(dir + "/raw-src", mib, false)) return 1;
  const double copy_s = RawCopy(dir + "/raw-src", dir + "/raw-dst");
  std::filesystem::remove(dir + "/raw-src");
  std::filesystem::remove(dir + "/raw-dst");
  const double tcp_s = RawTcp(mib * kMiB);
  printf("chunk: %lld MiB, runs: %d\n", static_cast<long long>(mib), runs);
  printf("raw disk copy:    %8.1f MiB/s\n", mb / copy_s);
  printf("raw loopback tcp: %8.1f MiB/s\n", mb / tcp_s);

  struct Layout {
    const char* name;
    uint16_t bit;
    uint16_t from, to;
    std::string tree;
  };
  const Layout layouts[] = {
      {"plain", MigrateChunkFileMsg::kPlain, 1, 4, a.osd(1) + "/chunks"},
      {"mirror", MigrateChunkFileMsg::kMirror, 10, 20, a.osd(1) + "/replica"},
  };
  for (const Layout& l : layouts) {
    for (bool sparse : {false, true}) {
      const std::string eid = std::string(l.name) + (sparse ? "-sparse" : "-dense");
      if (!WriteChunk(l.tree + "/" + Rel(eid), mib, sparse)) return 1;
      double best = 0;
      for (int r = 0; r < runs; ++r) {
        const double t0 = Now();
        const int32_t v = Order(a.port(), l.bit, l.from, l.to, eid);
        const double s = Now() - t0;
        if (v != 0) {
          fprintf(stderr, "the %s push answered %d\n%s%s", eid.c_str(), v, a.Tail(20).c_str(),
                  b.Tail(20).c_str());
          return 1;
        }
        best = r == 0 ? s : std::min(best, s);
      }
      printf("%-6s %-6s %8.1f MiB/s  %7.2f ms per MiB  ratio to disk copy %.2f, to loopback tcp %.2f\n", l.name,
             sparse ? "sparse" : "dense", mb / best, 1000 * best / static_cast<double>(mib), copy_s / best,
             tcp_s / best);
      fflush(stdout);
    }
  }

  // Erasure-coded rows: group 1 (master on e0) and group 2 (master on e1).
  ECLayout layout = ECLayoutThreeByTwo("mbench");
  for (DaemonOptions& o : layout.daemons) o.numa_tree = false;
  // The target master logs at the debug level, whose lines carry each
  // piece's phase times (the other daemons stay at their default).
  const uint16_t target_master = layout.Group(2)->master();
  const int target_daemon = layout.Where(target_master).first;
  if (target_daemon >= 0) layout.daemons[static_cast<size_t>(target_daemon)].args.push_back("log_level=4");
  if (!layout.own_addrs) printf("note: %s\n", layout.why_shared.c_str());
  DaemonUnderTest ec(oss, mgr_bin, dir, layout.daemons, layout.Scenario());
  if (!ec.Start(90)) {
    fprintf(stderr, "the EC daemons are not ready: %s\n%s", ec.why().c_str(), ec.Tail(30).c_str());
    return 1;
  }
  // The daemons find each other through the node lists they fetch: a small
  // chunk is written and moved until both work, before anything is timed.
  bool meshed = false;
  for (int i = 0; i < 120 && !meshed; ++i) {
    try {
      auto w = Connect("127.0.0.1", layout.Addr(0), ec.daemon(0).port());
      meshed = ECWriteChunk(w.get(), 1, "warm", 1, false) &&
               Order(ec.daemon(0).port(), MigrateChunkFileMsg::kEC, 1, 2, "warm", kECBlock) == 0;
    } catch (const std::exception&) {
    }
    if (!meshed) std::this_thread::sleep_for(500ms);
  }
  if (!meshed) {
    fprintf(stderr, "the EC daemons never moved a chunk\n%s", ec.Tail(30).c_str());
    return 1;
  }
  const double enc = RawEncodeMiBs(kECBlock);
  printf("raw ISA-L 2+1 encode, one core, 64 KiB blocks: %8.1f MiB/s\n", enc);
  for (bool sparse : {false, true}) {
    const std::string eid = std::string("ec-") + (sparse ? "sparse" : "dense");
    auto w = Connect("127.0.0.1", layout.Addr(0), ec.daemon(0).port());
    if (!ECWriteChunk(w.get(), 1, eid, mib, sparse)) {
      fprintf(stderr, "the EC write of %s failed\n%s", eid.c_str(), ec.Tail(20).c_str());
      return 1;
    }
    const size_t mark = target_daemon >= 0 ? ec.daemon(static_cast<size_t>(target_daemon)).LogMark() : 0;
    double best = 0;
    for (int r = 0; r < runs; ++r) {
      const double t0 = Now();
      const int32_t v = Order(ec.daemon(0).port(), MigrateChunkFileMsg::kEC, 1, 2, eid, kECBlock);
      const double s = Now() - t0;
      if (v != 0) {
        fprintf(stderr, "the %s push answered %d\n%s", eid.c_str(), v, ec.Tail(20).c_str());
        return 1;
      }
      best = r == 0 ? s : std::min(best, s);
    }
    printf(
        "%-14s %-6s %8.1f MiB/s  %7.2f ms per MiB  ratio to disk copy %.2f, to loopback tcp %.2f, to encode "
        "%.3f\n",
        "ec->ec", sparse ? "sparse" : "dense", mb / best, 1000 * best / static_cast<double>(mib), copy_s / best,
        tcp_s / best, mb / best / enc);
    if (target_daemon >= 0) PrintPieceSplit(ec.daemon(static_cast<size_t>(target_daemon)), mark);
    fflush(stdout);
  }
  for (bool sparse : {false, true}) {
    const std::string file = a.osd(1) + "/chunks/" + Rel(std::string("plain-") + (sparse ? "sparse" : "dense"));
    const std::string eid = std::string("pe-") + (sparse ? "sparse" : "dense");
    const size_t mark = target_daemon >= 0 ? ec.daemon(static_cast<size_t>(target_daemon)).LogMark() : 0;
    double best = 0;
    for (int r = 0; r < runs; ++r) {
      auto s = Connect(layout.Addr(0), layout.Addr(1), ec.daemon(1).port());
      const double t0 = Now();
      if (!MigrateWriteFile(s.get(), 2, target_master, eid, file)) {
        fprintf(stderr, "a migrate write of %s failed\n%s", eid.c_str(), ec.Tail(20).c_str());
        return 1;
      }
      const double t = Now() - t0;
      best = r == 0 ? t : std::min(best, t);
    }
    printf(
        "%-14s %-6s %8.1f MiB/s  %7.2f ms per MiB  ratio to disk copy %.2f, to loopback tcp %.2f, to encode "
        "%.3f\n",
        "plain file->ec", sparse ? "sparse" : "dense", mb / best, 1000 * best / static_cast<double>(mib),
        copy_s / best, tcp_s / best, mb / best / enc);
    if (target_daemon >= 0) PrintPieceSplit(ec.daemon(static_cast<size_t>(target_daemon)), mark);
    fflush(stdout);
  }
  a.Stop(60s);
  b.Stop(60s);
  return 0;
}
