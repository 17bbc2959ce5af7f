#include "bench_cells.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>

#include "common/config/abstract_config.h"
#include "common/socket_tk.h"
#include "net/message/request_msgs.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"
#include "support/process/child_process.h"

double BenchNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string BuildPath(const char* self, const std::string& rel) {
  std::string p = self;
  for (int up = 0; up < 4; ++up) {
    size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "." : p.substr(0, slash);
  }
  return p + "/" + rel;
}

namespace {
std::string g_auth_file;
uint64_t g_auth = 0;
}  // namespace

bool SetBenchAuthFile(const std::string& path, std::string* why) {
  // The file holds a secret: as for a key, only its owner (this user or
  // root) may read it, and nobody else may change it.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = path + " is not a regular file";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *why = path + " has mode " + mode + ": group and others must have no access (chmod 600)";
    return false;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    *why = path + " is owned by uid " + std::to_string(st.st_uid) + ", neither this user nor root";
    return false;
  }
  try {
    AbstractConfig::InitConnAuthHash(path, &g_auth);
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
  g_auth_file = path;
  return true;
}

const std::string& BenchAuthFile() { return g_auth_file; }

std::unique_ptr<StandardSocket> Connect(uint16_t port, const std::string& addr) {
  auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr ip;
  SocketTk::IpstrToAddr(addr, &ip);
  s->Connect(ip, port);
  s->SetTcpNoDelay(true);
  if (g_auth != 0) {
    // The daemon drops a channel whose first request is not this one.
    AuthenticateChannelMsg m(static_cast<int64_t>(g_auth));
    std::vector<char> buf(m.MeasureMessage());
    Encoder enc = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
    if (enc.Failed()) throw SocketException("cannot encode the authentication");
    s->Send(buf.data(), enc.length(), 0);
  }
  return s;
}

double ProcCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  // After the name: state is field 3, utime 14, stime 15.
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int field = 3; field <= 15 && fields >> f; ++field) {
    if (field == 14) utime = atoll(f.c_str());
    if (field == 15) stime = atoll(f.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

HostCpu ReadHostCpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  HostCpu h;
  if (!(in >> cpu) || cpu != "cpu") return h;
  // user nice system idle iowait irq softirq steal; guest time is inside user.
  for (int i = 0; i < 8; ++i) {
    long long v = 0;
    if (!(in >> v)) break;
    h.total += v;
    if (i == 7) h.steal = v;
  }
  return h;
}

double StealPercent(const HostCpu& before, const HostCpu& after) {
  const int64_t total = after.total - before.total;
  if (total <= 0) return -1;
  return 100.0 * static_cast<double>(after.steal - before.steal) / static_cast<double>(total);
}

void PrintSteal(double median_pct, double worst_pct) {
  if (worst_pct < 0) return;
  char median[32] = "";
  if (median_pct >= 0) snprintf(median, sizeof(median), "median %.1f %%, ", median_pct);
  printf("host CPU stolen by the hypervisor: %sworst cell %.1f %%%s\n", median, worst_pct,
         worst_pct > 5.0 ? " (a cell that lost this much says little: run again on a quieter host)" : "");
}

Timed RunFor(int n, double secs, uint64_t seed, const std::function<bool(int, std::mt19937_64&)>& op) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::vector<int64_t> counts(static_cast<size_t>(n), 0);
  double end = 0;
  std::vector<std::thread> ts;
  for (int c = 0; c < n; ++c)
    ts.emplace_back([&, c] {
      std::mt19937_64 rng(seed * 131 + static_cast<uint64_t>(c));
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      int64_t k = 0;
      while (!failed.load(std::memory_order_relaxed) && BenchNow() < end) {
        if (!op(c, rng)) {
          failed = true;
          break;
        }
        ++k;
      }
      counts[static_cast<size_t>(c)] = k;
    });
  while (ready.load() < n) std::this_thread::yield();
  double t0 = BenchNow();
  end = t0 + secs;
  go.store(true, std::memory_order_release);
  for (auto& t : ts) t.join();
  Timed r;
  r.secs = BenchNow() - t0;
  for (int64_t k : counts) r.ops += k;
  r.failed = failed;
  return r;
}

bool PlainWrite(Socket* sock, const ChunkTarget& t, const std::string& chunk, int64_t off, const char* buf,
                int64_t size, std::string* why) {
  try {
    int64_t r = ChunkClient(sock).Write(t, chunk, off, buf, size);
    if (r == size) return true;
    *why = "write of " + std::to_string(size) + " at " + std::to_string(off) + " answered " + std::to_string(r);
  } catch (const SocketException& e) {
    *why = e.what();
  }
  return false;
}

std::string FindInPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string p = path && *path ? path : "/usr/bin:/bin";
  std::istringstream in(p);
  std::string dir;
  while (std::getline(in, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

namespace {

// perf's control fifo: one command, and its "ack" back within 10 s.
bool PerfCommand(int ctl, int ack, const char* cmd) {
  if (write(ctl, cmd, strlen(cmd)) != static_cast<ssize_t>(strlen(cmd))) return false;
  pollfd p{ack, POLLIN, 0};
  char b[16];
  return poll(&p, 1, 10000) == 1 && read(ack, b, sizeof(b)) > 0;
}

}  // namespace

bool PerfAround(const std::string& perf, const std::vector<std::string>& args, pid_t pid, const std::string& out,
                const std::function<void()>& round) {
  std::string ctl_path = out + ".ctl", ack_path = out + ".ack";
  unlink(ctl_path.c_str());
  unlink(ack_path.c_str());
  if (mkfifo(ctl_path.c_str(), 0600) != 0 || mkfifo(ack_path.c_str(), 0600) != 0) return false;
  int ack = open(ack_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::vector<std::string> argv = args;
  for (const std::string& a :
       {std::string("-D"), std::string("-1"), std::string("--control"), "fifo:" + ctl_path + "," + ack_path,
        std::string("-o"), out, std::string("-p"), std::to_string(pid)})
    argv.push_back(a);
  Child p(perf, argv, {}, out + ".stderr");
  int ctl = -1;
  // Opening the writing end succeeds once perf holds the reading end.
  WaitFor(
      [&] {
        ctl = open(ctl_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return ctl >= 0 || !p.Running();
      },
      std::chrono::seconds(10));
  bool ran = false;
  if (ack >= 0 && ctl >= 0 && PerfCommand(ctl, ack, "enable\n")) {
    round();
    ran = true;
    if (!PerfCommand(ctl, ack, "disable\n")) ran = false;
  }
  if (ctl >= 0) close(ctl);
  if (ack >= 0) close(ack);
  p.Signal(SIGINT);
  p.Wait(std::chrono::seconds(30));
  return ran;
}
