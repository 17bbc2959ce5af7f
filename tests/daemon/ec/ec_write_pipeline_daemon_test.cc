// The EC write through real daemons: three daemons with two osds each and
// two 2+1 groups (group 1's master shares its daemon with a slave, group 2's
// slaves share theirs), one cluster start. First writes of every shape land
// on every osd as the test's own model says; then bad input pipelined on
// one client connection gets its answers in order, after the data was
// drained or with the connection closed, and a good write still lands.
#include <sys/xattr.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "ec/ec_write_chunk_msg.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/ec_shadow.h"
#include "support/process/ec_layout.h"
#include "support/random_bytes.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kBs = 4096;

PathInfo Pi() {
  PathInfo pi;
  pi.ownerId = 0x21;
  pi.parentEntryId = "E";
  return pi;
}

std::unique_ptr<ECWriteChunkMsg> Req(uint16_t group, const std::string& chunk, uint32_t start, int64_t off,
                                     int64_t cnt) {
  auto p = std::make_unique<ECWriteChunkMsg>();
  ECWriteChunkMsg& m = *p;
  m.session_id = 71;
  m.fh = "0#" + chunk;
  m.osd = group;
  m.start_index = start;
  m.path_info = Pi();
  m.access_flags = ECWriteChunkMsg::kReadWriteIntent;
  m.block_size = kBs;
  m.off = off;
  m.cnt = cnt;
  return p;
}

// The 3047 answer, or a text saying what came instead.
int64_t Answer(Socket& s, std::string* what) {
  std::string wire;
  try {
    wire = RecvMessage(s);
  } catch (const SocketException& e) {
    *what = std::string("no answer: ") + e.what();
    return std::numeric_limits<int64_t>::min();
  }
  NetMessageHeader h;
  if (wire.size() != 48 || !NetMessageHeader::Parse(wire.data(), wire.size(), &h) ||
      h.opcode != ECWriteChunkRespMsg::kOpcode) {
    *what = "not a 3047 answer, " + std::to_string(wire.size()) + " bytes";
    return std::numeric_limits<int64_t>::min();
  }
  int64_t v = 0;
  memcpy(&v, wire.data() + 40, 8);
  return v;
}

class Cluster {
 public:
  Cluster() : layout(ECLayoutThreeByTwo("ecw")), cluster(layout.daemons) {}
  bool Start() {
    if (!layout.own_addrs) std::cout << "[ INFO ] " << layout.why_shared << "\n";
    // An orderly stop behind every osd (its sessions file): they open clean.
    for (size_t i = 0; i < layout.daemons.size(); ++i)
      for (int n = 1; n <= layout.daemons[i].nr_osds; ++n) {
        std::filesystem::create_directories(cluster.daemon(i).osd(n));
        std::ofstream(cluster.daemon(i).osd(n) + "/sessions");
      }
    // Link 9 is write-blocked at start-up.
    return cluster.StartStandIn(layout.Scenario({"blocked_links=9"})) && cluster.StartAll(60s) &&
           cluster.WaitMeshed(30s);
  }
  // The daemon of the group's master.
  DaemonInstance& MasterOf(uint16_t group) {
    return cluster.daemon(layout.Where(layout.Group(group)->master()).first);
  }
  std::string FileOf(uint16_t osd, const std::string& chunk) {
    auto [d, n] = layout.Where(osd);
    PathInfo pi = Pi();
    return cluster.daemon(d).osd(n) + "/ec/" + StorageTk::GetFileChunkPath(&pi, chunk);
  }
  // Every osd's file of the chunk against the model; empty when all agree.
  std::string Check(uint16_t group, const std::string& chunk, const ECShadowChunk& shadow) {
    const ECLayoutGroup* g = layout.Group(group);
    std::string out;
    for (int col = 0; col < g->k + g->m; ++col) {
      const uint16_t osd = g->osds[shadow.PositionOf(col)];
      const std::string path = FileOf(osd, chunk);
      std::string diff = CompareColumnFile(ReadFileText(path, "<missing>"), shadow.ColumnFile(col));
      int64_t eof = -1;
      getxattr(path.c_str(), "user.zarn.eof", &eof, sizeof(eof));
      if (eof != shadow.eof()) diff += " eof=" + std::to_string(eof) + " want " + std::to_string(shadow.eof());
      if (!diff.empty())
        out += "osd " + std::to_string(osd) + " column " + std::to_string(col) + ": " + diff + "\n";
    }
    return out;
  }

  ECLayout layout;
  DaemonCluster cluster;
};

