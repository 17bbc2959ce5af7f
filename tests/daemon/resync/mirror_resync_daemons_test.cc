// Mirror resync between two real daemons: osd 1 on A is the master of
// group 1, osd 2 on B its mirror, one mgr stand-in. A's needs-resync flag
// seeded before a start makes A's periodic check mark B dirty and then run
// the resync by itself; afterwards both replica trees hold the same files
// with the same bytes, sizes, holes, modes, owners and mtimes, B's extras
// are gone, B is clean everywhere and the statistics query answers DONE.
// One cluster start per suite.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/net_message_header.h"
#include "net/message/plain_resp_msgs.h"
#include "net/sock/node_type.h"
#include "net/sock/standard_socket.h"
#include "storage/kv/kv_test_util.h"
#include "storage/osd/preallocated_file.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_suite.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/file_facts.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int kQuotaKeys = 3000;

// Every pair of a family of the store at `db` (the daemon stopped).
std::map<std::string, std::string> Family(const std::string& db, int cf) {
  LocalKV kv;
  ConfigureTestKV(kv, db);
  std::map<std::string, std::string> out;
  if (kv.OpenDB() != ZarnErr_OK) return out;
  std::string start;
  bool more = true;
  while (more) {
    std::vector<LocalKV::KVPair> batch;
    if (kv.GetBatch(cf, 1000, start, more, batch, "") != ZarnErr_OK) break;
    for (auto& [k, v] : batch) out[k] = v;
  }
  return out;
}

std::string ChunkPath(uint32_t owner, const std::string& parent, const std::string& chunk) {
  PathInfo pi;
  pi.ownerId = owner;
  pi.parentEntryId = parent;
  return StorageTk::GetFileChunkPath(&pi, chunk);
}

// One chunk file as the test writes it: data pieces at offsets (the rest a
// hole), its size, mode, owner and mtime.
struct ChunkSpec {
  std::string rel;
  int64_t size;
  std::vector<std::pair<int64_t, int64_t>> data;  // offset, length
  mode_t mode;
  uid_t uid;
  gid_t gid;
  time_t mtime;
  char fill;
};

void WriteSpec(const std::string& root, const ChunkSpec& c) {
  const std::filesystem::path p = root + "/" + c.rel;
  std::filesystem::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0) << p;
  for (const auto& [off, len] : c.data) {
    const std::string bytes(static_cast<size_t>(len), c.fill);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), len);
  }
  ASSERT_EQ(::ftruncate(fd, c.size), 0);
  ASSERT_EQ(::fchown(fd, c.uid, c.gid), 0);
  ASSERT_EQ(::fchmod(fd, c.mode), 0);
  const timespec ts[2] = {{c.mtime, 0}, {c.mtime, 0}};
  ASSERT_EQ(::futimens(fd, ts), 0);
  ::close(fd);
}

// What the comparison looks at for one file: the copy's facts and the
// names of its extended attributes, which a resync carries too.
struct ResyncFacts {
  FileFacts file;
  std::string xattrs;

  bool operator==(const ResyncFacts&) const = default;
};

ResyncFacts Facts(const std::string& path) {
  ResyncFacts f{FactsOf(path), {}};
  char names[4096];
  const ssize_t n = ::listxattr(path.c_str(), names, sizeof(names));
  if (n > 0) f.xattrs.assign(names, static_cast<size_t>(n));
  return f;
}

// Every regular file below `root`, by relative path.
std::map<std::string, ResyncFacts> Tree(const std::string& root) {
  std::map<std::string, ResyncFacts> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out[std::filesystem::relative(e.path(), root).string()] = Facts(e.path().string());
  }
  return out;
}

std::vector<std::string> Dirs(const std::string& root) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_directory()) out.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The lines of `log` that hold `text`, for a failure message.
std::string Lines(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  std::string out, line;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) out += line + "\n";
  return out;
}

class MirrorResyncDaemonsTest : public MirrorPairSuite {
 protected:
  static void SetUpTestSuite() {
    StartMirrorPair(ResyncNodeOptions("oss-a", 51, {1}), ResyncNodeOptions("oss-b", 52, {2}),
                    {"mds_root_mirrored=1"});
  }

