// What a peer can put into the running daemon's log file: text it chose
// (a file handle) lands on one line with its control bytes escaped and cut
// at the logger's bound, and refusals a peer can trigger at will are
// written at a bounded rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/groups/pattern_resp_msgs.h"
#include "cluster/groups/stripe_pattern_kinds.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/close_chunk_msg.h"
#include "handlers/chunk/unlink_local_file_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/catalogue/client_access_msgs.h"
#include "net/message/catalogue/mds_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/stranger_rig.h"
#include "support/test_dir.h"
#include "tiering/tiering_check_clean_msgs.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> LinesWith(const std::string& text, const std::string& what) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> out;
  while (std::getline(in, line))
    if (line.find(what) != std::string::npos) out.push_back(line);
  return out;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Bytes waiting in the receive queues of `pid`'s UDP sockets on `port`.
int64_t UdpQueued(pid_t pid, uint16_t port) {
  char port_hex[8];
  snprintf(port_hex, sizeof(port_hex), ":%04X", port);
  int64_t queued = 0;
  for (const char* table : {"udp", "udp6"}) {
    std::istringstream in(ReadFileText("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues;
      f >> sl >> local >> remote >> st >> queues;
      if (local.size() < 5 || local.compare(local.size() - 5, 5, port_hex) != 0) continue;
      queued += static_cast<int64_t>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
  }
  return queued;
}

// The most lines one kind of line may add while the test's own clock moves
// by `elapsed`: a burst for each limiter window that opens within that time,
// and one more for the window already open when it began. Every line counted
// was written between the two readings of the clock, so a slow machine only
// widens the allowance.
size_t Allowance(std::chrono::steady_clock::duration elapsed) {
  const auto windows = elapsed / std::chrono::milliseconds(LogRateLimit::kPeerIntervalMs);
  return LogRateLimit::kPeerBurst * (static_cast<size_t>(windows) + 2);
}

// The lines of a log text per kind: the call site ("function:line" of the
// header, which two files may share) with the line's text up to its first
// value. Only the levels a daemon writes by default (INFO and above) count:
// the test daemons also log each request at DBG, which an operator asks for.
// Kinds the daemon writes on its own schedule, whatever peers send: the osd
// state exchange retries against a stand-in whose table names other osds,
// and may start doing so in the middle of a flood.
bool OwnSchedule(const std::string& site) { return site.rfind("publishLocalOsdStateChanges", 0) == 0; }

std::map<std::string, size_t> LinesPerSite(const std::string& text, int64_t* bytes) {
  static const std::regex kHead(R"(^\[(?:FATAL|ERR|WARN|INFO)\] \[\S+ \S+ \S+ (\S*:\d+)\] ([^=]*))");
  std::map<std::string, size_t> out;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, kHead)) {
      out[m[1].str() + " " + m[2].str()]++;
      *bytes += static_cast<int64_t>(line.size()) + 1;
    }
  return out;
}

// What a flood added to the log, checked against the allowance per site
// and printed for the record.
struct FloodReport {
  std::map<std::string, size_t> sites;
  // The kinds the log held before the flood: the daemon's own periodic
  // lines, which run at the test intervals' pace whatever peers send.
  std::map<std::string, size_t> before;
  size_t lines = 0;
  int64_t bytes = 0;  // of the lines counted
  int64_t all_bytes = 0;  // every level
  size_t allowance = 0;
  double seconds = 0;

  void Print(const char* what, size_t sent) const {
    std::vector<std::pair<size_t, std::string>> top;
    for (const auto& [site, n] : sites) top.emplace_back(n, site);
    std::sort(top.rbegin(), top.rend());
    std::cout << what << ": sent=" << sent << " seconds=" << seconds << " lines=" << lines << " bytes=" << bytes
              << " all_levels_bytes=" << all_bytes << " allowance_per_site=" << allowance << "\n";
    for (size_t i = 0; i < top.size() && i < 8; i++)
      std::cout << "  " << top[i].second << " " << top[i].first << "\n";
  }
};