TEST(ECWritePipelineDaemons, FirstWritesThenBadInputOnOneConnection) {
  Cluster c;
  ASSERT_TRUE(c.Start()) << c.cluster.why() << c.cluster.Tails();

  // First writes on both 2+1 groups: aligned, inside one block, head and
  // tail across stripes, past the end of file, an aligned overwrite.
  struct Write {
    int64_t off, cnt;
  };
  const Write writes[] = {{0, 16384}, {1000, 3000}, {5000, 9000}, {20000, 100}, {8192, 8192}, {12287, 2}};
  for (uint16_t group : {1, 2}) {
    for (uint32_t start : {0u, 1u}) {
      const std::string chunk = "c" + std::to_string(group) + "s" + std::to_string(start);
      auto s = ConnectLoopback(c.MasterOf(group).port());
      ECShadowChunk shadow(2, 1, kBs, start);
      uint32_t seed = 1;
      for (const Write& w : writes) {
        const std::string data = RandomBytes(static_cast<size_t>(w.cnt), seed++);
        SendMessage(*s, *Req(group, chunk, start, w.off, w.cnt));
        s->Send(data.data(), data.size(), 0);
        std::string what;
        ASSERT_EQ(Answer(*s, &what), w.cnt)
            << what << " group " << group << " off " << w.off << c.cluster.Tails(40);
        shadow.Write(w.off, data);
        EXPECT_EQ(c.Check(group, chunk, shadow), "")
            << "group " << group << " start " << start << " after " << w.off << "+" << w.cnt;
      }
    }
  }

  // Bad input on one connection to group 2's master, each request with its
  // data behind it.
  auto s = ConnectLoopback(c.MasterOf(2).port());
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Bad {
    const char* name;
    std::function<void(ECWriteChunkMsg&)> edit;
    size_t data;
    int64_t answer;
  };
  std::vector<Bad> bad = {
      {"block size 0", [](ECWriteChunkMsg& m) { m.block_size = 0; }, 8192, -20},
      {"offset plus count overflows", [](ECWriteChunkMsg& m) { m.off = kMax - 100; }, 8192, -20},
      {"unknown group", [](ECWriteChunkMsg& m) { m.osd = 77; }, 8192, -15},
      {"the group's slave osd as the group", [](ECWriteChunkMsg& m) { m.osd = 5; }, 8192, -15},
  };
  if (c.layout.own_addrs) {
    // The client's 127.0.0.1 is no daemon's address here.
    bad.push_back({"a slave head from the client's address",
                   [](ECWriteChunkMsg& m) {
                     m.header.featureFlags = ECWriteChunkMsg::kSlave;
                     m.osd = 4;
                     m.lcnt = 4096;
                     m.task_id = "4.1.0";
                   },
                   4096, -24});
  } else {
    std::cout << "[ INFO ] the slave-head row needs addresses of their own: " << c.layout.why_shared << "\n";
  }
  for (const Bad& b : bad) {
    auto m = Req(2, "bad", 0, 0, 8192);
    b.edit(*m);
    SendMessage(*s, *m);
    const std::string data = RandomBytes(b.data, 3);
    s->Send(data.data(), data.size(), 0);
    std::string what;
    EXPECT_EQ(Answer(*s, &what), b.answer) << b.name << " " << what;
  }
  // The connection is still in step: a good write lands byte for byte.
  ECShadowChunk shadow(2, 1, kBs, 0);
  const std::string good = RandomBytes(10000, 11);
  SendMessage(*s, *Req(2, "after", 0, 300, 10000));
  s->Send(good.data(), good.size(), 0);
  std::string what;
  ASSERT_EQ(Answer(*s, &what), 10000) << what;
  shadow.Write(300, good);
  EXPECT_EQ(c.Check(2, "after", shadow), "");
  for (uint16_t osd : {4, 5, 6}) EXPECT_EQ(ReadFileText(c.FileOf(osd, "bad"), "<missing>"), "<missing>") << osd;

  // Requests whose data cannot be told apart from the next request: the
  // answer, then the connection closed.
  struct Closing {
    const char* name;
    std::function<void(ECWriteChunkMsg&)> edit;
    int64_t answer;
  } closing[] = {
      {"negative count", [](ECWriteChunkMsg& m) { m.cnt = -8192; }, -20},
      {"a blocked link",
       [](ECWriteChunkMsg& m) {
         m.header.featureFlags = ECWriteChunkMsg::kS3;
         m.s3.s3i.link = 9;
       },
       -24},
  };
  for (const Closing& b : closing) {
    auto one = ConnectLoopback(c.MasterOf(2).port());
    auto m = Req(2, "bad", 0, 0, 8192);
    b.edit(*m);
    SendMessage(*one, *m);
    const std::string data = RandomBytes(8192, 5);
    one->Send(data.data(), data.size(), 0);
    EXPECT_EQ(Answer(*one, &what), b.answer) << b.name << " " << what;
    EXPECT_TRUE(PeerClosed(one->GetFD()) || [&] {
      char x;
      try {
        return one->RecvT(&x, 1, 0, 10000) <= 0;
      } catch (const SocketException&) {
        return true;
      }
    }()) << b.name;
  }
}

}  // namespace
