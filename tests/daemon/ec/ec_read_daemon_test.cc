// A client's erasure-coded stripe read through real daemons: six daemons
// with one osd each and the stand-in's 4+2 group. The block files are
// written straight into each osd's ec tree from the test's own placement and
// ISA-L encode (ECShadowChunk), with the three attributes the write path
// sets. The master gathers the range from the group: whole, inside one
// block, across stripes, clipped at the end of file; with each other osd
// marked down in turn (rebuilt from parity); with m + 1 down (-3); with a
// prepared write on record (-11); and with a block size that cannot be
// right (-20). One cluster start for the whole table.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/local_fs.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/sock/standard_socket.h"
#include "storage/kv/kv_test_util.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/ec_group_rig.h"
#include "support/daemon/ec_shadow.h"
#include "support/process/ec_layout.h"
#include "support/random_bytes.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kBs = 4096;
// An osd stays dirty for its start-up down wait; keep that short.
const std::vector<std::string> kArgs = {"osd_down_timeout_sec=1", "interval_update_osd_states=1"};

PathInfo Parent() {
  PathInfo pi;
  pi.ownerId = 0x2C;
  pi.parentEntryId = "ecread";
  return pi;
}

using ReadOutcome = ECReadOutcome;

// The group rig with the reads' defaults, and what a peer served.
class ECReadRig : public ECGroupRig {
 public:
  explicit ECReadRig(ECLayout layout) : ECGroupRig(std::move(layout), Parent(), kArgs) {}

  ReadOutcome Read(const std::string& chunk, uint32_t start, int64_t off, int64_t len, int32_t bs = kBs) {
    return ECGroupRig::Read(chunk, start, off, len, bs);
  }

  // Whether daemon i served a peer read of the chunk since `mark`.
  bool Served(size_t i, const std::string& chunk, size_t mark) {
    return cluster().daemon(i).Log().find("Received read msg=(fh=0#" + chunk + " ", mark) != std::string::npos;
  }
};

