// Chunk migration through two real daemons: A serves osds 1 and 3, B osds 2
// and 4; mirror group 10 is 1 (master, on A) with 2, mirror group 20 is 4
// (master, on B) with 3. The mgr's order goes to A, which pushes the chunk
// to B (plain: osd 1 to osd 4; mirror: group 10 to group 20, whose master
// forwards every piece back to its mirror osd 3 on A). The copies must
// hold the same bytes, size, holes, mode, owner and mtime. Bad pieces and
// orders from senders that may not send them are refused without touching
// anything outside the osd directory, a target killed mid-push leaves the
// source whole and the order sent again completes, and the progress query
// answers two empty lists. One start per suite.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/message/migrate_msgs.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"
#include "net/message/request_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_suite.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/file_facts.h"
#include "support/process/child_process.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1 << 20;

std::pair<uint16_t, std::string> Answer(Socket& s) {
  const std::string wire = RecvMessage(s);
  NetMessageHeader h;
  if (!NetMessageHeader::Parse(wire.data(), wire.size(), &h)) return {0, ""};
  return {h.opcode, wire.substr(NetMessageHeader::kLength)};
}

int32_t IntAnswer(Socket& s, uint16_t op) {
  auto [got, payload] = Answer(s);
  EXPECT_EQ(got, op);
  int32_t v = -1;
  if (got == op && payload.size() == 4) std::memcpy(&v, payload.data(), 4);
  return v;
}

PathInfo Where(uint32_t owner, const std::string& parent) {
  PathInfo pi;
  pi.ownerId = owner;
  pi.parentEntryId = parent;
  return pi;
}

std::string Rel(const PathInfo& pi, const std::string& eid) { return StorageTk::GetFileChunkPath(&pi, eid); }

// One chunk as the test writes it: data pieces at offsets (the rest holes),
// its size, mode, owner and mtime.
struct ChunkSpec {
  std::string eid;
  int64_t size;
  std::vector<std::pair<int64_t, int64_t>> data;  // offset, length
  mode_t mode;
  uid_t uid;
  gid_t gid;
  time_t mtime;
};

void WriteSpec(const std::string& file, const ChunkSpec& c) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0) << file;
  for (const auto& [off, len] : c.data) {
    std::string bytes(static_cast<size_t>(len), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((off + i) * 131 + 7 + c.mode);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), len);
  }
  ASSERT_EQ(::ftruncate(fd, c.size), 0);
  ASSERT_EQ(::fchown(fd, c.uid, c.gid), 0);
  ASSERT_EQ(::fchmod(fd, c.mode), 0);
  const timespec ts[2] = {{c.mtime, 5}, {c.mtime, 77}};
  ASSERT_EQ(::futimens(fd, ts), 0);
  ::close(fd);
}

class MigrateDaemonsTest : public DaemonSuite {
 protected:
  static void SetUpTestSuite() {
    StartPair({NodeOptions("oss-a", 61, {1, 3}), NodeOptions("oss-b", 62, {2, 4})},
              {"peer_oss_id=0", "osd_states=1:0:0,2:0:0,3:0:0,4:0:0", "mirror_groups=10:1:2,20:4:3"});
  }

  static DaemonInstance& a() { return cluster_->daemon(0); }
  static DaemonInstance& b() { return cluster_->daemon(1); }

  // The mgr's order to A, from the stand-in's loopback address.
  static int32_t Order(uint16_t layout, uint16_t from, uint16_t to, const PathInfo& pi, const std::string& eid,
                       const char* sender = "127.0.0.1") {
    auto s = ConnectClient(a().port(), sender);
    MigrateChunkFileMsg m;
    m.header.featureFlags = layout;
    m.eid = eid;
    m.from_id = from;
    m.to_id = to;
    m.user_id = 1000;
    m.group_id = 100;
    m.path_info = pi;
    SendMessage(*s, m);
    return IntAnswer(*s, OpCodes::kMigrateChunkFileResp);
  }

  // The whole chunk as a client reads it through `d`: `target` an osd, or a
  // mirror group with the mirror bits in `features`. Null when the read
  // does not end with a complete-read word.
  static std::optional<std::string> ReadThrough(DaemonInstance& d, uint16_t target, uint16_t features,
                                                const PathInfo& pi, const std::string& eid, int64_t size) {
    auto s = ConnectClient(d.port(), "127.0.0.1");
    ChunkTarget t;
    t.osd = target;
    t.session = 9;
    t.path_info = pi;
    t.read_features = features;
    std::string out(static_cast<size_t>(size + 1), '\0');
    int64_t got = 0;
    // One byte more than the chunk: the read stops at its end.
    if (ChunkClient(s.get()).Read(t, eid, 0, size + 1, out.data(), &got) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(got));
    return out;
  }
};