// Runs `flood` against the daemon of `env`, then waits for `drained`, and
// sizes what its log gained.
template <class Flood, class Drained>
FloodReport MeasureFlood(const DaemonEnv& env, Flood flood, Drained drained) {
  FloodReport r;
  const auto start = std::chrono::steady_clock::now();
  const std::string before = env.Log();
  flood();
  EXPECT_TRUE(WaitFor(drained, 60s));
  const std::string after = env.Log();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string added = after.substr(std::min(before.size(), after.size()));
  int64_t unused = 0;
  r.before = LinesPerSite(before, &unused);
  r.sites = LinesPerSite(added, &r.bytes);
  for (const auto& [site, n] : r.sites) r.lines += n;
  r.all_bytes = static_cast<int64_t>(added.size());
  r.allowance = Allowance(elapsed);
  r.seconds = std::chrono::duration<double>(elapsed).count();
  return r;
}

class LogBounds : public StrangerRig {
 protected:
  // A 4 KiB write of chunk `fh` with data; the daemon's answer value.
  int64_t Write(const std::string& fh) {
    auto s = ConnectLoopback(env_.oss_port());
    return Write4KiB(*s, osd_, fh);
  }

  template <class Flood, class Drained>
  FloodReport Measure(Flood flood, Drained drained) {
    return MeasureFlood(env_, flood, drained);
  }
};

// A file handle with line breaks and terminal escapes gives one line with
// every such byte escaped; nothing the peer sent starts a line of its own.
TEST_F(LogBounds, ControlBytesInAHandleStayOnOneLine) {
  const std::string fh = "0#x/\n2026-12-15 FORGED line\r\x1b[31m\x7f\x01\tend";
  EXPECT_LT(Write(fh), 0);
  ASSERT_TRUE(env_.WaitLog("Refused chunk ids.", 10s)) << env_.Log();
  const std::string log = env_.Log();
  auto lines = LinesWith(log, "Refused chunk ids.");
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find("fh=0#x/\\n2026-12-15 FORGED line\\r\\x1b[31m\\x7f\\x01\\tend"), std::string::npos)
      << lines[0];
  // The peer's text shows up in the request's lines, never as one of its own.
  for (const auto& l : LinesWith(log, "FORGED")) {
    EXPECT_EQ(l[0], '[') << l;
    EXPECT_NE(l.find("fh=0#x/\\n2026-12-15 FORGED"), std::string::npos) << l;
  }
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x7f'), std::string::npos);
}

// A 3 MiB file handle costs one line cut at the logger's bound, not 3 MB of
// log per request, and the daemon goes on serving.
TEST_F(LogBounds, HugeHandleIsCutAtTheBound) {
  const std::string fh = "0#" + std::string(3 << 20, 'H');
  const int64_t before = FileSize(env_.log_path());
  for (int i = 0; i < 3; i++) EXPECT_LT(Write(fh), 0) << "request " << i;
  ASSERT_TRUE(WaitFor([&] { return LinesWith(env_.Log(), "Refused chunk ids.").size() == 3; }, 10s))
      << env_.Log();
  const int64_t grown = FileSize(env_.log_path()) - before;
  // Each line naming the handle is cut; a few such lines per request.
  EXPECT_LT(grown, 3 * 8 * static_cast<int64_t>(Logger::kMaxTextBytes + 512));
  for (const auto& l : LinesWith(env_.Log(), "HHHHHHHH")) {
    EXPECT_LT(l.size(), Logger::kMaxTextBytes + 512);
    EXPECT_NE(l.find("...(cut "), std::string::npos) << l.substr(0, 200);
  }
  EXPECT_GT(Write("0#5A-1-7"), 0) << env_.Log();
}