  static DaemonInstance& a() { return master(); }
  static DaemonInstance& b() { return slave(); }
  static std::string TreeA() { return a().osd(1) + "/replica"; }
  static std::string TreeB() { return b().osd(1) + "/replica"; }
  static bool SeedFlag(uint8_t v) {
    PreallocatedByteFile f(a().osd(1) + "/.resyncstat");
    return f.write(v);
  }
  // The figures of osd 1's job as the stand-in got them from A.
  static std::string Stats(int nonce) {
    const size_t mark = cluster_->mgr().LogMark();
    if (!cluster_->Control("resync_stats=1@" + std::to_string(a().port()) + "," + std::to_string(nonce)))
      return "";
    if (!cluster_->mgr().WaitLog("resync stats osd=1 ", 20s, mark)) return "";
    const std::string log = cluster_->mgr().Log().substr(mark);
    const size_t at = log.find("resync stats osd=1 ");
    return log.substr(at, log.find('\n', at) - at);
  }
};

TEST_F(MirrorResyncDaemonsTest, DivergentTreesComeOutEqual) {
  const time_t t0 = 1600000000;
  // A's tree: the sizes around the piece boundaries, distinct modes, owners
  // and mtimes, a 3 MiB file whose middle MiB is a hole.
  const std::vector<ChunkSpec> a_files = {
      {ChunkPath(7, "p1", "empty"), 0, {}, 0600, 0, 0, t0 + 1, 'a'},
      {ChunkPath(7, "p1", "small"), 4095, {{0, 4095}}, 0640, 1001, 1002, t0 + 2, 'b'},
      {ChunkPath(7, "p1", "one"), kMiB, {{0, kMiB}}, 0644, 1003, 1004, t0 + 3, 'c'},
      {ChunkPath(8, "p2", "two"), 2 * kMiB, {{0, 2 * kMiB}}, 0604, 1005, 1006, t0 + 4, 'd'},
      {ChunkPath(8, "p2", "twoplus"), 2 * kMiB + 1, {{0, 2 * kMiB + 1}}, 0660, 1007, 1008, t0 + 5, 'e'},
      {ChunkPath(9, "p3", "holey"), 3 * kMiB, {{0, kMiB}, {2 * kMiB, kMiB}}, 0400, 1009, 1010, t0 + 6, 'f'},
  };
  // B's tree: stale versions of two of them, a chunk A does not have, and a
  // directory subtree A does not have.
  const std::vector<ChunkSpec> b_files = {
      {ChunkPath(7, "p1", "one"), 3 * kMiB, {{0, 3 * kMiB}}, 0777, 1, 1, t0 - 50, 'x'},
      {ChunkPath(9, "p3", "holey"), 3 * kMiB, {{0, 3 * kMiB}}, 0777, 1, 1, t0 - 50, 'y'},
      {ChunkPath(7, "p1", "extra"), 10, {{0, 10}}, 0644, 0, 0, t0, 'z'},
      {ChunkPath(77, "onlyb", "gone"), 10, {{0, 10}}, 0644, 0, 0, t0, 'z'},
  };
  // A's quota family holds a few thousand pairs, B one of its own; the mds
  // root is mirrored, so the job copies the family as well.
  ASSERT_EQ(a().Stop(30s), 0);
  ASSERT_EQ(b().Stop(30s), 0);
  std::map<std::string, std::string> want;
  {
    LocalKV kv;
    ConfigureTestKV(kv, a().osd(1) + "/kv");
    ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
    for (int i = 0; i < kQuotaKeys; i++) {
      const std::string key = "proj" + std::to_string(i);
      want[key] = Le64(1000 + i);
      ASSERT_EQ(kv.Put(kv::kS3Quota, key, want[key]), ZarnErr_OK);
    }
  }
  {
    LocalKV kv;
    ConfigureTestKV(kv, b().osd(1) + "/kv");
    ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
    want["onlyb"] = Le64(7);
    ASSERT_EQ(kv.Put(kv::kS3Quota, "onlyb", want["onlyb"]), ZarnErr_OK);
  }
  ASSERT_TRUE(b().StartReady(60s)) << b().why() << b().Tail(60);
  for (const auto& c : a_files) WriteSpec(TreeA(), c);
  for (const auto& c : b_files) WriteSpec(TreeB(), c);
  ASSERT_TRUE(SeedFlag(3));
  const size_t a_mark = a().LogMark();
  const size_t b_mark = b().LogMark();
  const size_t mgr_mark = cluster_->mgr().LogMark();
  ASSERT_TRUE(a().StartReady(60s)) << a().why() << a().Tail(60);
  // B started while A was away and without last-ping records of its own
  // (the suite's first start gave it none yet): until A has answered
  // whether B is rebuilt in full, B refuses A's start notice and A runs
  // again. Every run that starts ends with the successful one.
  const std::string done = "Finished mirror resync job successfully. osd_id=1";
  ASSERT_TRUE(a().WaitLog(done, 120s, a_mark)) << a().Tail(80) << b().Tail(40);
  const size_t done_at = a().Log().find(done, a_mark);
  ASSERT_TRUE(WaitFor([&] { return a().LogHasAfter(done_at, "Resync exit. osd_id=1"); }, 30s)) << a().Tail(40);
  if (a().LogHasAfter(a_mark, "Failed to start osd resync, osd_id=1 mirror_osd_id=2 err=")) {
    EXPECT_TRUE(b().LogHasAfter(b_mark, "Refuse resync started msg while the new osd check is open. osd_id=2"))
        << Lines(a().Log().substr(a_mark), "esync");
  }

  const auto ta = Tree(TreeA());
  const auto tb = Tree(TreeB());
  EXPECT_EQ(ta.size(), a_files.size());
  for (const auto& [rel, facts] : ta) {
    SCOPED_TRACE(rel);
    auto it = tb.find(rel);
    ASSERT_NE(it, tb.end());
    EXPECT_EQ(it->second.file.size, facts.file.size);
    EXPECT_TRUE(it->second.file.bytes == facts.file.bytes);
    EXPECT_EQ(it->second.file.data_starts, facts.file.data_starts);
    EXPECT_EQ(it->second.file.mode, facts.file.mode);
    EXPECT_EQ(it->second.file.uid, facts.file.uid);
    EXPECT_EQ(it->second.file.gid, facts.file.gid);
    EXPECT_EQ(it->second.file.mtime, facts.file.mtime);
    EXPECT_EQ(it->second.xattrs, facts.xattrs);
  }
  EXPECT_EQ(tb.size(), ta.size()) << "B's extra chunks are removed";
  EXPECT_EQ(Dirs(TreeB()), Dirs(TreeA())) << "B's extra directories are removed";

  // The outcome: the flag clear, the override gone, B told clean and clean
  // at the mgr, and the statistics answer DONE.
  std::ifstream flag(a().osd(1) + "/.resyncstat", std::ios::binary);
  std::stringstream flag_text;
  flag_text << flag.rdbuf();
  EXPECT_EQ(flag_text.str(), std::string("\x01\x00", 2));
  EXPECT_FALSE(std::filesystem::exists(a().osd(1) + "/lastpingpeer.override"));
  EXPECT_TRUE(b().WaitLog("Changing osd=2 old_state=dirty new_state=clean", 20s, b_mark)) << b().Tail(40);
  EXPECT_TRUE(cluster_->mgr().WaitLog("2:1->0", 20s, mgr_mark)) << cluster_->mgr().Log().substr(mgr_mark);
  const std::string stats = Stats(1);
  EXPECT_NE(stats.find(" len=157 status=2 "), std::string::npos) << stats;
  EXPECT_NE(stats.find(" failed_files=0 failed_dirs=0 "), std::string::npos) << stats;
  EXPECT_NE(stats.find(" full=1"), std::string::npos) << stats;
  // The operator's view of the same record, field by field, asked twice.
  {
    const std::string out = cluster_->dir() / "resync-status.txt";
    Child tool(ZARN_CLIENT_BIN,
               {"--port", std::to_string(a().port()), "resync-status", "1", "--watch", "1", "--count", "2"}, {},
               out);
    EXPECT_EQ(tool.Wait(60s), 0) << ReadFileText(out);
    const std::string text = ReadFileText(out);
    size_t rounds = text.rfind("time=", 0) == 0 ? 1 : 0;
    for (size_t at = text.find("\ntime="); at != std::string::npos; at = text.find("\ntime=", at + 1)) ++rounds;
    EXPECT_EQ(rounds, 2u) << text;
    EXPECT_NE(text.find("osd=1 status=DONE(2) start_time="), std::string::npos) << text;
    EXPECT_NE(text.find(" failed_files=0 failed_dirs=0 "), std::string::npos) << text;
    EXPECT_EQ(text.find(" discovered_files=0 "), std::string::npos) << text;
    EXPECT_NE(text.find(" is_fullresync=1\n"), std::string::npos) << text;
  }

  ASSERT_EQ(b().Stop(30s), 0);
  const auto got = Family(b().osd(1) + "/kv", kv::kS3Quota);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "B holds A's pairs and its own";
}

}  // namespace