const time_t kT0 = 1600000000;

// Sizes around the piece boundaries, an all-zero middle MiB, a first MiB
// of zeros, a chunk that ends in a hole.
const std::vector<ChunkSpec> kChunks = {
    {"empty", 0, {}, 0600, 0, 0, kT0 + 1},
    {"odd", 12345, {{0, 12345}}, 0640, 1001, 1002, kT0 + 2},
    {"one", kMiB, {{0, kMiB}}, 0644, 1003, 1004, kT0 + 3},
    {"holey", 3 * kMiB + 17, {{0, kMiB}, {2 * kMiB, kMiB + 17}}, 0604, 1005, 1006, kT0 + 4},
    {"zerofirst", 2 * kMiB + 1, {{kMiB, kMiB + 1}}, 0660, 1007, 1008, kT0 + 5},
    {"tailhole", 3 * kMiB + 100, {{0, 8192}}, 0400, 1009, 1010, kT0 + 6},
};

TEST_F(MigrateDaemonsTest, PlainAndMirrorChunksMoveByteForByte) {
  const PathInfo pi = Where(7, "mig");
  // A client read of the chunk: through which daemon, of which osd or
  // group, with which read bits.
  struct Reader {
    DaemonInstance* via;
    uint16_t target;
    uint16_t features;
  };
  struct Layout {
    const char* name;
    uint16_t bit;
    uint16_t from, to;
    std::string source;  // directory of the source chunk tree
    std::vector<std::string> targets;
    Reader source_read;
    std::vector<Reader> target_reads;  // the mirror's second copy too
  };
  constexpr uint16_t kMirrorRead = ReadChunkMsg::kMirror;
  constexpr uint16_t kSecondRead = ReadChunkMsg::kMirror | ReadChunkMsg::kSecondCopy;
  const std::vector<Layout> layouts = {
      {"plain",
       MigrateChunkFileMsg::kPlain,
       1,
       4,
       a().osd(1) + "/chunks",
       {b().osd(2) + "/chunks"},
       {&a(), 1, 0},
       {{&b(), 4, 0}}},
      {"mirror",
       MigrateChunkFileMsg::kMirror,
       10,
       20,
       a().osd(1) + "/replica",
       {b().osd(2) + "/replica", a().osd(2) + "/replica"},
       {&a(), 10, kMirrorRead},
       {{&b(), 20, kMirrorRead}, {&a(), 20, kSecondRead}}},
  };
  for (const Layout& l : layouts) {
    for (const ChunkSpec& c : kChunks) {
      SCOPED_TRACE(std::string(l.name) + " " + c.eid);
      const std::string rel = Rel(pi, c.eid);
      WriteSpec(l.source + "/" + rel, c);
      const FileFacts want = FactsOf(l.source + "/" + rel);
      ASSERT_EQ(want.size, c.size);
      // A client keeps reading the source while it moves: every read is
      // the original bytes.
      std::atomic<bool> moving{true};
      int reads = 0;
      int bad_reads = 0;
      std::thread reader([&] {
        do {
          const auto got =
              ReadThrough(*l.source_read.via, l.source_read.target, l.source_read.features, pi, c.eid, c.size);
          ++reads;
          if (!got || *got != want.bytes) ++bad_reads;
        } while (moving.load());
      });
      EXPECT_EQ(Order(l.bit, l.from, l.to, pi, c.eid), ZarnErr_OK) << a().Tail(20) << b().Tail(20);
      moving = false;
      reader.join();
      EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads of the source";
      EXPECT_EQ(FactsOf(l.source + "/" + rel), want);  // the source is untouched
      for (const std::string& t : l.targets) EXPECT_EQ(FactsOf(t + "/" + rel), want) << t;
      // Once the order has answered 0, the target reads the same.
      for (const Reader& r : l.target_reads) {
        const auto got = ReadThrough(*r.via, r.target, r.features, pi, c.eid, c.size);
        ASSERT_TRUE(got.has_value()) << r.target << " " << r.features << b().Tail(20);
        EXPECT_TRUE(*got == want.bytes) << r.target << " " << r.features << " got " << got->size();
      }
    }
  }
  // A repeated order starts the target afresh: a longer stale copy is cut.
  const std::string rel = Rel(pi, "odd");
  WriteSpec(b().osd(2) + "/chunks/" + rel, {"odd", 5 * kMiB, {{0, 5 * kMiB}}, 0777, 0, 0, kT0});
  EXPECT_EQ(Order(MigrateChunkFileMsg::kPlain, 1, 4, pi, "odd"), ZarnErr_OK);
  EXPECT_EQ(FactsOf(b().osd(2) + "/chunks/" + rel), FactsOf(a().osd(1) + "/chunks/" + rel));
  // One layout bit names both sides of an order: with the plain and the
  // erasure-coded bit it is a plain move between two osds, which leaves no
  // erasure-coded tree anywhere.
  const std::string both = Rel(pi, "both");
  WriteSpec(a().osd(1) + "/chunks/" + both, {"both", 70000, {{0, 70000}}, 0644, 5, 6, kT0 + 8});
  EXPECT_EQ(Order(MigrateChunkFileMsg::kPlain | MigrateChunkFileMsg::kEC, 1, 4, pi, "both"), ZarnErr_OK);
  EXPECT_EQ(FactsOf(b().osd(2) + "/chunks/" + both), FactsOf(a().osd(1) + "/chunks/" + both));
  EXPECT_FALSE(std::filesystem::exists(b().osd(2) + "/ec/" + both));
  // The stand-in as the mgr: its order and its progress query.
  const std::string viamgr = Rel(pi, "viamgr");
  WriteSpec(a().osd(1) + "/chunks/" + viamgr, {"viamgr", 5000, {{0, 5000}}, 0644, 3, 4, kT0 + 7});
  size_t mark = cluster_->mgr().LogMark();
  ASSERT_TRUE(cluster_->Control("migrate=1:1:4:7:mig:viamgr:0:0@" + std::to_string(a().port())));
  EXPECT_TRUE(cluster_->mgr().WaitLog("migrate eid=viamgr result=0", 30s, mark)) << cluster_->mgr().Log();
  EXPECT_EQ(FactsOf(b().osd(2) + "/chunks/" + viamgr), FactsOf(a().osd(1) + "/chunks/" + viamgr));
  mark = cluster_->mgr().LogMark();
  ASSERT_TRUE(cluster_->Control("migrate_osd_info=" + std::to_string(a().port())));
  EXPECT_TRUE(cluster_->mgr().WaitLog("migrate osd info len=16 osds=0", 30s, mark));
  // A missing source chunk, and a target osd that no daemon serves.
  EXPECT_EQ(Order(MigrateChunkFileMsg::kPlain, 1, 4, pi, "nothing"), ZarnErr_DontExist);
  EXPECT_NE(Order(MigrateChunkFileMsg::kPlain, 1, 9, pi, "odd"), ZarnErr_OK);
}