// Malformed datagrams, sent as fast as a peer can, are refused with at most
// a burst of lines per window, and the daemon goes on serving.
TEST_F(LogBounds, RefusedDatagramsAreLoggedAtABoundedRate) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(env_.oss_port());
  const auto start = std::chrono::steady_clock::now();
  const std::string garbage(64, '\x5a');
  const int sent = 2000;
  for (int i = 0; i < sent; i++)
    sendto(fd, garbage.data(), garbage.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  close(fd);
  // Every datagram was taken in once the daemon's receive queues on the port
  // are empty.
  const pid_t pid = daemon_->pid();
  ASSERT_TRUE(WaitFor([&] { return UdpQueued(pid, env_.oss_port()) == 0; }, 20s));
  ASSERT_TRUE(env_.WaitLog("Received invalid msg.", 10s)) << env_.Log();
  const auto windows =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start) / 10s;
  const size_t lines = LinesWith(env_.Log(), "Received invalid msg.").size();
  EXPECT_LE(lines, 10u * static_cast<size_t>(windows + 1));
  // Datagrams past the burst are dropped as quietly as they are refused.
  ASSERT_TRUE(daemon_->Running()) << env_.Stderr();
  EXPECT_GT(Write("0#5A-1-7"), 0) << env_.Log();
}

// Header-valid datagrams a stranger can send at will, each refused on its
// own road: flags the class does not know, mirror flags, a payload that does
// not decode, an opcode nobody serves, one the UDP server does not serve and
// a mgr command from a sender that is no mgr. However many arrive, no kind
// of line they bring is written more often than its limiter allows.
TEST_F(LogBounds, DatagramRefusalsStayWithinTheirAllowance) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, kStranger, &from.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    close(fd);
    GTEST_SKIP() << "cannot bind " << kStranger;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(env_.oss_port());

  RefreshPoolMsg notice;
  notice.SetAckId("flood-1");
  const std::string good = EncodeMessage(notice);
  std::string bad_features = good, bad_mirror = good;
  bad_features[5] = '\x80';  // feature bit 0x8000
  bad_mirror[7] = '\x80';
  const std::vector<std::string> kinds = {
      bad_features,
      bad_mirror,
      RawMessage(OpCodes::kMapOsds, 0, "\x01"),
      RawMessage(60000, 0, ""),
      EncodeMessage(StatOsdPathMsg(osd_)),
      good,
  };
  const int sent = 20000;
  const pid_t pid = daemon_->pid();
  FloodReport r = Measure(
      [&] {
        for (int i = 0; i < sent; i++) {
          const std::string& d = kinds[static_cast<size_t>(i) % kinds.size()];
          sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
      },
      [&] { return UdpQueued(pid, env_.oss_port()) == 0; });
  close(fd);
  r.Print("datagram flood", sent);
  for (const char* text : {"Received a incompatible msg=RefreshPool", "Received a invalid msg=RefreshPool flags=",
                           "Failed to decode msg=MapOsds", "Received an invalid msg=", "Received invalid msg.",
                           "Received a invalid msg=StatOsdPath from=", "Refused RefreshPoolMsg from a peer"})
    EXPECT_TRUE(env_.LogHas(text)) << text;
  for (const auto& [site, n] : r.sites) {
    if (r.before.count(site) == 0 && !OwnSchedule(site)) {
      EXPECT_LE(n, r.allowance) << site;
    }
  }
  ASSERT_TRUE(daemon_->Running()) << env_.Stderr();
  EXPECT_GT(Write("0#5A-1-7"), 0) << env_.Log();
}

