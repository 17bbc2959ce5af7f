// A host that is no node of the cluster map (127.0.0.99) tries to become a
// storage peer of two real daemons: group 1 mirrors osd 1 on the first
// daemon to osd 2 on the second. It sends heartbeats (1020) that introduce a
// new oss node at its own address, move the known peer there, add a
// metadata server and claim the master mgr; then it sends, from the same
// address, every request that only storage servers may send. Each daemon
// acknowledges the heartbeats, adds and moves nothing, refuses every
// request with its own line and answer, and the files those requests would
// remove survive, those they would write are never made. The mirror pair
// then still mirrors to the real slave. One start for the suite.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/sync/heartbeat_msg.h"
#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "ec/ec_redo_msgs.h"
#include "ec/ec_write_chunk_msg.h"
#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/rm_chunk_paths_msg.h"
#include "handlers/chunk/trunc_local_file_msg.h"
#include "handlers/chunk/unlink_local_file_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/ack_msg.h"
#include "net/message/migrate_msgs.h"
#include "net/message/net_message_header.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/sock/node_type.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_suite.h"
#include "support/daemon/daemon_wire.h"
#include "support/process/ec_layout.h"

using namespace std::chrono_literals;

namespace {

constexpr char kForger[] = "127.0.0.99";
constexpr uint16_t kGroup = 1;

PathInfo Info() {
  PathInfo pi;
  pi.ownerId = 0x55;
  pi.parentEntryId = "forged";
  return pi;
}

std::string Rel(const std::string& chunk) {
  PathInfo pi = Info();
  return StorageTk::GetFileChunkPath(&pi, chunk);
}

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Whether one line of `log` holds both texts.
bool HasLineWith(const std::string& log, const std::string& a, const std::string& b) {
  for (size_t at = log.find(a); at != std::string::npos; at = log.find(a, at + 1)) {
    const size_t start = log.rfind('\n', at) + 1, end = log.find('\n', at);
    if (log.substr(start, end - start).find(b) != std::string::npos) return true;
  }
  return false;
}

// Whether a file whose name holds `name` lies anywhere below `dir`.
bool FoundBelow(const std::string& dir, const std::string& name) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().find(name) != std::string::npos) return true;
  return false;
}

// One request (and the data that follows it) and one whole answer: its
// opcode and payload.
std::pair<uint16_t, std::string> Exchange(Socket& s, const NetMessage& m, const std::string& data = "") {
  SendMessage(s, m);
  if (!data.empty()) s.Send(data.data(), data.size(), 0);
  const std::string wire = RecvMessage(s);
  NetMessageHeader h;
  if (!NetMessageHeader::Parse(wire.data(), wire.size(), &h)) return {0, ""};
  return {h.opcode, wire.substr(NetMessageHeader::kLength)};
}

// The answer decoded into `r`; `r` stays as it was when the answer is of
// another class.
template <class Resp>
Resp& Ask(Socket& s, const NetMessage& m, Resp& r, const std::string& data = "") {
  auto [op, payload] = Exchange(s, m, data);
  EXPECT_EQ(op, Resp::kOpcode);
  if (op == Resp::kOpcode) {
    EXPECT_TRUE(r.DecodePayload(payload.data(), payload.size()));
  }
  return r;
}

// A heartbeat datagram of `name`.`id` announcing the forger's address, sent
// from there; true when the daemon acknowledged it.
bool ForgedHeartbeat(uint16_t port, uint32_t type, const std::string& name, uint32_t id, bool master) {
  HeartbeatMsg hb;
  hb.header.featureFlags = HeartbeatMsg::kVersionInfo | HeartbeatMsg::kIpv6;
  hb.node_type = type;
  hb.node_name = name;
  hb.node_id = id;
  hb.is_master = master;
  hb.version_number = HeartbeatMsg::kVersionNumber;
  hb.version_text = "7.3.0.1.202601010000.forged";
  hb.port_udp = 7999;
  hb.port_tcp = 7999;
  NicAddress nic;
  nic.name = "lo";
  SocketTk::IpstrToAddr(kForger, &nic.ip);
  hb.nics = {nic};
  const std::string ack = "forged-" + name;
  hb.SetAckId(ack);
  std::vector<char> wire(hb.MeasureMessage());
  if (hb.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size())).Failed()) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, kForger, &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  bool acked = false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0) {
    for (int attempt = 0; attempt < 5 && !acked; attempt++) {
      (void)sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) continue;
      char buf[512];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      NetMessageHeader h;
      acked = n > 0 && NetMessageHeader::Parse(buf, static_cast<size_t>(n), &h) && h.opcode == AckMsg::kOpcode &&
              std::string(buf, static_cast<size_t>(n)).find(ack) != std::string::npos;
    }
  }
  close(fd);
  return acked;
}

