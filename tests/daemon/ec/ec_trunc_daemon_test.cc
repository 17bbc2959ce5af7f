// An erasure-coded truncate through real daemons: six daemons with one osd
// each and the stand-in's 4+2 group. Chunks are laid into the osds from the
// test's own placement and ISA-L encode; after each truncate every block file
// must equal, byte for byte and in length, the encode of the truncated chunk
// (zeros behind the new end), and the master's stripe read must return the
// truncated bytes. Cases: inside a stripe, on a stripe boundary, to 0,
// growing, the worked layout of 1 MiB blocks, bad sizes; then degraded reads
// of every cut chunk with each member down in turn (rebuilt from the
// rewritten parity), a truncate with a member down (it succeeds without it),
// and m + 1 down, where the parity rewrite fails and no block file is
// touched. One cluster start for the whole table.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/sock/standard_socket.h"
#include "support/daemon/ec_group_rig.h"
#include "support/random_bytes.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kBs = 4096;
constexpr int64_t kW = 4 * kBs;

// A chunk the test keeps: its placed and its current logical bytes.
struct Chunk {
  std::string name;
  uint32_t start;
  int64_t bs;
  std::string data;

  ECShadowChunk Shadow() const {
    ECShadowChunk s(4, 2, bs, start);
    if (!data.empty()) s.Write(0, data);
    return s;
  }
};

// Every osd of the group but `skip` holds exactly the encode of the chunk.
::testing::AssertionResult FilesMatch(ECGroupRig& rig, const Chunk& c, const std::vector<uint16_t>& skip = {}) {
  return rig.FilesMatch(c.name, c.Shadow(), true, skip);
}

::testing::AssertionResult ReadsBack(ECGroupRig& rig, const Chunk& c) {
  return rig.ReadsBack(c.name, c.start, c.bs, c.data, 5s);
}

std::string Cut(const std::string& data, int64_t size) {
  std::string out =
      data.substr(0, static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(data.size()))));
  out.resize(static_cast<size_t>(size), '\0');
  return out;
}