// Mirrored writes reach A while B is stopped and the mgr shows it down:
// plain, overwriting and sparse ones. A goes on alone and marks B for
// resync; once B is back, up and dirty, the resync starts by itself and the
// trees compare equal.
TEST_F(MirrorResyncDaemonsTest, WritesWhileTheMirrorIsDownAreResynced) {
  ASSERT_EQ(b().Stop(30s), 0);
  const size_t a_mark = a().LogMark();
  // A chunk both hold, B's copy deliberately different, changed before the
  // incremental window opens: the run must leave B's copy alone.
  const ChunkSpec kept_a{ChunkPath(31, "down", "kept"), 100, {{0, 100}}, 0644, 0, 0, 1600002000, 'k'};
  const ChunkSpec kept_b{ChunkPath(31, "down", "kept"), 50, {{0, 50}}, 0600, 0, 0, 1600002100, 'K'};
  WriteSpec(TreeA(), kept_a);
  WriteSpec(TreeB(), kept_b);
  const ResyncFacts kept_before = Facts(TreeB() + "/" + kept_b.rel);
  int64_t newest = 0;
  for (const std::string& f : {TreeA() + "/" + kept_a.rel, TreeB() + "/" + kept_b.rel}) {
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    newest = std::max<int64_t>(newest, st.st_ctim.tv_sec);
  }
  // `since` is after both ctimes, and the writes below come in a later
  // second than `since` (the window takes ctimes strictly later).
  const int64_t since = newest + 1;
  const auto after = [](int64_t sec) {
    return [sec] {
      return std::chrono::system_clock::now() >
             std::chrono::system_clock::time_point(std::chrono::seconds(sec) + 50ms);
    };
  };
  ASSERT_TRUE(WaitFor(after(since + 1), 5s));
  // The mgr sees B go: the master then writes alone and marks B.
  ASSERT_TRUE(cluster_->Control("osd_states=1:0:0,2:2:1"));
  ChunkTarget t;
  t.osd = 1;  // the mirror group
  t.session = 4711;
  t.path_info.ownerId = 31;
  t.path_info.parentEntryId = "down";
  t.write_flags = WriteChunkMsg::kReadWriteIntent;
  t.write_features = WriteChunkMsg::kMirror | WriteChunkMsg::kMirrorData;
  struct Write {
    const char* chunk;
    int64_t off;
    int64_t len;
    char fill;
  };
  const Write writes[] = {
      {"plain", 0, 2 * kMiB, 'p'},     {"over", 0, kMiB + 5, 'o'},     {"over", 4096, 8192, 'O'},
      {"sparse", 2 * kMiB, 4096, 's'}, {"sparse", 5 * kMiB, 100, 'S'},
  };
  auto sock = ConnectLoopback(a().port());
  ChunkClient cl(sock.get());
  for (const Write& w : writes) {
    SCOPED_TRACE(w.chunk);
    const std::string data(static_cast<size_t>(w.len), w.fill);
    int64_t r = 0;
    // While the slave's loss is being recorded a write may be refused.
    EXPECT_TRUE(WaitFor(
        [&] {
          try {
            r = cl.Write(t, w.chunk, w.off, data.data(), w.len);
          } catch (const std::exception&) {
            sock = ConnectLoopback(a().port());
            cl = ChunkClient(sock.get());
            r = -1;
          }
          return r == w.len;
        },
        30s))
        << r << a().Tail(40);
  }
  // The window's start as the last contact with B; written once A has
  // recorded B's loss, so nothing of A's own replaces it. B gets a last-ping
  // record too: a mirror without one asks its master for a full run.
  for (const std::string& f : {a().osd(1) + "/lastpingpeer.override", b().osd(1) + "/lastpingpeer"}) {
    std::ofstream o(f, std::ios::trunc);
    o << since;
    ASSERT_TRUE(o.good()) << f;
  }
  ASSERT_TRUE(b().StartReady(60s)) << b().why() << b().Tail(60);
  ASSERT_TRUE(cluster_->Control("osd_states=1:0:0,2:0:1"));
  ASSERT_TRUE(a().WaitLog("Finished mirror resync job successfully. osd_id=1", 90s, a_mark)) << a().Tail(80);
  ASSERT_TRUE(a().WaitLog("Resync exit. osd_id=1", 30s, a_mark));
  EXPECT_TRUE(a().LogHasAfter(a_mark, "Increase resync. osd_id=1")) << Lines(a().Log().substr(a_mark), "esync");
  // B's NIC pairs were checked before B was told of the run.
  const std::string run = a().Log().substr(a_mark);
  const size_t check = run.find("Check for peer nic status before sync osd_id=1");
  EXPECT_NE(check, std::string::npos) << Lines(run, "esync");
  EXPECT_LT(check, run.find("Resync. osd_id=1, last_ping_mirror_time=")) << Lines(run, "esync");
  EXPECT_TRUE(Facts(TreeB() + "/" + kept_b.rel) == kept_before) << "B's older copy is untouched";
  const auto ta = Tree(TreeA());
  const auto tb = Tree(TreeB());
  for (const char* chunk : {"plain", "over", "sparse"}) {
    const std::string rel = ChunkPath(31, "down", chunk);
    SCOPED_TRACE(rel);
    auto ia = ta.find(rel);
    auto ib = tb.find(rel);
    ASSERT_NE(ia, ta.end());
    ASSERT_NE(ib, tb.end());
    EXPECT_TRUE(ia->second == ib->second);
  }
}

