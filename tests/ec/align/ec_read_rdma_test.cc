// A client's erasure-coded stripe read over one-sided RDMA: the master
// assembles the range from its block file and the peers' streams in batches
// of its worker buffer and writes each batch into the client's registered
// buffers, filling them in list order, so a range longer than the buffer
// never overflows it. The master's connection end acts on this process's
// memory (support/chunk/one_sided_socket.h).
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "align_rig.h"
#include "common/local_fs.h"
#include "common/socket_tk.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/message/net_message.h"
#include "support/chunk/one_sided_socket.h"

namespace {

constexpr uint32_t kBs = 4096;
constexpr char kGuard = static_cast<char>(0x5A);
constexpr uint32_t kKey = 0x99;

}  // namespace

TEST(ECReadRdma, BatchesFillTheClientsBuffersInOrder) {
  const int64_t size = 3 * 1024 * 1024 + 5000;
  const std::string data = Pattern(static_cast<size_t>(size), 17);
  struct Row {
    const char* name;
    int64_t off, len;
    std::vector<uint64_t> sizes;  // the entries, 100 guard bytes apart
    int64_t word;
    size_t min_writes;
  };
  const std::vector<Row> rows = {
      {"longer than the worker buffer", 0, size, {1000, 700000, static_cast<uint64_t>(size) - 701000}, size, 4},
      {"across the end of file", size - 3000, 8192, {4096, 4096}, 3000, 1},
      {"len 0", 0, 0, {0}, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AlignRig rig(4, 2);
    rig.WriteChunk("R1", data, kBs, 0);
    int64_t eof = size;
    ASSERT_EQ(::setxattr(rig.FilePath(1, "R1").c_str(), LocalFS::kEcEofAttr, &eof, sizeof(eof), 0), 0);
    ClientMemory mem;
    rig.Server(1).wrap = [&mem](StandardSocket* end) { return new OneSidedSocket(end, &mem); };

    uint64_t total = 0;
    for (uint64_t n : r.sizes) total += n + 100;
    std::vector<char> client(total + 100, kGuard);
    mem.regions.push_back({client.data(), client.size(), kKey});
    ReadChunkMsg m;
    m.header.featureFlags = ReadChunkMsg::kEC | ReadChunkMsg::kStripe | ReadChunkMsg::kGds;
    m.off = r.off;
    m.len = r.len;
    const std::string fh = "0#R1";
    m.SetFh(fh);
    m.session_id = AlignRig::kSession;
    m.osd = AlignRig::kGroup;
    m.path_info = AlignRig::Path();
    m.ec_block_size = static_cast<int32_t>(kBs);
    m.ec_start_index = 0;
    m.gds.key = kKey;
    uint64_t at = 100;
    for (uint64_t n : r.sizes) {
      m.gds.gds_first[m.gds.dma_count] = reinterpret_cast<uint64_t>(client.data());
      m.gds.gds_third[m.gds.dma_count] = at;
      m.gds.gds_second[m.gds.dma_count] = at + n;
      ++m.gds.dma_count;
      at += n + 100;
    }

    StandardSocket s(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    IpAddr ip;
    SocketTk::IpstrToAddr("127.0.0.1", &ip);
    s.Connect(ip, rig.ServerPort(1));
    std::vector<char> wire(m.MeasureMessage());
    Encoder e = m.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
    s.Send(wire.data(), e.length(), 0);
    int64_t word = 1;
    s.RecvExactT(&word, 8, 0, 60000);
    EXPECT_EQ(word, r.word);

    // The entries hold the range's bytes in order; every other byte is a guard.
    std::string held;
    std::vector<bool> used(client.size(), false);
    int64_t left = std::max<int64_t>(word, 0);
    at = 100;
    for (uint64_t n : r.sizes) {
      for (uint64_t i = at; i < at + n && left > 0; ++i, --left) {
        held += client[i];
        used[i] = true;
      }
      at += n + 100;
    }
    EXPECT_TRUE(held == data.substr(static_cast<size_t>(r.off), held.size())) << "a wrong byte";
    bool guards = true;
    for (size_t i = 0; i < client.size(); ++i) guards = guards && (used[i] || client[i] == kGuard);
    EXPECT_TRUE(guards);
    std::lock_guard<std::mutex> lk(mem.mu);
    EXPECT_GE(mem.writevs.size(), r.min_writes);
    for (const auto& w : mem.writevs) {
      uint64_t n = 0;
      for (uint64_t l : w) n += l;
      EXPECT_LE(n, 1u << 20);  // never more than the worker buffer at once
    }
  }
}
