// Erasure-coded writes cut by kill -9 at the commit's pause points, and their
// redo through real daemons: six daemons with one osd each and the
// stand-in's 4+2 group. Each chunk starts from block files laid down from
// the test's own encode; one write over it is cut at a named point (the
// master after DoCommit, a slave after its data, after DoCommit, after its
// flush), the killed daemon restarts, and reads through the master go on
// until the redo they queue has run. Then the read, every osd's block file
// and the attributes equal the test's own encode of the old or the new
// data, whichever the cut allows, never a mix; no temp file is left, and a
// next write (refused while any member keeps a record) lands as well. A
// master that keeps records answers the first read with -11. One cluster
// start for the whole table.
#include <dirent.h>
#include <sys/xattr.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/ec_shadow.h"
#include "support/process/child_process.h"
#include "support/process/ec_layout.h"
#include "support/test_seed.h"
#include "tools/common/ec_write_client.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kBs = 4096;
constexpr int64_t kWidth = 4 * kBs;
const std::vector<std::string> kArgs = {"osd_down_timeout_sec=1", "interval_update_osd_states=1"};

PathInfo Parent() {
  PathInfo pi;
  pi.ownerId = 0x2D;
  pi.parentEntryId = "ecredo";
  return pi;
}

std::string RandomBytes(std::mt19937& rng, int64_t n) {
  std::string b(static_cast<size_t>(n), '\0');
  for (auto& ch : b) ch = static_cast<char>(rng());
  return b;
}

struct Cut {
  const char* name;
  std::string chunk;
  size_t victim;  // the daemon that is killed at the point
  const char* point;
  bool lands;  // whether the cut write is to be found after the redo
};

class ECRedoCutRig {
 public:
  explicit ECRedoCutRig(ECLayout layout) : l_(std::move(layout)), cluster_(l_.daemons) {}

  DaemonCluster& cluster() { return cluster_; }
  const ECLayoutGroup& group() const { return *l_.Group(1); }

  bool Start(const std::vector<Cut>& cuts, std::string* why) {
    // Each victim pauses only the write of its own chunk.
    for (const Cut& c : cuts) {
      std::vector<std::string> env = {std::string("ZARN_TEST_EC_PAUSE=") + c.point + "@" + c.chunk};
      cluster_.daemon(c.victim).SetStartEnv(env);
    }
    if (!cluster_.StartStandIn(l_.Scenario())) return (*why = cluster_.why()), false;
    if (!cluster_.StartAll(60s, kArgs) || !cluster_.WaitMeshed(30s)) return (*why = cluster_.why()), false;
    return true;
  }

  std::string ChunkPath(uint16_t osd, const std::string& chunk) {
    auto [d, n] = l_.Where(osd);
    PathInfo pi = Parent();
    return cluster_.daemon(static_cast<size_t>(d)).osd(n) + "/ec/" + StorageTk::GetFileChunkPath(&pi, chunk);
  }

  std::string Place(const std::string& chunk, const ECShadowChunk& shadow) {
    return PlaceECColumnFiles(shadow, group().osds, [&](uint16_t osd) { return ChunkPath(osd, chunk); });
  }

  // The master's answer to a write: the count, a negated error, or -1000
  // when the connection broke first.
  int64_t Write(const std::string& chunk, uint32_t start, int64_t off, const std::string& bytes) {
    try {
      auto s = ConnectClient(cluster_.daemon(0).port(), {}, l_.Addr(0));
      ECWriteTarget t;
      t.group = group().id;
      t.block_size = kBs;
      t.start_index = start;
      t.path_info = Parent();
      t.session = 21;
      return ECWriteClient(s.get()).Write(t, chunk, off, bytes.data(), static_cast<int64_t>(bytes.size()));
    } catch (const SocketException&) {
      return -1000;
    }
  }

  int64_t Read(const std::string& chunk, uint32_t start, int64_t len, std::string* out) {
    try {
      auto s = ConnectClient(cluster_.daemon(0).port(), {}, l_.Addr(0));
      ChunkTarget t;
      t.osd = group().id;
      t.session = 22;
      t.path_info = Parent();
      t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
      t.ec_block_size = static_cast<int32_t>(kBs);
      t.ec_start_index = start;
      std::string buf(static_cast<size_t>(len), '\0');
      int64_t got = 0;
      const int64_t word = ChunkClient(s.get()).Read(t, chunk, 0, len, buf.data(), &got);
      *out = buf.substr(0, static_cast<size_t>(got));
      return word;
    } catch (const SocketException&) {
      return -1000;
    }
  }