TEST_F(MigrateDaemonsTest, RefusalsLeaveTheTreeAndTheConnection) {
  const std::string b_osd = b().osd(2);
  const std::string above = std::filesystem::path(b_osd).parent_path();
  const size_t mark = b().LogMark();
  auto s = ConnectClient(b().port(), "127.0.0.1");
  auto piece = [&](const std::string& path, uint16_t flags, int64_t offset, const std::string& data) {
    MigrateLocalFileMsg m;
    m.header.featureFlags = flags;
    m.chunk_path = path;
    m.to_id = 4;
    m.offset = offset;
    m.length = static_cast<uint32_t>(data.size());
    m.data = data.data();
    SendMessage(*s, m);
    return IntAnswer(*s, OpCodes::kMigrateLocalFileResp);
  };
  const std::string good = Rel(Where(7, "ref"), "good");
  const struct {
    std::string path;
    uint16_t flags;
    int64_t offset;
    int32_t want;
  } rows[] = {
      {"../x", MigrateLocalFileMsg::kPlain, 0, ZarnErr_InvalidArgument},
      {"/abs", MigrateLocalFileMsg::kPlain, 0, ZarnErr_InvalidArgument},
      {"a/../../b", MigrateLocalFileMsg::kPlain, 0, ZarnErr_InvalidArgument},
      {"7/0/0/../x", MigrateLocalFileMsg::kPlain, 0, ZarnErr_InvalidArgument},
      {good, MigrateLocalFileMsg::kPlain, -1, ZarnErr_InvalidArgument},
      {good, MigrateLocalFileMsg::kPlain, INT64_MAX, ZarnErr_InvalidArgument},
      // Unencoded data into an erasure-coded tree.
      {good, MigrateLocalFileMsg::kEC, 0, ZarnErr_NotSupported},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(piece(r.path, r.flags, r.offset, "evil"), r.want);
  }
  EXPECT_TRUE(b().WaitLog("Refuse a migrated piece for a path that is no chunk file", 5s, mark));
  // In step: a good piece on the same connection lands.
  EXPECT_EQ(piece(good, MigrateLocalFileMsg::kPlain, 0, "fine"), ZarnErr_OK);
  EXPECT_EQ(FactsOf(b_osd + "/chunks/" + good).bytes, "fine");
  EXPECT_FALSE(std::filesystem::exists(b_osd + "/ec/" + good));
  for (const char* leak : {"x", "b", "abs"}) {
    EXPECT_FALSE(std::filesystem::exists(above + "/" + leak)) << leak;
    EXPECT_FALSE(std::filesystem::exists(b_osd + "/" + leak)) << leak;
    EXPECT_FALSE(std::filesystem::exists(b_osd + "/chunks/" + leak)) << leak;
  }

  // Senders that may not send: a piece from an address of no storage
  // server, an order and a progress query from an address of no mgr.
  std::unique_ptr<StandardSocket> other;
  try {
    other = ConnectClient(b().port(), "127.0.0.2");
  } catch (const SocketException& e) {
    GTEST_SKIP() << "cannot send from 127.0.0.2 here: " << e.what();
  }
  const std::string stranger = Rel(Where(7, "ref"), "stranger");
  MigrateLocalFileMsg m;
  m.header.featureFlags = MigrateLocalFileMsg::kPlain;
  m.chunk_path = stranger;
  m.to_id = 4;
  m.length = 4;
  m.data = "evil";
  SendMessage(*other, m);
  EXPECT_EQ(IntAnswer(*other, OpCodes::kMigrateLocalFileResp), ZarnErr_PermissionDenied);
  EXPECT_FALSE(std::filesystem::exists(b_osd + "/chunks/" + stranger));
  const PathInfo pi = Where(7, "mig");
  WriteSpec(a().osd(1) + "/chunks/" + Rel(pi, "byorder"), {"byorder", 10, {{0, 10}}, 0644, 0, 0, kT0});
  EXPECT_EQ(Order(MigrateChunkFileMsg::kPlain, 1, 4, pi, "byorder", "127.0.0.2"), ZarnErr_PermissionDenied);
  EXPECT_FALSE(std::filesystem::exists(b_osd + "/chunks/" + Rel(pi, "byorder")));
  // Ids that would leave the chunk tree are refused before any file.
  EXPECT_EQ(Order(MigrateChunkFileMsg::kPlain, 1, 4, pi, ".."), ZarnErr_InvalidArgument);
  EXPECT_EQ(Order(MigrateChunkFileMsg::kPlain, 1, 4, Where(7, "../../x"), "c"), ZarnErr_InvalidArgument);
  auto q = ConnectClient(a().port(), "127.0.0.2");
  SendMessage(*q, MigrateOsdInfoMsg());
  EXPECT_EQ(Answer(*q).first, OpCodes::kSpecialResp);
}