// B comes back without its replica tree and last-ping records while its
// questions to A keep failing: its check is still open when the mgr shows
// it up and dirty, and A's start notice is refused then (TryAgain), the
// run ending neither successful nor given up. Once the fault is lifted,
// B's answer marks it and has A's time set to 0, and A's next run is a
// full one that gives B the whole tree back. Accepted while the check was
// open, the notice let an incremental run from A's old time pass for B's
// resync.
TEST_F(MirrorResyncDaemonsTest, AStartNoticeWhileTheWipedMirrorsCheckIsOpenIsRefused) {
  const time_t t0 = 1600003000;
  const std::vector<ChunkSpec> files = {
      {ChunkPath(41, "wiped", "one"), kMiB, {{0, kMiB}}, 0644, 0, 0, t0, 'w'},
      {ChunkPath(41, "wiped", "two"), 3 * kMiB, {{0, kMiB}, {2 * kMiB, kMiB}}, 0600, 1011, 1012, t0 + 1, 'W'},
  };
  for (const auto& c : files) WriteSpec(TreeA(), c);
  ASSERT_EQ(b().Stop(30s), 0);
  std::filesystem::remove_all(TreeB());
  std::filesystem::create_directories(TreeB());
  for (const char* f : {"/lastpingpeer", "/lastpingpeer.override"}) std::filesystem::remove(b().osd(1) + f);
  // A's last contact with B, which B's question finds.
  {
    std::ofstream o(a().osd(1) + "/lastpingpeer.override", std::ios::trunc);
    o << static_cast<int64_t>(::time(nullptr)) - 3600;
    ASSERT_TRUE(o.good());
  }
  // Every send of B's to A fails until the rule is lifted.
  const std::string rules = b().dir() + "/faults";
  WriteWholeFile(rules, "op=send peer=*:" + std::to_string(a().port()) + " err=ECONNRESET\n");
  b().SetStartEnv({"ZARN_FAULT_FILE=" + rules});
  const size_t a_mark = a().LogMark();
  const size_t b_mark = b().LogMark();
  ASSERT_TRUE(b().StartReady(60s)) << b().why() << b().Tail(60);
  b().SetStartEnv({});
  ASSERT_TRUE(b().WaitLog("Will ask the group peer again. osd_id=2, step=ask", 30s, b_mark)) << b().Tail(60);
  ASSERT_TRUE(cluster_->Control("osd_states=1:0:0,2:0:1"));

  const std::string refused = "Refuse resync started msg while the new osd check is open. osd_id=2";
  const std::string done = "Finished mirror resync job successfully. osd_id=1";
  const std::string incremental = "Increase resync. osd_id=1";
  ASSERT_TRUE(WaitFor([&] { return b().LogHasAfter(b_mark, refused) || a().LogHasAfter(a_mark, done); }, 90s))
      << a().Tail(60) << b().Tail(30);
  EXPECT_FALSE(a().LogHasAfter(a_mark, incremental))
      << "a run before the check settled" << Lines(a().Log().substr(a_mark), "esync");
  ASSERT_TRUE(b().LogHasAfter(b_mark, refused)) << b().Tail(60);
  EXPECT_TRUE(a().WaitLog("Failed to start osd resync, osd_id=1 mirror_osd_id=2 err=TryAgain", 20s, a_mark))
      << a().Tail(60);
  EXPECT_FALSE(a().LogHasAfter(a_mark, done));

  // Lifted: B's next question is answered and marks it.
  WriteWholeFile(rules, "# lifted\n");
  ASSERT_TRUE(b().WaitLog("Set osd to need-resync successfully. osd_id=2", 90s, b_mark))
      << b().Tail(60) << a().Tail(30);
  ASSERT_TRUE(a().WaitLog(done, 120s, a_mark)) << a().Tail(80) << b().Tail(30);
  ASSERT_TRUE(a().WaitLog("Resync exit. osd_id=1", 30s, a_mark));
  const std::string runs = Lines(a().Log().substr(a_mark), "esync");
  EXPECT_TRUE(a().LogHasAfter(a_mark, "Full resync. osd_id=1")) << runs;
  EXPECT_FALSE(a().LogHasAfter(a_mark, incremental)) << runs;
  const auto ta = Tree(TreeA());
  const auto tb = Tree(TreeB());
  EXPECT_EQ(tb.size(), ta.size());
  for (const auto& [rel, facts] : ta) {
    SCOPED_TRACE(rel);
    auto it = tb.find(rel);
    ASSERT_NE(it, tb.end());
    EXPECT_TRUE(it->second == facts);
  }
}