  // The master's lines about the redo of the chunk, for a failure text.
  std::string RedoLines(const std::string& chunk) {
    std::string out;
    const std::string log = cluster_.daemon(0).Log();
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      if (line.find(chunk) != std::string::npos && line.find("Received read msg") == std::string::npos &&
          (line.find("need redo") != std::string::npos || line.find("prepare data") != std::string::npos ||
           line.find("redo status") != std::string::npos || line.find("nflight") != std::string::npos ||
           line.find("ebuil") != std::string::npos || line.find("Failed") != std::string::npos))
        out += line.substr(0, 400) + "\n";
      at = end + 1;
    }
    return out;
  }

  // Every osd's file of the chunk against `want`, and no temp file left.
  void ExpectFiles(const std::string& chunk, const ECShadowChunk& want) {
    const ECLayoutGroup& g = group();
    for (int c = 0; c < g.k + g.m; ++c) {
      const uint16_t osd = g.osds[static_cast<size_t>(want.PositionOf(c))];
      const std::string path = ChunkPath(osd, chunk);
      SCOPED_TRACE("column " + std::to_string(c) + " osd " + std::to_string(osd) + " " + path);
      EXPECT_EQ(CompareColumnFile(ReadWholeFile(path), want.ColumnFile(c)), "");
      int64_t eof = -1;
      EXPECT_EQ(getxattr(path.c_str(), "user.zarn.eof", &eof, sizeof(eof)), static_cast<ssize_t>(sizeof(eof)));
      EXPECT_EQ(eof, want.eof());
      const std::string dir = path.substr(0, path.rfind('/'));
      const std::string temp_prefix = "." + chunk + ".";
      if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
          EXPECT_NE(std::string(e->d_name).rfind(temp_prefix, 0), 0u) << "temp file left: " << e->d_name;
        closedir(d);
      }
    }
  }

 private:
  ECLayout l_;
  DaemonCluster cluster_;
};

TEST(ECRedoCutDaemons, WritesCutAtEachPausePointAreRedoneWhole) {
  const std::vector<Cut> cuts = {
      {"master after DoCommit, before its own flush", "redo-m", 0, "master_commit", true},
      {"slave after its data, before its start word", "redo-d", 4, "slave_data", false},
      {"slave after DoCommit, before its flush", "redo-s", 2, "slave_commit", true},
      {"slave after its flush, before its final word", "redo-f", 3, "slave_flushed", true},
  };
  ECRedoCutRig rig(ECLayoutSixByOne("ecc"));
  std::string why;
  ASSERT_TRUE(rig.Start(cuts, &why)) << why;
  ASSERT_EQ(rig.group().k, 4);
  ASSERT_EQ(rig.group().m, 2);
  TestSeed seed;
  std::mt19937 rng(seed.u32());

  // The old data of every chunk, laid down directly.
  std::vector<ECShadowChunk> shadows;
  for (const Cut& c : cuts) {
    shadows.emplace_back(4, 2, kBs, 0);
    shadows.back().Write(0, RandomBytes(rng, 6 * kWidth + 1234));
    ASSERT_EQ(rig.Place(c.chunk, shadows.back()), "");
  }
  // Every osd is clean once its start-up wait is over.
  std::string got;
  ASSERT_TRUE(WaitFor([&] { return rig.Read(cuts[0].chunk, 0, 1 << 20, &got) == 0; }, 60s, 100ms))
      << rig.cluster().Tails(30);

  for (size_t i = 0; i < cuts.size(); ++i) {
    const Cut& c = cuts[i];
    SCOPED_TRACE(c.name);
    DaemonInstance& victim = rig.cluster().daemon(c.victim);
    // Unaligned at both ends: the read step runs and every column changes.
    const int64_t off = kWidth + 1000;
    const std::string bytes = RandomBytes(rng, 3 * kWidth + 777);
    const size_t mark = victim.LogMark();
    int64_t answer = 0;
    std::thread writer([&] { answer = rig.Write(c.chunk, 0, off, bytes); });
    const bool paused =
        victim.WaitLog(std::string("EC test pause point=") + c.point + " eid=" + c.chunk, 30s, mark);
    victim.Kill();
    writer.join();
    ASSERT_TRUE(paused) << victim.Tail(30);
    EXPECT_NE(answer, static_cast<int64_t>(bytes.size())) << "a cut write was acknowledged";
    victim.SetStartEnv({});
    // A crashed EC master stays dirty until an EC resync rebuilds it, and a
    // dirty master runs no redo. The clean-stop mark keeps that road out of
    // this test: the redo alone has to leave every osd consistent.
    WriteFile(victim.osd(1) + "/sessions", "");
    ASSERT_TRUE(victim.StartReady(60s)) << victim.why();

    ECShadowChunk want = shadows[i];
    if (c.lands) want.Write(off, bytes);
    // Reads come back once the redo they queue has run.
    std::vector<int64_t> words;
    ASSERT_TRUE(WaitFor(
        [&] {
          const int64_t w = rig.Read(c.chunk, 0, 1 << 20, &got);
          if (words.empty() || words.back() != w) words.push_back(w);
          return w == 0;
        },
        60s, 100ms))
        << "last word " << words.back() << "\n"
        << rig.RedoLines(c.chunk) << rig.cluster().Tails(10);
    // A slave's cut leaves the master a record: its first read answers -11.
    if (c.lands && c.victim != 0) {
      EXPECT_EQ(words.front(), -11);
    }
    EXPECT_TRUE(got == want.data()) << "the read is neither all old nor all new data";
    rig.ExpectFiles(c.chunk, want);
    // No member keeps a record: the next write lands.
    const std::string more = RandomBytes(rng, kWidth + 99);
    EXPECT_EQ(rig.Write(c.chunk, 0, 3 * kWidth + 5, more), static_cast<int64_t>(more.size()))
        << rig.cluster().Tails(30);
    want.Write(3 * kWidth + 5, more);
    rig.ExpectFiles(c.chunk, want);
  }
}

}  // namespace