// Requests with chunk ids that leave the osd directory, on the maintenance
// frame (one connection after the other request) and on the write path (a
// connection per write, whose data follows its header), from a stranger as
// fast as the daemon answers them: each refused, the refusal lines within
// their allowance.
TEST_F(LogBounds, BadChunkIdRefusalsStayWithinTheirAllowance) {
  if (!CanSendAsStranger()) GTEST_SKIP() << "cannot bind " << kStranger;
  const int per_thread = 3750;
  std::atomic<int> refused{0}, other{0};
  auto unlinks = [&] {
    auto s = ConnectLoopbackFrom(kStranger, env_.oss_port());
    for (int i = 0; s && i < per_thread; i++) {
      UnlinkLocalFileMsg u;
      u.eid = "../../etc/passwd";
      u.path_info.parentEntryId = "P";
      u.osd = osd_;
      SendMessage(*s, u);
      const std::string ans = RecvMessage(*s);
      int32_t result = 0;
      if (ans.size() >= 44) memcpy(&result, ans.data() + 40, 4);
      (result != 0 ? refused : other)++;
    }
  };
  auto writes = [&] {
    const std::string data(4096, 'd');
    const std::string fh = "0#../x";
    for (int i = 0; i < per_thread; i++) {
      auto s = ConnectLoopbackFrom(kStranger, env_.oss_port());
      if (!s) break;
      WriteChunkMsg w;
      w.SetFh(fh);
      w.count = static_cast<int64_t>(data.size());
      w.flags = WriteChunkMsg::kReadWriteIntent;
      w.client = 31;
      w.osd = osd_;
      w.path_info.ownerId = 0x10;
      w.path_info.parentEntryId = "P";
      SendMessage(*s, w);
      s->Send(data.data(), data.size(), 0);
      const std::string ans = RecvMessage(*s);
      int64_t v = 0;
      if (ans.size() >= 48) memcpy(&v, ans.data() + 40, 8);
      (v < 0 ? refused : other)++;
    }
  };
  FloodReport r = Measure(
      [&] {
        std::vector<std::thread> threads;
        threads.emplace_back(unlinks);
        threads.emplace_back(unlinks);
        threads.emplace_back(writes);
        threads.emplace_back(writes);
        for (auto& t : threads) t.join();
      },
      [] { return true; });
  r.Print("bad chunk id flood", 4 * per_thread);
  EXPECT_EQ(refused.load(), 4 * per_thread);
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(env_.LogHas("Refuse request with a bad chunk id or path"));
  EXPECT_TRUE(env_.LogHas("Refused chunk ids."));
  for (const auto& [site, n] : r.sites) {
    if (r.before.count(site) == 0 && !OwnSchedule(site)) {
      EXPECT_LE(n, r.allowance) << site;
    }
  }
  ASSERT_TRUE(daemon_->Running()) << env_.Stderr();
  EXPECT_GT(Write("0#5A-1-7"), 0) << env_.Log();
}

// Messages whose decode finds them inconsistent, each with the line of its
// refusal: parallel lists of unequal length, a pattern whose osd list states
// a byte size its count does not fill, and rule sets of mixed types, whose
// every comparison in the decode is an unexpected one.
struct DecodeRefusal {
  const char* name;
  std::string frame;
  const char* line;
};

std::vector<DecodeRefusal> DecodeRefusals() {
  std::vector<DecodeRefusal> rows;
  // One offset and no names, types or eids: the flood that wrote a
  // backtrace per datagram.
  static const std::vector<int64_t> kOneOffset = {9};
  ListDirFromOffsetRespMsg listing;
  listing.offsets.ref = &kOneOffset;
  rows.push_back({"listing lists", EncodeMessage(listing), "Sanity check failed"});
  static const ECPattern kPattern(65536, 3, 3, {1, 2, 3});
  GetEntryInfoRespMsg entry;
  entry.pattern.ref = &kPattern;
  std::string frame = EncodeMessage(entry);
  const std::string osd_list("\x0e\0\0\0\x03\0\0\0", 8);  // byte size 8 + 2 x 3, count 3
  const size_t at = frame.find(osd_list);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) frame[at] = '\x10';
  rows.push_back({"pattern osd list", frame, "Failed to decode pattern=4"});
  ClientAccessMap rules;
  std::set<ClientAccess>& set = rules["k"][1];
  for (uint32_t i = 0; i < 200; i++) {
    ClientAccess r;
    r.type = static_cast<int32_t>(i % 3);
    r.word1 = i;
    set.insert(r);
  }
  ListClientAccessMapRespMsg access;
  access.access_map = &rules;
  rows.push_back({"rules of mixed types", EncodeMessage(access), "Unexpected condition"});
  return rows;
}

// Sends `frame` from the stranger's address on a connection of its own and
// waits for the daemon to close it (each of these frames fails its decode,
// which ends the connection); false when it did not within 10 s.
bool SendAndAwaitClose(const std::string& from, uint16_t port, const std::string& frame) {
  auto s = ConnectLoopbackFrom(from, port);
  if (!s) return false;
  s->Send(frame.data(), frame.size(), 0);
  pollfd p{s->GetFD(), POLLIN, 0};
  char c = 0;
  return poll(&p, 1, 10000) == 1 && recv(s->GetFD(), &c, 1, 0) <= 0;
}

class LogBoundsDecode : public LogBounds {};