namespace {

// Field `key` of the stand-in's statistics line, -1 when missing.
int64_t StatField(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(line.substr(at + key.size() + 2));
}

}  // namespace

// A run slowed by a low byte limit is killed with kill -9 once it has
// pushed files: the needs-resync flag survives, and A's next start runs
// again to DONE. Then a run is stopped by the mgr marking B down: it ends
// ABORTED, B is told warning and the flag stays set; once the mgr brings B
// back, a later run ends DONE. The last TEST of the suite.
TEST_F(MirrorResyncDaemonsTest, InterruptedRunsEndAndAreRunAgain) {
  const time_t t0 = 1600001000;
  std::vector<ChunkSpec> files;
  for (int i = 0; i < 12; i++)
    files.push_back({ChunkPath(20 + i % 3, "q" + std::to_string(i % 4), "c" + std::to_string(i)),
                     kMiB + 17 * i,
                     {{0, kMiB + 17 * i}},
                     0644,
                     0,
                     0,
                     t0 + i,
                     static_cast<char>('A' + i)});
  ASSERT_EQ(a().Stop(30s), 0);
  for (const auto& c : files) WriteSpec(TreeA(), c);
  const std::vector<std::string> slow = {"enable_resync_qos=true", "resync_qos_iops=100000", "resync_qos_bw=2M",
                                         "nr_threads_resync=2"};

  // kill -9 in the middle of a run.
  ASSERT_TRUE(SeedFlag(3));
  size_t a_mark = a().LogMark();
  ASSERT_TRUE(a().StartReady(60s, slow)) << a().why() << a().Tail(60);
  ASSERT_TRUE(a().WaitLog("Resync enter, started resync. osd_id=1", 60s, a_mark)) << a().Tail(60);
  int nonce = 100;
  std::string stats;
  ASSERT_TRUE(WaitFor(
      [&] {
        stats = Stats(nonce++);
        return StatField(stats, "status") == 1 && StatField(stats, "synced_files") > 0;
      },
      60s))
      << stats << a().Tail(40);
  a().Kill();
  std::ifstream flag(a().osd(1) + "/.resyncstat", std::ios::binary);
  std::stringstream flag_text;
  flag_text << flag.rdbuf();
  EXPECT_NE(flag_text.str(), std::string("\x01\x00", 2)) << "the flag survives the kill";
  a_mark = a().LogMark();
  ASSERT_TRUE(a().StartReady(60s)) << a().why() << a().Tail(60);
  ASSERT_TRUE(a().WaitLog("Finished mirror resync job successfully. osd_id=1", 90s, a_mark)) << a().Tail(80);
  ASSERT_TRUE(a().WaitLog("Resync exit. osd_id=1", 30s, a_mark));
  stats = Stats(nonce++);
  EXPECT_EQ(StatField(stats, "status"), 2) << stats;

  // The mgr marks B down in the middle of a slow run.
  ASSERT_EQ(a().Stop(30s), 0);
  ASSERT_TRUE(SeedFlag(3));
  a_mark = a().LogMark();
  const size_t b_mark = b().LogMark();
  ASSERT_TRUE(a().StartReady(60s, slow)) << a().why() << a().Tail(60);
  ASSERT_TRUE(WaitFor(
      [&] {
        stats = Stats(nonce++);
        return StatField(stats, "status") == 1 && StatField(stats, "synced_files") > 0;
      },
      60s))
      << stats << a().Tail(40);
  ASSERT_TRUE(cluster_->Control("osd_states=1:0:0,2:2:1"));
  ASSERT_TRUE(a().WaitLog("Aborting mirror resync job. osd_id=1", 30s, a_mark)) << a().Tail(60);
  ASSERT_TRUE(a().WaitLog("Resync exit. osd_id=1", 30s, a_mark));
  EXPECT_TRUE(a().LogHasAfter(a_mark, "Abort resync osd_id=2 state is down")) << a().Tail(60);
  stats = Stats(nonce++);
  EXPECT_EQ(StatField(stats, "status"), 3) << stats;
  EXPECT_TRUE(b().WaitLog("new_state=warning", 20s, b_mark)) << b().Tail(40);
  flag.close();
  flag.open(a().osd(1) + "/.resyncstat", std::ios::binary);
  flag_text.str("");
  flag_text << flag.rdbuf();
  EXPECT_NE(flag_text.str(), std::string("\x01\x00", 2)) << "an aborted run keeps the flag";

  // B's warning is its own: B keeps it and reports it at every exchange, so
  // a changed row at the mgr alone does not bring B back (the row turns
  // warning again at B's next report). The mgr sets B dirty on B itself and
  // shows B up: the kept flag then starts a later run, which ends DONE.
  a_mark = a().LogMark();
  const size_t mgr_mark = cluster_->mgr().LogMark();
  {
    auto as_mgr = ConnectLoopback(b().port());
    std::list<uint16_t> ids{2};
    std::list<uint8_t> states{OsdConsistencyState_Dirty};
    SetOsdConsistencyStatesMsg m(&ids, &states);
    m.senderNodeType = NODETYPE_Mgr;
    m.isForce = true;
    // Marked: B's next decision keeps the new state against the warning
    // the mgr still shows until B's report.
    m.header.featureFlags |= SetOsdConsistencyStatesMsg::FLAG_MARK_OSD;
    SendMessage(*as_mgr, m);
    const std::string wire = RecvMessage(*as_mgr);
    SetOsdConsistencyStatesRespMsg r;
    ASSERT_TRUE(DecodeAnswer(wire, &r));
    ASSERT_EQ(r.value, 0) << b().Tail(40);
  }
  ASSERT_TRUE(b().WaitLog("Changing osd=2 old_state=warning new_state=dirty", 20s, b_mark)) << b().Tail(40);
  ASSERT_TRUE(cluster_->Control("osd_states=1:0:0,2:0:1"));
  ASSERT_TRUE(a().WaitLog("Finished mirror resync job successfully. osd_id=1", 90s, a_mark))
      << a().Tail(80) << b().Tail(40) << cluster_->mgr().Log().substr(mgr_mark);
  ASSERT_TRUE(a().WaitLog("Resync exit. osd_id=1", 30s, a_mark));
  stats = Stats(nonce++);
  EXPECT_EQ(StatField(stats, "status"), 2) << stats;
}