TEST(ECTruncDaemons, BlockFilesEqualTheEncodeOfTheTruncatedChunk) {
  ECGroupRig rig(ECLayoutSixByOne("ect"), ECTestParent(0x2D, "ectrunc"),
                 {"osd_down_timeout_sec=1", "interval_update_osd_states=1"});
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;
  const ECLayoutGroup& g = rig.group();
  ASSERT_EQ(g.k, 4);
  ASSERT_EQ(g.m, 2);

  const std::string old = RandomBytes(static_cast<size_t>(5 * kW + 3000), 5);
  std::map<std::string, Chunk> chunks;
  auto place = [&](const std::string& name, uint32_t start, int64_t bs, const std::string& data) {
    chunks[name] = Chunk{name, start, bs, data};
    rig.Place(name, chunks[name].Shadow());
  };
  struct Case {
    const char* name;
    const char* chunk;
    uint32_t start;
    int64_t size;
  };
  const std::vector<Case> cases = {
      {"inside a stripe, in its second block", "0B01", 0, 2 * kW + kBs + 100},
      {"inside the first block, the master on parity", "0B02", 2, kW + 100},
      {"inside the last data block", "0B03", 5, 3 * kW + 3 * kBs + 7},
      {"on a stripe boundary", "0B04", 1, 3 * kW},
      {"to 0", "0B05", 3, 0},
      {"growing across stripes", "0B06", 4, 7 * kW + 9000},
      {"growing inside the last stripe", "0B07", 0, 5 * kW + 10000},
      {"to its own length", "0B08", 0, 5 * kW + 3000},
  };
  for (const Case& c : cases) place(c.chunk, c.start, kBs, old);
  // The worked layout: 1 MiB blocks, 9.5 MiB, start index 1.
  const int64_t mib = 1 << 20;
  place("0B10", 1, mib, RandomBytes(static_cast<size_t>(12 * mib), 6));
  ASSERT_FALSE(HasFatalFailure());

  ECReadOutcome o;
  ASSERT_TRUE(ReadUntil([&] { return rig.Read("0B01", 0, 0, 4096, kBs); },
                        [](const ECReadOutcome& r) { return r.word == 0; }, 40s, &o))
      << o.word << rig.cluster().daemon(0).Tail(30);

  // Sizes that give no stripe are refused before anything is cut.
  {
    struct Bad {
      const char* name;
      int64_t size, bs;
    };
    const Bad bad[] = {
        {"block size 0", kW + 100, 0},
        {"negative block size", kW + 100, -4096},
        {"stripe wider than 31 bits", kW + 100, int64_t{1} << 30},
        {"negative size", -1, kBs},
    };
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.name);
      ECTruncOutcome t = rig.Truncate("0B01", 0, b.size, b.bs);
      EXPECT_TRUE(t.answered) << t.special;
      EXPECT_EQ(t.result, 20u);
    }
    EXPECT_TRUE(FilesMatch(rig, chunks["0B01"]));
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chunk& ch = chunks[c.chunk];
    ECTruncOutcome t = rig.Truncate(ch.name, ch.start, c.size, kBs);
    ASSERT_TRUE(t.answered) << t.special << rig.cluster().daemon(0).Tail(30);
    EXPECT_EQ(t.result, 0u) << rig.cluster().daemon(0).Tail(30);
    ch.data = Cut(ch.data, c.size);
    EXPECT_TRUE(FilesMatch(rig, ch));
    EXPECT_TRUE(ReadsBack(rig, ch));
  }
  {
    SCOPED_TRACE("the worked layout");
    Chunk& ch = chunks["0B10"];
    ECTruncOutcome t = rig.Truncate(ch.name, 1, 9 * mib + mib / 2, mib);
    ASSERT_TRUE(t.answered) << t.special;
    EXPECT_EQ(t.result, 0u);
    const int64_t want[] = {3 * mib, 3 * mib, 2 * mib + mib / 2, 2 * mib, 2 * mib, 3 * mib};
    for (size_t i = 0; i < 6; ++i)
      EXPECT_EQ(static_cast<int64_t>(rig.BlockFile(g.osds[i], ch.name).size()), want[i]) << "osd " << g.osds[i];
    ch.data = Cut(ch.data, 9 * mib + mib / 2);
    EXPECT_TRUE(FilesMatch(rig, ch));
  }

  // Each member down in turn: the master's degraded read rebuilds every cut
  // chunk from the rewritten parity (the 1 MiB-block chunk has stripes wider
  // than the master's read buffer, so only its files are checked).
  auto settle_without = [&](uint16_t down) {
    const size_t d = static_cast<size_t>(rig.layout().Where(down).first);
    size_t mark = 0;
    return ReadUntil(
        [&] {
          mark = rig.cluster().daemon(d).LogMark();
          return rig.Read("0B01", 0, 0, 1 << 20, kBs);
        },
        [&](const ECReadOutcome& r) {
          return r.word == 0 &&
                 rig.cluster().daemon(d).Log().find("Received read msg=(fh=0#0B01 ", mark) == std::string::npos;
        },
        15s, &o);
  };
  for (uint16_t down : g.osds) {
    if (down == g.master()) continue;
    SCOPED_TRACE("osd " + std::to_string(down) + " down");
    ASSERT_TRUE(rig.SetDown({down}));
    ASSERT_TRUE(settle_without(down)) << o.word << rig.cluster().daemon(0).Tail(30);
    for (const Case& c : cases) EXPECT_TRUE(ReadsBack(rig, chunks[c.chunk]));
  }

  // A member down: the truncate goes on without it and its file stays as it
  // was (the master marks it for EC resync, so it stays out of reads from
  // now on). The block it holds in the cut stripe is whole, so reading it
  // back rebuilds it from the rewritten parity.
  {
    const uint16_t down = g.osds[1];  // block 1 at start index 0
    // Stopped as well as marked, so that the master cannot take it as up
    // again and send it the truncate.
    DaemonInstance& member = rig.cluster().daemon(static_cast<size_t>(rig.layout().Where(down).first));
    ASSERT_EQ(member.Stop(30s), 0) << member.Tail(20);
    DaemonInstance& master = rig.cluster().daemon(0);
    const size_t mark = master.LogMark();
    ASSERT_TRUE(rig.SetDown({down}));
    const std::string known = "State of osd=" + std::to_string(down) + " is down";
    ASSERT_TRUE(ReadUntil([&] { return rig.Read("0B01", 0, 0, 1 << 20, kBs); },
                          [&](const ECReadOutcome& r) {
                            return r.word == 0 && master.Log().find(known, mark) != std::string::npos;
                          },
                          15s, &o))
        << o.word << master.Tail(30);
    place("0C01", 0, kBs, old);
    const std::string before = rig.BlockFile(down, "0C01");
    const int64_t size = 2 * kW + 2 * kBs + 100;
    ECTruncOutcome t = rig.Truncate("0C01", 0, size, kBs);
    // The member cannot be told itself, but the mgr took the mark: the
    // first truncate goes through.
    ASSERT_TRUE(t.answered) << t.special << rig.cluster().daemon(0).Tail(30);
    EXPECT_EQ(t.result, 0u) << rig.cluster().daemon(0).Tail(60);
    Chunk& ch = chunks["0C01"];
    ch.data = Cut(ch.data, size);
    EXPECT_TRUE(rig.BlockFile(down, "0C01") == before);
    EXPECT_TRUE(FilesMatch(rig, ch, {down}));
    EXPECT_TRUE(ReadsBack(rig, ch));
  }

  // m + 1 down: the cut stripe's parity cannot be rewritten, so nothing is
  // cut anywhere and the truncate fails.
  ASSERT_TRUE(rig.SetDown({g.osds[2], g.osds[3], g.osds[4]}));
  // A peer that knows itself down refuses too: wait for the master's own
  // refusal.
  DaemonInstance& master = rig.cluster().daemon(0);
  size_t mark = 0;
  ASSERT_TRUE(ReadUntil(
      [&] {
        mark = master.LogMark();
        return rig.Read("0B01", 0, 0, 4096, kBs);
      },
      [&](const ECReadOutcome& r) {
        return r.word == -3 && master.Log().find("No engough osds", mark) != std::string::npos;
      },
      15s, &o))
      << o.word;
  place("0D01", 0, kBs, old);
  std::vector<std::string> before;
  for (uint16_t osd : g.osds) before.push_back(rig.BlockFile(osd, "0D01"));
  ECTruncOutcome t = rig.Truncate("0D01", 0, kW + 100, kBs);
  EXPECT_FALSE(t.answered && t.result == 0) << t.special << master.Tail(40);
  for (size_t i = 0; i < g.osds.size(); ++i)
    EXPECT_TRUE(rig.BlockFile(g.osds[i], "0D01") == before[i]) << g.osds[i];
  EXPECT_TRUE(master.WaitLog("Failed to rewrite ec parity group=1 eid=0D01", 5s));
}

}  // namespace