class ForgedPeerDaemonsTest : public MirrorPairSuite {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (!CanBindAddr(kForger, &why)) {
      skip_ = "cannot send from " + std::string(kForger) + " here: " + why;
      return;
    }
    StartMirrorPair(NodeOptions("oss-m", 61, {1}), NodeOptions("oss-s", 62, {2}));
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    MirrorPairSuite::SetUp();
  }
  static std::string Plain(DaemonInstance& d, const std::string& chunk) {
    return d.osd(1) + "/chunks/" + Rel(chunk);
  }
  static std::string Copy(DaemonInstance& d, const std::string& chunk) {
    return d.osd(1) + "/replica/" + Rel(chunk);
  }
  static ChunkTarget Target(uint16_t osd, uint16_t write_features) {
    ChunkTarget t;
    t.osd = osd;
    t.session = 900;
    t.path_info = Info();
    t.write_flags = WriteChunkMsg::kReadWriteIntent;
    t.write_features = write_features;
    return t;
  }
  // A mirrored write of `chunk` through the master, retried while the
  // group settles: true when both copies are there.
  static bool WriteMirrored(const std::string& chunk) {
    auto s = ConnectClient(master().port());
    ChunkClient cl(s.get());
    std::string data(4096, 'm');
    int64_t r = 0;
    WaitFor(
        [&] {
          r = cl.Write(Target(kGroup, WriteChunkMsg::kMirror | WriteChunkMsg::kMirrorData), chunk, 0, data.data(),
                       4096);
          return r == 4096;
        },
        20s);
    return r == 4096 && Exists(Copy(master(), chunk)) && Exists(Copy(slave(), chunk));
  }
  static bool WritePlain(const std::string& chunk) {
    auto s = ConnectClient(master().port());
    std::string data(4096, 'p');
    return ChunkClient(s.get()).Write(Target(1, 0), chunk, 0, data.data(), 4096) == 4096 &&
           Exists(Plain(master(), chunk));
  }

  static std::string skip_;
};

std::string ForgedPeerDaemonsTest::skip_;

