// What the EC benchmarks that run the real daemons share: the build folder
// from the bench's own path, loopback connections, a process's CPU seconds
// and a timed cell of client threads. Header-only; every function runs on
// the caller's thread except RunCell, which owns and joins its threads.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/socket_tk.h"
#include "net/sock/standard_socket.h"

namespace ecbench {

inline constexpr int64_t kMiB = 1 << 20;

// `rel` under the build directory, from the bench's path
// <build>/bench/ec/<name>/<binary>.
inline std::string BuildPath(const std::string& self, const std::string& rel) {
  std::string p = self;
  for (int up = 0; up < 4; ++up) {
    size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "." : p.substr(0, slash);
  }
  return p + "/" + rel;
}

inline std::unique_ptr<StandardSocket> Connect(uint16_t port, const std::string& addr = "127.0.0.1") {
  auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr ip;
  SocketTk::IpstrToAddr(addr, &ip);
  s->Connect(ip, port);
  s->SetTcpNoDelay(true);
  return s;
}

// utime + stime of a process in seconds.
inline double CpuSeconds(pid_t pid) {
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
  double cpu = 0;  // the watched process's CPU seconds in the cell
  double bytes = 0;
  bool ok = true;
};

// Runs `clients` threads for `seconds`, each calling `op(client, round)`
// (the bytes it moved, or -1) back to back, and watches `pid`'s CPU.
template <class Op>
Cell RunCell(int clients, double seconds, pid_t pid, const Op& op) {
  std::atomic<bool> stop{false}, failed{false};
  std::vector<int64_t> bytes(static_cast<size_t>(clients), 0);
  double cpu0 = CpuSeconds(pid);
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
  cell.cpu = CpuSeconds(pid) - cpu0;
  cell.bytes = static_cast<double>(total);
  cell.ok = !failed.load();
  return cell;
}

}  // namespace ecbench
