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
// Options: --mib N (chunk size, default 1024), --runs N (default 1).
// KEEP=1 keeps the files.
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
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/chunk_path.h"
#include "net/message/migrate_msgs.h"
#include "net/message/net_message_header.h"
#include "support/process/daemon_instance.h"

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
int32_t Order(uint16_t port, uint16_t layout, uint16_t from, uint16_t to, const std::string& eid) {
  MigrateChunkFileMsg m;
  m.header.featureFlags = layout;
  m.eid = eid;
  m.from_id = from;
  m.to_id = to;
  m.path_info = Where();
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
  if (!mgr.Start({"peer_oss_id=0", states, "mirror_groups=10:1:2,20:4:3"}, 5s)) {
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
  DaemonInstance b(oss, dir + "/b", mgr.port(), node("bench-b", 62, {2, 4}));
  DaemonInstance a(oss, dir + "/a", mgr.port(), node("bench-a", 61, {1, 3}));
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
  a.Stop(60s);
  b.Stop(60s);
  return 0;
}
