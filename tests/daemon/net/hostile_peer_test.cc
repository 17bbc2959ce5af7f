// The running daemon binary against peers that misbehave on purpose:
// malformed and abandoned connections, slow senders, descriptor exhaustion.
// Each case checks that the daemon stays bounded (descriptors, log) and keeps
// serving the well-behaved peer next to the hostile one.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

size_t OpenFds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// The daemon's descriptors, less its pooled connections to the mgr (a
// socket and its epoll set each), which come and go on their own schedule.
size_t OpenFdsBesidesMgr(pid_t pid, uint16_t mgr_port) {
  size_t mgr_conns = 0;
  char port_hex[8];
  snprintf(port_hex, sizeof(port_hex), ":%04X", mgr_port);
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream in(ReadFileText("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st;
      f >> sl >> local >> remote >> st;
      // State 01: established.
      if (st == "01" && remote.size() > 5 && remote.compare(remote.size() - 5, 5, port_hex) == 0) mgr_conns++;
    }
  }
  // Both ends are listed when the stand-in shares the namespace; only the
  // daemon's end has the mgr port as its remote one.
  return OpenFds(pid) - 2 * mgr_conns;
}

// User and system clock ticks of the daemon's thread named `name`.
uint64_t ThreadCpuTicks(pid_t pid, const std::string& name) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return 0;
  uint64_t ticks = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = tasks + "/" + e->d_name;
    std::string comm = ReadFileText(base + "/comm");
    if (comm.substr(0, comm.find('\n')) != name) continue;
    // Fields 14 and 15 (utime, stime) follow the parenthesised name.
    std::string stat = ReadFileText(base + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string f;
    for (int i = 3; i <= 13; i++) in >> f;
    uint64_t u = 0, s = 0;
    in >> u >> s;
    ticks += u + s;
  }
  closedir(d);
  return ticks;
}

// The descriptor limit under which `pid` has exactly `free` descriptor
// numbers left; numbers above the limit (inherited ones) do not count.
rlim_t LimitLeavingFreeSlots(pid_t pid, int free) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<int> used;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') used.push_back(atoi(e->d_name));
    closedir(d);
  }
  for (int limit = 1;; limit++) {
    int below = 0;
    for (int fd : used) below += fd < limit;
    if (limit - below == free) return static_cast<rlim_t>(limit);
  }
}

// The lines of `text` that hold `what`.
std::string Lines(const std::string& text, const std::string& what) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find(what) != std::string::npos) out += line + "\n";
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A raw loopback connection that the test closes at once when it goes.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  void Send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Waits for the daemon to close its end; bytes it sends first are skipped.
  bool WaitClosed(int timeout_ms) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string Header(uint32_t length, uint16_t opcode) {
  std::string h(NetMessageHeader::kLength, '\0');
  memcpy(h.data(), &length, 4);
  h[6] = 1;
  memcpy(h.data() + 8, NetMessageHeader::kTag, 8);
  memcpy(h.data() + 16, &opcode, 2);
  uint32_t all = 0xFFFFFFFF;
  memcpy(h.data() + 20, &all, 4);
  return h;
}

class HostilePeer : public testing::Test {
 protected:
  void Start(const std::vector<std::string>& extra = {}) {
    mgr_ = env_.StartStandIn({"osd_states=1:0:0,2:0:0,3:0:0,4:0:0", "tcp_port=" + std::to_string(mgr_tcp_port_)});
    ASSERT_NE(mgr_, nullptr) << env_.MgrLog();
    daemon_ = std::make_unique<Child>(env_.StartOss(extra));
    ASSERT_TRUE(env_.WaitLog("Service ready for io", 60s)) << env_.Log() << env_.MgrLog();
  }
  // A mirror ping on a fresh connection gets its pong.
  bool Served() {
    auto s = ConnectLoopback(env_.oss_port());
    MirrorPingMsg ping;
    SendMessage(*s, ping);
    try {
      return RecvMessage(*s).size() == 44;
    } catch (const SocketException&) {
      return false;
    }
  }

  DaemonEnv env_;
  const uint16_t mgr_tcp_port_ = FreePort();
  std::unique_ptr<Child> mgr_;
  std::unique_ptr<Child> daemon_;
};

// Connections the daemon itself closes give back every descriptor they took:
// a thousand of them leave the count where it was.
TEST_F(HostilePeer, ClosedMalformedConnectionsLeaveNoDescriptor) {
  Start();
  ASSERT_TRUE(Served());
  const pid_t pid = daemon_->pid();
  const size_t before = OpenFdsBesidesMgr(pid, mgr_tcp_port_);
  ASSERT_GT(before, 0u);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated header", Header(40, 1105).substr(0, 17)},
      {"length below the header", Header(12, 1105)},
      {"length beyond every buffer", Header(0xFFFFFFF0u, 2003)},
      {"opcode 0", Header(40, 0)},
      {"unknown opcode", Header(40, 65000)},
      {"unknown control opcode", Header(40, 1165)},
      {"known opcode, payload cut short", Header(400, 2003) + std::string(8, 'x')},
  };
  const int rounds = 1000 / static_cast<int>(std::size(cases)) + 1;
  for (int r = 0; r < rounds; r++) {
    for (const auto& c : cases) {
      RawConn conn(env_.oss_port());
      ASSERT_TRUE(conn.ok()) << c.name;
      conn.Send(c.bytes);
      // Cut short bytes wait for the peer's end; all others the daemon ends.
      if (c.name[0] == 't' || c.name[0] == 'k') continue;
      ASSERT_TRUE(conn.WaitClosed(10000)) << c.name << " round " << r;
    }
  }
  EXPECT_TRUE(WaitFor([&] { return OpenFdsBesidesMgr(pid, mgr_tcp_port_) <= before; }, 20s))
      << "before=" << before << " after=" << OpenFdsBesidesMgr(pid, mgr_tcp_port_);
  EXPECT_TRUE(Served());
}