// Each inconsistent message, sent as fast as a stranger can as datagrams
// and as TCP frames, is refused with at most a burst of lines per window of
// each kind, and with no backtrace; the daemon goes on serving.
TEST_F(LogBoundsDecode, InconsistentMessagesAreRefusedWithinTheirAllowanceAndNoBacktrace) {
  if (!CanSendAsStranger()) GTEST_SKIP() << "cannot bind " << kStranger;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, kStranger, &from.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(env_.oss_port());
  const pid_t pid = daemon_->pid();
  // The daemon's own periodic lines, which run at their pace whatever the
  // stranger sends; every other kind is held to its allowance in each row.
  int64_t unused = 0;
  const std::map<std::string, size_t> own = LinesPerSite(env_.Log(), &unused);
  for (const DecodeRefusal& row : DecodeRefusals()) {
    SCOPED_TRACE(row.name);
    const int datagrams = 20000, frames = 2000;
    std::atomic<int> closed{0};
    FloodReport r = Measure(
        [&] {
          for (int i = 0; i < datagrams; i++)
            sendto(fd, row.frame.data(), row.frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
          std::vector<std::thread> threads;
          for (int t = 0; t < 2; t++)
            threads.emplace_back([&] {
              for (int i = 0; i < frames / 2; i++)
                if (SendAndAwaitClose(kStranger, env_.oss_port(), row.frame)) closed++;
            });
          for (auto& t : threads) t.join();
        },
        [&] { return UdpQueued(pid, env_.oss_port()) == 0; });
    r.Print(row.name, datagrams + frames);
    EXPECT_EQ(closed.load(), frames);
    EXPECT_TRUE(env_.LogHas(row.line)) << row.line;
    for (const auto& [site, n] : r.sites) {
      if (own.count(site) == 0 && !OwnSchedule(site)) {
        EXPECT_LE(n, r.allowance) << site;
      }
    }
  }
  close(fd);
  const std::string log = env_.Log();
  EXPECT_EQ(log.find("Backtrace:"), std::string::npos);
  EXPECT_EQ(log.find("Note: No symbols for backtrace available"), std::string::npos);
  ASSERT_TRUE(daemon_->Running()) << env_.Stderr();
  EXPECT_GT(Write("0#5A-1-7"), 0) << env_.Log();
}

// A daemon out of descriptors cannot open a socket to the mgr, whose
// heartbeats still come: every call of its sync loops fails to connect,
// marks the mgr slave, and finds it master again at its next heartbeat. The
// lines of that round stay within their allowance however often the loops
// try. The daemon's limit is lowered below every descriptor it holds (those
// stay usable, no new one can be made), and the stand-in is started anew on
// the same UDP port, so that the pooled connections are gone.
TEST_F(LogBoundsDecode, AMgrLinkOutOfDescriptorsLogsWithinItsAllowance) {
  const pid_t pid = daemon_->pid();
  rlimit old{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0) << strerror(errno);
  const rlimit none{1, old.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0) << strerror(errno);
  const std::string kRoutes = "Failed to connect by all available routes";
  FloodReport r = Measure(
      [&] {
        mgr_->Signal(SIGKILL);
        mgr_->Wait(kStartTimeout / 6);
        mgr_ = env_.StartStandIn({"osd_states=1:0:0"});
        ASSERT_NE(mgr_, nullptr) << env_.MgrLog();
      },
      // A line of the kind written after the limiter held some back: the
      // loops went on trying past a window's burst.
      [&] {
        for (const auto& l : LinesWith(env_.Log(), kRoutes))
          if (l.find("unlogged=") != std::string::npos) return true;
        return false;
      });
  r.Print("mgr link out of descriptors", 0);
  const std::string log = env_.Log();
  EXPECT_NE(log.find("Failed to init socket to=mgr@"), std::string::npos) << LastLines(log, 40);
  EXPECT_NE(log.find("Too many open files"), std::string::npos);
  const char* kRound[] = {"Failed to init socket",
                          "Failed to connect by all available routes",
                          "Failed to connect node",
                          "Mark mgr to slave as rpc failed",
                          "Failed to ref master mgr and wait for its heartbeat",
                          "Failed to find master mgr",
                          "Update existing node name",
                          "Master mgr is coming online",
                          "Woken up by condition"};
  for (const auto& [site, n] : r.sites) {
    for (const char* line : kRound) {
      if (site.find(line) != std::string::npos) {
        EXPECT_LE(n, r.allowance) << site;
      }
    }
  }
  ASSERT_TRUE(daemon_->Running()) << env_.Stderr();
}

}  // namespace

