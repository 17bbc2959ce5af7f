// Erasure-coded writes whose master reaches every member through its own
// node: one daemon holds all three osds of a 2+1 group, so each slave's head
// goes over the local node's pool, and the master holds the first member's
// connection while it asks for the second. With a cap below the number of
// members that wait could only end by a time-out: the write fails with
// RpcSendFailed, leaves no member's share behind, and the daemon serves the
// next request on the same connection and stops in order. With room for
// both members the same write lands on every osd.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "handlers/chunk/chunk_client.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/ec_group_rig.h"
#include "support/random_bytes.h"
#include "tools/common/ec_write_client.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kBs = 4096;
constexpr int64_t kWidth = 2 * kBs;

PathInfo Pi() {
  PathInfo p;
  p.ownerId = 0x45;
  p.parentEntryId = "eclocal";
  return p;
}

TEST(ECLocalMembersDaemon, AWriteWhoseMembersOutnumberTheLocalCapFailsAndTheDaemonServesOn) {
  struct Case {
    const char* name;
    const char* cap;
    bool lands;
  };
  const Case cases[] = {
      {"room for both members", "2", true},
      {"one local connection for two members", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bounded wait of a second keeps the failing row short; the pool
    // waits this long for each head and the head is tried twice.
    ECGroupRig rig(ECLayoutOneByThree("ecl"), Pi(),
                   {std::string("nr_conn_socks_pernode=") + c.cap, "timeout_sock_conn_ms=1000"});
    std::string why;
    ASSERT_TRUE(rig.Start(&why)) << why;
    DaemonInstance& d = rig.cluster().daemon(0);
    const ECLayoutGroup& g = rig.group();

    const std::string data = RandomBytes(2 * kWidth, 5);
    ECWriteTarget t;
    t.group = g.id;
    t.block_size = kBs;
    t.path_info = Pi();
    auto s = rig.ConnectMaster();
    const size_t mark = d.LogMark();
    const int64_t answer = ECWriteClient(s.get()).Write(t, "w1", 0, data.data(), 2 * kWidth);
    if (c.lands) {
      ASSERT_EQ(answer, 2 * kWidth) << d.Tail(40);
      ECShadowChunk want(g.k, g.m, kBs, 0);
      want.Write(0, data);
      for (int col = 0; col < g.k + g.m; ++col)
        EXPECT_EQ(CompareColumnFile(rig.BlockFile(g.osds[static_cast<size_t>(want.PositionOf(col))], "w1"),
                                    want.ColumnFile(col)),
                  "")
            << "column " << col;
    } else {
      ASSERT_EQ(answer, -ZarnErr_RpcSendFailed) << d.Tail(40);
      EXPECT_TRUE(d.LogHasAfter(mark, "No free local connection within the connect time-out. cap=1"))
          << d.Tail(40);
      // Not a failed connect of the member: nothing counts towards writing
      // around it.
      EXPECT_FALSE(d.LogHasAfter(mark, "Failed to connect peer=")) << d.Tail(40);
      // The member that got its head was told nothing more: it keeps no
      // share, and the chunk has no prepared write.
      for (uint16_t osd : g.osds) {
        const std::string f = rig.BlockFile(osd, "w1");
        EXPECT_TRUE(f == "<missing>" || f.empty()) << "osd " << osd;
      }
      EXPECT_FALSE(d.LogHasAfter(mark, "Add ec prepared record")) << d.Tail(40);
    }

    // The next request on the same connection: a plain chunk write to the
    // master's osd, read back.
    const std::string plain = RandomBytes(10000, 6);
    ChunkTarget pt;
    pt.osd = g.master();
    pt.session = 3;
    pt.path_info = Pi();
    {
      ChunkClient cc(s.get(), 20000);
      ASSERT_EQ(cc.Write(pt, "p1", 0, plain.data(), static_cast<int64_t>(plain.size())),
                static_cast<int64_t>(plain.size()))
          << d.Tail(40);
      std::string back(plain.size(), '\0');
      int64_t got = -1;
      ASSERT_EQ(cc.Read(pt, "p1", 0, static_cast<int64_t>(plain.size()), back.data(), &got), 0) << d.Tail(40);
      EXPECT_EQ(got, static_cast<int64_t>(plain.size()));
      EXPECT_TRUE(back == plain);
    }
    // And the EC write once more: its outcome does not change with the
    // first one's.
    EXPECT_EQ(ECWriteClient(s.get()).Write(t, "w2", 0, data.data(), 2 * kWidth),
              c.lands ? 2 * kWidth : -ZarnErr_RpcSendFailed)
        << d.Tail(40);
    s.reset();
    // No worker is left waiting: the daemon stops in order.
    EXPECT_EQ(d.Stop(30s), 0) << d.Tail(40);
  }
}

}  // namespace