TEST_F(MigrateDaemonsTest, ProgressQueryAnswersTwoEmptyLists) {
  auto s = ConnectClient(a().port(), "127.0.0.1");
  for (int i = 0; i < 2; ++i) {
    SendMessage(*s, MigrateOsdInfoMsg());
    auto [op, payload] = Answer(*s);
    EXPECT_EQ(op, OpCodes::kMigrateOsdInfoResp);
    MigrateOsdInfoRespMsg r;
    EXPECT_EQ(payload.size(), 16u);
    ASSERT_TRUE(r.DecodePayload(payload.data(), payload.size()));
    EXPECT_TRUE(r.osd_ids.empty());
    EXPECT_TRUE(r.remaining.empty());
  }
}

// Before the kill: a restarted daemon takes its time over states.
TEST_F(MigrateDaemonsTest, MirrorForwardToAWarningOrDownMirror) {
  const PathInfo pi = Where(9, "fwd");
  // Both daemons have fetched the states twice since the change, so B
  // (group 20's master) has osd 3's new state.
  auto mirror_state = [](const std::string& row) {
    const size_t mark = cluster_->mgr().LogMark();
    return cluster_->Control("osd_state=3:" + row) &&
           WaitFor([&] { return cluster_->mgr().CountLog("answered opcode=1053", mark) >= 4; }, 20s);
  };
  const struct {
    const char* eid;
    const char* row;
    const char* script;  // the stand-in's answers to the needs-resync notice
    bool ok;
  } rows[] = {
      // A mirror in warning: the piece counts as written whatever the
      // mirror did with it.
      {"warn", "0:2", "", true},
      // A mirror that is down, and the mgr cannot be told: the push fails.
      {"untold", "2:0", "1", false},
      // Down, and the master is marked as needing resync: written.
      {"down", "2:0", "0", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.eid);
    ASSERT_TRUE(mirror_state(r.row)) << cluster_->mgr().Log();
    if (*r.script != '\0') {
      ASSERT_TRUE(cluster_->Control(std::string("needs_resync_script=") + r.script));
    }
    const std::string rel = Rel(pi, r.eid);
    WriteSpec(a().osd(1) + "/replica/" + rel, {r.eid, 70000, {{0, 70000}}, 0640, 5, 6, kT0 + 11});
    const size_t mgr_mark = cluster_->mgr().LogMark();
    const int32_t got = Order(MigrateChunkFileMsg::kMirror, 10, 20, pi, r.eid);
    if (r.ok) {
      EXPECT_EQ(got, ZarnErr_OK) << b().Tail(20);
      EXPECT_EQ(FactsOf(b().osd(2) + "/replica/" + rel), FactsOf(a().osd(1) + "/replica/" + rel));
    } else {
      EXPECT_NE(got, ZarnErr_OK);
    }
    if (*r.script != '\0') {
      EXPECT_EQ(FactsOf(a().osd(2) + "/replica/" + rel).size, -1) << "the down mirror osd got a copy";
      // The notice goes out once; the next down row finds the mark set.
      if (!r.ok) {
        EXPECT_TRUE(cluster_->mgr().WaitLog("needs-resync from=", 10s, mgr_mark)) << cluster_->mgr().Log();
      }
    }
  }
  ASSERT_TRUE(mirror_state("0:0"));
}