namespace {

// One daemon whose osd 101 masters EC group 7 with osd 102 of another
// storage server; that server stands at the test's own address, so the
// test's connections pass as a peer's. The mgr knows bucket 5 (nothing is
// ever asked of it). The floods below ask for tiered chunks the daemon
// cannot bind: on an osd it does not serve, without a bucket, in a bucket
// nobody knows.
class TieredLogBounds : public ::testing::Test {
 protected:
  static constexpr uint16_t kOsd = 101;
  static constexpr uint16_t kUnknownOsd = 999;
  static constexpr uint16_t kGroup = 7;
  static constexpr uint32_t kBucket = 5;

  void SetUp() override {
    mgr_ = env_.StartStandIn({"first_osd_id=101", "osd_states=101:0:0,102:0:0",
                              "extra_oss=9:" + std::to_string(FreePort()) + ":102", "ec_groups=7:1:1:101:101/102",
                              "s3_buckets=5/127.0.0.1:1/bucket5"});
    ASSERT_NE(mgr_, nullptr) << env_.MgrLog();
    {
      // A new osd starts dirty, and reads are served from clean osds only:
      // an orderly stop gives it a clean start.
      Child first = env_.StartOss();
      ASSERT_TRUE(env_.WaitLog("Service ready for io", 60s)) << env_.Log() << env_.MgrLog();
      first.Signal(SIGTERM);
      ASSERT_EQ(first.Wait(30s), 0) << env_.Log();
    }
    std::filesystem::remove(env_.log_path());
    daemon_ = std::make_unique<Child>(env_.StartOss());
    ASSERT_TRUE(env_.WaitLog("Service ready for io", 60s)) << env_.Log() << env_.MgrLog();
  }

  static FileS3Info Placement(uint32_t bucket) {
    FileS3Info s;
    s.buckets.default_bucket_id = bucket;
    s.ons3 = 1;
    s.strip = 1 << 20;
    s.s3size = 1 << 20;
    return s;
  }
  static PathInfo Parent() { return PathInfo{0x10, "P"}; }