// Out of descriptors, the acceptor pauses rather than spins: a handful of
// log lines, little CPU, the open connection still served; once descriptors
// are free again the peers that waited are accepted.
TEST_F(HostilePeer, DescriptorExhaustionPausesAcceptingOnly) {
  Start();
  auto keep = ConnectLoopback(env_.oss_port());
  auto ping = [&] {
    SendMessage(*keep, MirrorPingMsg());
    return RecvMessage(*keep).size() == 44;
  };
  ASSERT_TRUE(ping());
  const pid_t pid = daemon_->pid();
  rlimit old{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  // Room for exactly two connections (a socket and its epoll set each), so
  // the third accept itself fails.
  rlimit low = old;
  low.rlim_cur = LimitLeavingFreeSlots(pid, 4);
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 40; i++) idle.push_back(std::make_unique<RawConn>(env_.oss_port()));
  ASSERT_TRUE(env_.WaitLog("Out of descriptors; pausing new connections", 10s)) << env_.Log();
  const uint64_t cpu_before = ThreadCpuTicks(pid, "connac");
  // Two seconds of pings on the open connection while the backlog waits.
  auto until = std::chrono::steady_clock::now() + 2s;
  int pings = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(ping()) << "ping " << pings;
    pings++;
  }
  EXPECT_LE(Count(env_.Log(), "Continue after accept error"), 2u);
  // A spinning acceptor would have burnt the whole two seconds (200 ticks).
  EXPECT_LT(ThreadCpuTicks(pid, "connac") - cpu_before, 50u);
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  idle.clear();
  EXPECT_TRUE(WaitFor([&] { return Served(); }, 10s)) << env_.Log();
}

// Peers that send a header one byte at a time hold no listener: a ping
// from another peer is answered at once, and the slow ones are dropped when
// their header is overdue.
TEST_F(HostilePeer, SlowHeadersHoldNoListener) {
  Start();
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 12; i++) {
    slow.push_back(std::make_unique<RawConn>(env_.oss_port()));
    slow.back()->Send(Header(44, 1105).substr(0, 1));
  }
  for (int round = 0; round < 3; round++) {
    auto s = ConnectLoopback(env_.oss_port());
    SendMessage(*s, MirrorPingMsg());
    // A listener held by a slow header answers only after its 5 s deadline.
    std::string pong(44, '\0');
    EXPECT_NO_THROW(s->RecvExactT(pong.data(), pong.size(), 0, 2000)) << "round " << round;
    for (auto& c : slow) c->Send(Header(44, 1105).substr(round + 1, 1));
  }
  for (auto& c : slow) EXPECT_TRUE(c->WaitClosed(15000));
  EXPECT_TRUE(env_.LogHas("Connection timed out from=127.0.0.1:"));
  EXPECT_TRUE(Served());
}

// A write whose data trickles in, a byte now and then, is cut off when its
// data deadline passes (seconds), not after a full wait per byte.
TEST_F(HostilePeer, TricklingWriteDataIsCutOff) {
  Start();
  const uint16_t osd = static_cast<uint16_t>(std::stoul(ReadFileText(env_.osd(1) + "/osdid")));
  auto s = ConnectLoopback(env_.oss_port());
  WriteChunkMsg w;
  std::string fh = "0#5A-1-7";
  w.SetFh(fh);
  w.off = 0;
  w.count = 64 << 10;
  w.flags = WriteChunkMsg::kReadWriteIntent;
  w.client = 7;
  w.osd = osd;
  w.path_info.ownerId = 0x10;
  w.path_info.parentEntryId = "P";
  SendMessage(*s, w);
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 20s) {
    (void)!::send(s->GetFD(), "x", 1, MSG_NOSIGNAL);
    closed = !WaitFor(
        [&] {
          char c;
          ssize_t n = ::recv(s->GetFD(), &c, 1, MSG_DONTWAIT);
          return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        },
        0ms);
    if (!closed) WaitFor([] { return false; }, 300ms);  // the trickle's pace
  }
  EXPECT_TRUE(closed) << env_.Log();
  // The deadline is 5 s and 64 ms for 64 KiB; each single wait is 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(env_.WaitLog("count=65536, err=Recv deadline of 5064ms passed", 5s))
      << Lines(env_.Log(), "SocketException");
  EXPECT_TRUE(Served());
}

// A datagram from a sender the daemon does not know never gets an answer
// larger than itself; the mgr's address gets the heartbeat it asks for.
TEST_F(HostilePeer, UnknownSendersGetNoLargerAnswer) {
  Start();
  HeartbeatRequestMsg req;
  std::vector<char> wire(req.MeasureMessage());
  ASSERT_FALSE(req.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size())).Failed());
  auto exchange = [&](const char* from_ip, bool wait) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, from_ip, &from.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0) << from_ip;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(env_.oss_port());
    sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    timeval tv{wait ? 5 : 0, wait ? 0 : 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    close(fd);
    return n;
  };
  EXPECT_GT(exchange("127.0.0.1", true), static_cast<ssize_t>(wire.size()));
  ASSERT_TRUE(WaitFor(
      [&] { return exchange("127.0.0.2", false) < 0 && env_.LogHas("Not answering an unknown sender"); }, 10s))
      << env_.Log();
  EXPECT_TRUE(env_.LogHas("request=" + std::to_string(wire.size())));
}

}  // namespace
