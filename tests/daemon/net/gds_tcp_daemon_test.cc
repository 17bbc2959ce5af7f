// A one-sided chunk request (0x800 read, 0x1000 write) on a TCP connection
// to the real daemon: the kernel socket refuses the one-sided transfer, so
// the daemon closes that connection without a byte of the chunk and serves
// the next one. No RDMA here at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/rdma_daemon_fixture.h"

using namespace std::chrono_literals;

namespace {

DaemonOptions GdsTcpDaemon() {
  DaemonOptions o;
  o.node_name = "oss-gds-tcp";
  o.node_id = 74;
  o.nic_addr = "127.0.0.44";
  o.osd_ids = {1};
  o.args = {"log_level=4"};
  return o;
}

std::unique_ptr<StandardSocket> ConnectTo(DaemonInstance& d) {
  auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr a;
  SocketTk::IpstrToAddr("127.0.0.44", &a);
  s->Connect(a, d.port());
  return s;
}

}  // namespace

// Both roads, each on a connection of its own, then a plain read.
TEST(GdsOnTcpDaemon, ConnectionClosedWithoutFileBytes) {
  DaemonCluster cluster({GdsTcpDaemon()});
  ASSERT_TRUE(cluster.StartStandIn({"osd_states=1:0:0"}) && cluster.StartAll(60s)) << cluster.why();
  DaemonInstance& d = cluster.daemon(0);
  auto connect = [&] { return ConnectTo(d); };
  ChunkTarget t;
  t.path_info.ownerId = 0;
  t.path_info.parentEntryId = "root";
  const std::string data = Generated(8192);
  {
    auto s = connect();
    ASSERT_EQ(ChunkClient(s.get(), 20000).Write(t, "gtcp", 0, data.data(), 8192), 8192);
  }
  std::vector<char> client(8192);
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    const size_t mark = d.LogMark();
    auto s = connect();
    std::unique_ptr<NetMessage> m;
    GdsInfo* g = nullptr;
    const std::string fh = "0#gtcp";
    if (read) {
      auto r = std::make_unique<ReadChunkMsg>();
      r->header.featureFlags = ReadChunkMsg::kGds;
      r->len = 4096;
      r->SetFh(fh);
      r->session_id = 1;
      r->osd = 1;
      r->path_info = t.path_info;
      g = &r->gds;
      m = std::move(r);
    } else {
      auto w = std::make_unique<WriteChunkMsg>();
      w->header.featureFlags = WriteChunkMsg::kGds;
      w->count = 4096;
      w->flags = WriteChunkMsg::kReadWriteIntent;
      w->SetFh(fh);
      w->client = 1;
      w->osd = 1;
      w->path_info = t.path_info;
      g = &w->gds;
      m = std::move(w);
    }
    g->dma_count = 1;
    g->key = 7;
    g->gds_first[0] = reinterpret_cast<uint64_t>(client.data());
    g->gds_second[0] = 4096;
    std::vector<char> wire(m->MeasureMessage());
    Encoder e = m->EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
    s->Send(wire.data(), e.length(), 0);
    char b;
    EXPECT_THROW(s->RecvExactT(&b, 1, 0, 20000), SocketException);
    EXPECT_TRUE(d.WaitLog("tcp doesn't support gds", 10s, mark)) << d.Tail(20);
  }
  auto s = connect();
  std::vector<char> back(8192);
  int64_t got = 0;
  EXPECT_EQ(ChunkClient(s.get(), 20000).Read(t, "gtcp", 0, 8192, back.data(), &got), 0);
  EXPECT_EQ(std::string(back.data(), static_cast<size_t>(got)), data);
}

// A descriptor that names more buffers than a request may carry is refused
// while it is read, with the sender's line, and the daemon serves on.
TEST(GdsOnTcpDaemon, TooManyBuffersRefusedWithItsLine) {
  DaemonCluster cluster({GdsTcpDaemon()});
  ASSERT_TRUE(cluster.StartStandIn({"osd_states=1:0:0"}) && cluster.StartAll(60s)) << cluster.why();
  DaemonInstance& d = cluster.daemon(0);
  ChunkTarget t;
  t.path_info.ownerId = 0;
  t.path_info.parentEntryId = "root";
  const std::string data = Generated(4096);
  {
    auto s = ConnectTo(d);
    ASSERT_EQ(ChunkClient(s.get(), 20000).Write(t, "gmax", 0, data.data(), 4096), 4096);
  }
  const size_t mark = d.LogMark();
  {
    // No coder writes such a count, so one buffer is written and its count
    // raised in the bytes: the count is the u64 just before the u32 tag.
    const std::string fh = "0#gmax";  // the message keeps a view of it
    ReadChunkMsg r;
    r.header.featureFlags = ReadChunkMsg::kGds;
    r.len = 4096;
    r.SetFh(fh);
    r.session_id = 1;
    r.osd = 1;
    r.path_info = t.path_info;
    r.gds.dma_count = 1;
    r.gds.tag = 0x5a17c0deu;
    r.gds.key = 0x0123456789abcdefull;
    r.gds.gds_second[0] = 4096;
    std::vector<char> wire(r.MeasureMessage());
    Encoder e = r.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
    const char tag[4] = {'\xde', '\xc0', '\x17', '\x5a'};
    auto at = std::search(wire.begin(), wire.begin() + e.length(), std::begin(tag), std::end(tag));
    ASSERT_NE(at, wire.begin() + e.length());
    ASSERT_GE(at - wire.begin(), 8);
    const uint64_t too_many = GdsInfo::kMaxBuffers + 1;
    std::memcpy(&*(at - 8), &too_many, sizeof(too_many));
    auto s = ConnectTo(d);
    s->Send(wire.data(), e.length(), 0);
    EXPECT_TRUE(d.WaitLog("Received a request for=258 buffers, maximum is=257", 30s, mark)) << d.Tail(20);
  }
  auto s = ConnectTo(d);
  std::vector<char> back(4096);
  int64_t got = 0;
  EXPECT_EQ(ChunkClient(s.get(), 20000).Read(t, "gmax", 0, 4096, back.data(), &got), 0);
  EXPECT_EQ(std::string(back.data(), static_cast<size_t>(got)), data);
}