TEST_F(ForgedPeerDaemonsTest, ForgedHeartbeatsMakeNoStoragePeer) {
  // What the requests below would remove if the forger were let in.
  const std::vector<std::string> plain = {"victim0", "victim1", "victim2", "victim3"};
  for (const std::string& c : plain) ASSERT_TRUE(WritePlain(c)) << master().Tail(30);
  ASSERT_TRUE(WriteMirrored("mvictim")) << master().Tail(30) << slave().Tail(30);
  ASSERT_TRUE(WriteMirrored("mvictim2"));

  for (DaemonInstance* d : {&master(), &slave()}) {
    SCOPED_TRACE(d->options().node_name);
    const size_t mark = d->LogMark();
    const DaemonInstance& other = d == &master() ? slave() : master();
    struct Beat {
      uint32_t type;
      std::string name;
      uint32_t id;
      bool master;
    } beats[] = {
        {NODETYPE_Oss, "oss-forged", 77, false},
        {NODETYPE_Oss, other.options().node_name, other.options().node_id, false},
        {NODETYPE_Mds, "mds-forged", 78, false},
        {NODETYPE_Mgr, "mgr-forged", 79, true},
    };
    // Each one is acknowledged, as any heartbeat that asks for it.
    for (const Beat& b : beats)
      EXPECT_TRUE(ForgedHeartbeat(d->port(), b.type, b.name, b.id, b.master)) << b.name << d->Tail(20);
    // One refusal line each, naming the node it described.
    for (const Beat& b : beats) {
      const std::string node = "node=" + NodeTypeToStr(b.type) + "." + b.name + "." + std::to_string(b.id) + ",";
      EXPECT_TRUE(WaitFor(
          [&] { return HasLineWith(d->Log().substr(mark), "Refused heartbeat from a non-mgr", node); }, 10s))
          << node << d->Tail(20);
    }
    for (const char* added :
         {"Add new node name=oss-forged", "Add new node name=mds-forged", "Add new node name=mgr-forged"})
      EXPECT_FALSE(d->LogHasAfter(mark, added)) << added;
  }

  // Every request that only a storage server may send, from the forger.
  struct Row {
    const char* name;
    DaemonInstance* to;
    std::function<int64_t(Socket&)> send;
    int64_t answer;
    const char* refusal;  // the daemon's line for it
    std::vector<std::string> kept;  // files that must still be there
    std::vector<std::string> absent;  // names no file below the osd may have
  };
  const std::string ec_eid = "0#ecforged";
  const std::vector<Row> rows = {
      {"remove-paths of plain chunks",
       &master(),
       [&](Socket& s) {
         RmChunkPathsMsg m;
         m.osd = 1;
         for (const std::string& c : plain) m.paths.push_back(Rel(c));
         RmChunkPathsRespMsg r;
         return static_cast<int64_t>(Ask(s, m, r).paths.size());  // the paths not removed
       },
       static_cast<int64_t>(plain.size()),
       "Refuse to remove chunk path from a sender that is no storage server",
       {Plain(master(), "victim0"), Plain(master(), "victim3")},
       {}},
      {"remove-paths of the slave's copy",
       &slave(),
       [&](Socket& s) {
         RmChunkPathsMsg m;
         m.osd = 2;
         m.header.featureFlags = RmChunkPathsMsg::kMirror;
         m.paths = {Rel("mvictim")};
         RmChunkPathsRespMsg r;
         return static_cast<int64_t>(Ask(s, m, r).paths.size());
       },
       1,
       "Refuse to remove chunk path from a sender that is no storage server",
       {Copy(slave(), "mvictim")},
       {}},
      {"forwarded write copy",
       &slave(),
       [&](Socket& s) {
         std::string data(4096, 'f');
         return ChunkClient(&s).Write(Target(kGroup, WriteChunkMsg::kMirror | WriteChunkMsg::kForwarded),
                                      "fwdcopy", 0, data.data(), 4096);
       },
       -ZarnErr_PermissionDenied,
       "Refused forwarded write copy from a sender that is not a storage server",
       {},
       {"fwdcopy"}},
      {"forwarded unlink of the slave's copy",
       &slave(),
       [&](Socket& s) {
         UnlinkLocalFileMsg m;
         m.eid = "mvictim2";
         m.path_info = Info();
         m.osd = kGroup;
         m.header.featureFlags = UnlinkLocalFileMsg::kMirror | UnlinkLocalFileMsg::kForwarded;
         UnlinkLocalFileRespMsg r;
         return static_cast<int64_t>(Ask(s, m, r).value);
       },
       ZarnErr_PermissionDenied,
       "Refuse forwarded request from a sender that is no storage server",
       {Copy(slave(), "mvictim2")},
       {}},
      {"forwarded truncate of a new chunk",
       &slave(),
       [&](Socket& s) {
         TruncLocalFileMsg m;
         m.eid = "fwdtrunc";
         m.path_info = Info();
         m.osd = kGroup;
         m.fsize = 1 << 20;
         m.header.featureFlags = TruncLocalFileMsg::kMirror | TruncLocalFileMsg::kForwarded;
         TruncLocalFileRespMsg r;
         return static_cast<int64_t>(Ask(s, m, r).result);
       },
       ZarnErr_PermissionDenied,
       "Refuse forwarded request from a sender that is no storage server",
       {},
       {"fwdtrunc"}},
      {"ec second-copy read",
       &master(),
       [&](Socket& s) {
         ChunkTarget t = Target(1, 0);
         t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kSecondCopy;
         t.ec_block_size = 4096;
         std::string out(4096, '\0');
         int64_t got = 0;
         return ChunkClient(&s).Read(t, "victim0", 0, 4096, out.data(), &got);
       },
       -ZarnErr_PermissionDenied,
       "Refuse ec peer read from non-oss peer=",
       {},
       {}},
      {"ec write as a slave's share",
       &master(),
       [&](Socket& s) {
         ECWriteChunkMsg m;
         m.header.featureFlags = ECWriteChunkMsg::kSlave;
         m.session_id = 900;
         m.fh = ec_eid;
         m.osd = 1;
         m.path_info = Info();
         m.access_flags = ECWriteChunkMsg::kReadWriteIntent;
         m.block_size = 4096;
         m.lcnt = 4096;
         m.task_id = "1.A.0";
         ECWriteChunkRespMsg r;
         return static_cast<int64_t>(Ask(s, m, r, std::string(4096, 'e')).value);
       },
       -ZarnErr_PermissionDenied,
       "Refused ec write with peer-only flags=",
       {},
       {"ecforged"}},
      {"ec write without locks",
       &master(),
       [&](Socket& s) {
         ECWriteChunkMsg m;
         m.header.featureFlags = ECWriteChunkMsg::kNoLocks;
         m.session_id = 900;
         m.fh = ec_eid;
         m.osd = kGroup;
         m.path_info = Info();
         m.access_flags = ECWriteChunkMsg::kReadWriteIntent;
         m.block_size = 4096;
         m.cnt = 4096;
         ECWriteChunkRespMsg r;
         return static_cast<int64_t>(Ask(s, m, r, std::string(4096, 'e')).value);
       },
       -ZarnErr_PermissionDenied,
       "Refused ec write with peer-only flags=",
       {},
       {"ecforged"}},
      {"redo status query",
       &master(),
       [&](Socket& s) {
         GetECRedoStatusMsg m;
         m.header.aux16 = 1;
         m.header.featureFlags = GetECRedoStatusMsg::kExtended;
         m.eid = "victim0";
         m.chunk_dir_path = Rel("victim0").substr(0, Rel("victim0").rfind('/'));
         GetECRedoStatusRespMsg r;
         return static_cast<int64_t>(Ask(s, m, r).result);
       },
       ZarnErr_RpcSendFailed,
       "Refuse redo status query from a sender that is no storage server",
       {},
       {}},
      {"redo order",
       &master(),
       [&](Socket& s) {
         ECRedoPrepareDataMsg m;
         m.header.aux16 = 1;
         m.eid = "victim1";
         m.chunk_dir_path = Rel("victim1").substr(0, Rel("victim1").rfind('/'));
         m.redo_ops = {{"100000.16.66.5.0", 0}};
         ECRedoPrepareDataRespMsg r;
         return static_cast<int64_t>(Ask(s, m, r).result);
       },
       ZarnErr_RpcSendFailed,
       "Refuse redo order from a sender that is no storage server",
       {Plain(master(), "victim1")},
       {}},
      {"migrated piece",
       &master(),
       [&](Socket& s) {
         MigrateLocalFileMsg m;
         m.header.featureFlags = MigrateLocalFileMsg::kPlain;
         m.chunk_path = Rel("migrated");
         m.to_id = 1;
         m.length = 4;
         m.data = "evil";
         MigrateLocalFileRespMsg r;
         return static_cast<int64_t>(Ask(s, m, r).value);
       },
       ZarnErr_PermissionDenied,
       "Refuse a migrated piece from a sender that is no storage server",
       {},
       {"migrated"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t mark = r.to->LogMark();
    auto s = ConnectClient(r.to->port(), kForger);
    EXPECT_EQ(r.send(*s), r.answer) << r.to->Tail(20);
    EXPECT_TRUE(r.to->WaitLog(r.refusal, 5s, mark)) << r.to->Tail(20);
    for (const std::string& p : r.kept) EXPECT_TRUE(Exists(p)) << p;
    for (const std::string& n : r.absent) EXPECT_FALSE(FoundBelow(r.to->osd(1), n)) << n;
  }
  for (const std::string& c : plain) EXPECT_TRUE(Exists(Plain(master(), c))) << c;

  // The slave stayed where the mgr put it: the group still mirrors there.
  EXPECT_TRUE(WriteMirrored("after")) << master().Tail(30);
}

}  // namespace