TEST(ECReadDaemons, MasterGathersRebuildsAndRefuses) {
  ECReadRig rig(ECLayoutSixByOne("ecr"));
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;
  const ECLayoutGroup& g = rig.group();
  ASSERT_EQ(g.k, 4);
  ASSERT_EQ(g.m, 2);

  // Two chunks: one whose master holds block 0, one whose master holds a
  // parity block, both ending inside a stripe.
  struct Chunk {
    std::string name;
    uint32_t start;
    ECShadowChunk shadow;
  };
  std::vector<Chunk> chunks;
  chunks.push_back({"0A01", 0, ECShadowChunk(4, 2, kBs, 0)});
  chunks.push_back({"0A02", 2, ECShadowChunk(4, 2, kBs, 2)});
  for (size_t i = 0; i < chunks.size(); ++i) {
    chunks[i].shadow.Write(0, RandomBytes(5 * 4 * kBs + 3000, 17 + static_cast<uint32_t>(i)));
    rig.Place(chunks[i].name, chunks[i].shadow);
  }
  ASSERT_FALSE(HasFatalFailure());
  ReadOutcome o;
  // Every osd is clean once its start-up wait is over.
  ASSERT_TRUE(ReadUntil([&] { return rig.Read("0A01", 0, 0, 4096); },
                        [](const ReadOutcome& r) { return r.word == 0; }, 40s, &o))
      << o.word << rig.cluster().daemon(0).Tail(30);

  struct Range {
    const char* name;
    int64_t off, len;
  };
  const Range ranges[] = {
      {"whole chunk and beyond", 0, 1 << 20},
      {"inside one block", 5000, 100},
      {"across stripes from mid-stripe", 10000, 50000},
      {"the tail past the end of file", 80000, 10000},
      {"at the end of file: nothing", 5 * 4 * kBs + 3000, 100},
  };
  auto check_all = [&](const std::string& when) {
    for (const Chunk& c : chunks)
      for (const Range& r : ranges) {
        SCOPED_TRACE(when + ", " + c.name + ", " + r.name);
        ReadOutcome o = rig.Read(c.name, c.start, r.off, r.len);
        const std::string& data = c.shadow.data();
        std::string want = r.off < static_cast<int64_t>(data.size())
                               ? data.substr(static_cast<size_t>(r.off), static_cast<size_t>(r.len))
                               : std::string();
        EXPECT_EQ(o.word, 0) << rig.cluster().daemon(0).Tail(30);
        EXPECT_EQ(o.bytes.size(), want.size());
        EXPECT_TRUE(o.bytes == want);
      }
  };
  check_all("all up");

  // Each other osd down in turn: the read never asks it and rebuilds its
  // data block (or does without its parity block).
  for (uint16_t down : g.osds) {
    if (down == g.master()) continue;
    SCOPED_TRACE("osd " + std::to_string(down) + " down");
    ASSERT_TRUE(rig.SetDown({down}));
    size_t d = static_cast<size_t>(rig.layout().Where(down).first);
    size_t mark = 0;
    EXPECT_TRUE(ReadUntil(
        [&] {
          // Both chunks: the osd that was down before must also serve again
          // (it learns its own state a moment after the master does).
          mark = rig.cluster().daemon(d).LogMark();
          ReadOutcome a = rig.Read("0A01", 0, 0, 1 << 20);
          ReadOutcome b = rig.Read("0A02", 2, 0, 1 << 20);
          return a.word != 0 ? a : b;
        },
        [&](const ReadOutcome& r) {
          return r.word == 0 && !rig.Served(d, "0A01", mark) && !rig.Served(d, "0A02", mark);
        },
        15s, &o))
        << o.word << rig.cluster().daemon(0).Tail(30);
    check_all("osd " + std::to_string(down) + " down");
  }

  // m + 1 down: not enough blocks, -3 and no data.
  ASSERT_TRUE(rig.SetDown({g.osds[1], g.osds[2], g.osds[3]}));
  EXPECT_TRUE(ReadUntil([&] { return rig.Read("0A01", 0, 0, 4096); },
                        [](const ReadOutcome& r) { return r.word == -3; }, 15s, &o))
      << o.word;
  EXPECT_TRUE(o.bytes.empty());
  ASSERT_TRUE(rig.SetDown({}));
  EXPECT_TRUE(ReadUntil([&] { return rig.Read("0A01", 0, 0, 4096); },
                        [](const ReadOutcome& r) { return r.word == 0; }, 15s, &o))
      << o.word;

  // A block size that cannot be right is refused before any lock or peer.
  for (int32_t bs : {0, -4096}) {
    SCOPED_TRACE(bs);
    ReadOutcome r = rig.Read("0A01", 0, 0, 4096, bs);
    EXPECT_EQ(r.word, -20);
    EXPECT_TRUE(r.bytes.empty());
  }

  // A prepared write on record at the master: the chunk is not read until
  // its redo ran (-11); the other chunk still reads.
  DaemonInstance& master = rig.cluster().daemon(0);
  ASSERT_EQ(master.Stop(30s), 0) << master.Tail(30);
  {
    LocalKV kv;
    ConfigureTestKV(kv, master.osd(1) + "/kv");
    ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
    ASSERT_EQ(kv.Put(kv::kEcPrepareData, "0A02:0.100.1.65A0B1C2.0", "2:0:100"), ZarnErr_OK);
  }
  ASSERT_TRUE(master.Start(kArgs)) << master.why();
  ASSERT_TRUE(master.WaitReady(60s)) << master.Tail(40);
  EXPECT_TRUE(ReadUntil([&] { return rig.Read("0A01", 0, 0, 4096); },
                        [](const ReadOutcome& r) { return r.word == 0; }, 40s, &o))
      << o.word << master.Tail(30);
  ReadOutcome r = rig.Read("0A02", 2, 0, 4096);
  EXPECT_EQ(r.word, -11);
  EXPECT_TRUE(r.bytes.empty());
  // The line is written a moment after the word went out.
  EXPECT_TRUE(master.WaitLog("IOWARN \"ReadChunk err=-11", 10s)) << master.Tail(20);
}

}  // namespace