// Last in the suite: B comes back from a kill.
TEST_F(MigrateDaemonsTest, TargetKilledMidPushLeavesTheSourceAndTheOrderCompletesAgain) {
  const PathInfo pi = Where(8, "kill");
  const ChunkSpec big{"big", 96 * kMiB + 5, {{0, 96 * kMiB + 5}}, 0640, 1, 2, kT0 + 9};
  const std::string rel = Rel(pi, big.eid);
  const std::string src = a().osd(1) + "/chunks/" + rel;
  const std::string dst = b().osd(2) + "/chunks/" + rel;
  WriteSpec(src, big);
  const FileFacts want = FactsOf(src);
  int32_t first = -1;
  std::thread order([&] { first = Order(MigrateChunkFileMsg::kPlain, 1, 4, pi, big.eid); });
  // Once the target holds some of the chunk, it dies.
  const auto until = std::chrono::steady_clock::now() + 60s;
  struct stat st {};
  while (std::chrono::steady_clock::now() < until && !(::stat(dst.c_str(), &st) == 0 && st.st_size > 0))
    std::this_thread::yield();
  b().Kill();
  order.join();
  EXPECT_NE(first, ZarnErr_OK);
  EXPECT_EQ(FactsOf(src), want);
  ASSERT_TRUE(b().StartReady(60s)) << b().why();
  ASSERT_TRUE(cluster_->Control("osd_states=1:0:0,2:0:0,3:0:0,4:0:0"));
  // A's view of B's osd may still say down for a moment: the order is sent
  // again until it is taken.
  int32_t again = -1;
  (void)WaitFor([&] { return (again = Order(MigrateChunkFileMsg::kPlain, 1, 4, pi, big.eid)) == ZarnErr_OK; },
                30s,
                500ms);  // the last answer is checked next
  EXPECT_EQ(again, ZarnErr_OK) << a().Tail(20);
  EXPECT_EQ(FactsOf(dst), want);
}

}  // namespace