  DaemonEnv env_{1};
  std::unique_ptr<Child> mgr_;
  std::unique_ptr<Child> daemon_;
};

// Tiered closes on an osd this daemon does not serve (with and without a
// bucket) and in an unknown bucket, tiered reads and writes without a
// bucket, clean checks without a bucket and chunk listings that ask for
// more than a page (one of an unknown osd), each kind from its own
// connection as fast as the daemon answers: every one answered, and no
// kind of line they bring (the binding's refusals, the handlers' own, the
// soft assertion on the short chunk keys, the page cut) written more often
// than its limiter allows.
TEST_F(TieredLogBounds, TieredRefusalsStayWithinTheirAllowance) {
  const int per_kind = 2000;
  std::atomic<int> answered{0}, other{0};
  auto count = [&](bool as_expected) { (as_expected ? answered : other)++; };
  auto closes = [&](uint16_t osd, uint32_t bucket, const char* chunk) {
    return [&, osd, bucket, chunk] {
      auto s = ConnectLoopback(env_.oss_port());
      for (int i = 0; s && i < per_kind; i++) {
        CloseChunkMsg c;
        c.header.featureFlags = CloseChunkMsg::kS3Long | CloseChunkMsg::kNanoseconds;
        c.sfid = 31;
        c.fh = std::string("0#") + chunk;
        c.path_info = Parent();
        c.osd = osd;
        c.s3 = Placement(bucket);
        c.size = 4096;
        CloseChunkRespMsg r;
        try {
          count(ChunkClient(s.get(), 30000).Call(c, r).ok);
        } catch (const std::exception&) {
          count(false);
          return;
        }
      }
    };
  };
  auto reads = [&] {
    auto s = ConnectLoopback(env_.oss_port());
    ChunkS3Info s3;
    s3.s3i = Placement(0);
    s3.s3off = 0;
    ChunkTarget t;
    t.osd = kOsd;
    t.session = 32;
    t.path_info = Parent();
    t.s3 = &s3;
    t.stripe_width = 1;
    std::string buf(4096, '\0');
    for (int i = 0; s && i < per_kind; i++) {
      int64_t got = 0;
      try {
        count(ChunkClient(s.get(), 30000).Read(t, "T4", 0, 4096, buf.data(), &got) < 0);
      } catch (const std::exception&) {
        count(false);
        return;
      }
    }
  };
  auto writes = [&] {
    ChunkS3Info s3;
    s3.s3i = Placement(0);
    s3.s3off = 0;
    ChunkTarget t;
    t.osd = kOsd;
    t.session = 33;
    t.path_info = Parent();
    t.s3 = &s3;
    const std::string data(4096, 'w');
    for (int i = 0; i < per_kind; i++) {
      // A refused write leaves its data unread: a connection each.
      auto s = ConnectLoopback(env_.oss_port());
      if (!s) return;
      try {
        count(ChunkClient(s.get(), 30000).Write(t, "T5", 0, data.data(), 4096) < 0);
      } catch (const std::exception&) {
        count(false);
      }
    }
  };
  auto checks = [&] {
    auto s = ConnectLoopback(env_.oss_port());
    for (int i = 0; s && i < per_kind; i++) {
      TieringCheckCleanMsg m;
      m.eid = "T6";
      m.path_info = Parent();
      m.mds = 1;
      m.group = kGroup;
      m.tiering_id = 3;
      m.buckets.default_bucket_id = 0;
      SendMessage(*s, m);
      TieringCheckCleanRespMsg r;
      count(DecodeAnswer(RecvMessage(*s), &r) && r.result == 22);
    }
  };
  auto listings = [&](uint16_t osd) {
    return [&, osd] {
      auto s = ConnectLoopback(env_.oss_port());
      for (int i = 0; s && i < per_kind; i++) {
        ListChunkDirIncrementalMsg m;
        m.osd = osd;
        m.max = 1 << 20;
        SendMessage(*s, m);
        ListChunkDirIncrementalRespMsg r;
        count(DecodeAnswer(RecvMessage(*s), &r) && (r.result == ZarnErr_OK) == (osd == kOsd));
      }
    };
  };
  const std::vector<std::function<void()>> kinds = {closes(kUnknownOsd, 0, "T1"),
                                                    closes(kUnknownOsd, kBucket, "T2"),
                                                    closes(kOsd, 77, "T3"),
                                                    reads,
                                                    writes,
                                                    checks,
                                                    listings(kOsd),
                                                    listings(kUnknownOsd)};
  FloodReport r = MeasureFlood(
      env_,
      [&] {
        std::vector<std::thread> threads;
        for (const auto& k : kinds) threads.emplace_back(k);
        for (auto& t : threads) t.join();
      },
      [] { return true; });
  r.Print("tiered flood", kinds.size() * per_kind);
  EXPECT_EQ(answered.load(), static_cast<int>(kinds.size()) * per_kind);
  EXPECT_EQ(other.load(), 0);
  // The short-key Assert line is one call site for the T1, T2, T3 and T5
  // floods, which run side by side: whichever reaches it first spends the
  // burst, so only the line itself is looked for.
  for (const char* text :
       {"No tiering or bucketlink specified s3key=", "Failed to get path osd=999 eid=T2", "Invalid bcfg bid=77",
        "Failed to init local_chunk fh=0#T4", "Failed to init local_chunk fh=0#T5", "Unexpected condition T",
        "Cut the page of a chunk dir listing.", "Failed to open chunks directory. osd_id=999"})
    EXPECT_TRUE(env_.LogHas(text)) << text;
  for (const auto& [site, n] : r.sites) {
    if (r.before.count(site) == 0 && !OwnSchedule(site)) {
      EXPECT_LE(n, r.allowance) << site;
    }
  }
  ASSERT_TRUE(daemon_->Running()) << env_.Stderr();
}

}  // namespace
