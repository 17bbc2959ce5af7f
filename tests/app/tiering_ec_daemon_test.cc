// Tiered erasure-coded chunks through the real daemon: one daemon whose
// three osds form an EC group (2+1) under the stand-in, one bucket reached
// through the fault proxy in front of moto (signature checks on), the S3
// object seeded by the test at the chunk's key. Client stripe reads fetch
// each block once (the master's GET, split and parity, its own share, the
// members' pushes), answer byte-exact, and leave every osd's cache file
// holding its share with the layout attributes; a block already local is
// served from the cache files; a bucket that stops answering fails the read
// with -3 and the next read after it comes back fetches the block.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/daemon_fixture.h"
#include "app/daemon_wire.h"
#include "common/chunk_path.h"
#include "common/local_fs.h"
#include "ec/reed_solomon.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/sock/standard_socket.h"
#include "support/process/child_process.h"
#include "support/process/moto_server.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = kMiB;  // the tier block (strip)
constexpr int32_t kE = 256 * 1024;  // the EC block size: rows of 2 × kE
constexpr int64_t kSize = 3 * kMiB + kMiB / 2;
constexpr uint32_t kBucket = 5;
constexpr uint16_t kGroup = 1;

std::string Random(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int CountOf(const std::string& counts, const std::string& what) {
  const std::string needle = "\"" + what + "\": ";
  size_t p = counts.find(needle);
  return p == std::string::npos ? 0 : std::atoi(counts.c_str() + p + needle.size());
}

// The proxy in front of moto; stopped and started again on its port to take
// the bucket away and give it back.
class Proxy {
 public:
  Proxy(const std::string& dir, std::string upstream)
      : dir_(dir), upstream_(std::move(upstream)), port_(FreePort()) {
    std::ofstream(dir_ + "/rules.json") << "[]";
  }
  bool Start() {
    child_ = std::make_unique<Child>(
        "/usr/bin/env",
        std::vector<std::string>{"python3", ZARN_FAULT_PROXY, "--port", std::to_string(port_), "--upstream",
                                 upstream_, "--rules", dir_ + "/rules.json", "--counts", dir_ + "/counts.json"},
        std::vector<std::string>{}, dir_ + "/proxy.out");
    return WaitFor([&] { return ConnectLoopbackFd(port_) >= 0; }, 20s);
  }
  void Stop() { child_.reset(); }
  uint16_t port() const { return port_; }
  int Count(const std::string& what) const { return CountOf(ReadAll(dir_ + "/counts.json"), what); }

 private:
  std::string dir_;
  std::string upstream_;
  uint16_t port_;
  std::unique_ptr<Child> child_;
};

// The test's own split and encode of one tier block: the share of stripe
// index i (data 0, 1, parity 2).
std::vector<std::string> Shares(const std::string& block) {
  const int64_t row = 2 * kE;
  const int64_t rows = static_cast<int64_t>(block.size()) / row;
  const int64_t rem = static_cast<int64_t>(block.size()) % row;
  const int64_t per = rows * kE + std::min<int64_t>(kE, rem);
  std::vector<std::string> s(3, std::string(static_cast<size_t>(per), '\0'));
  for (int64_t r = 0; r * row < static_cast<int64_t>(block.size()); ++r)
    for (int i = 0; i < 2; ++i) {
      int64_t from = r * row + i * kE;
      if (from >= static_cast<int64_t>(block.size())) break;
      int64_t n = std::min<int64_t>(kE, static_cast<int64_t>(block.size()) - from);
      s[static_cast<size_t>(i)].replace(static_cast<size_t>(r * kE), static_cast<size_t>(n), block, from, n);
    }
  ReedSolomon rs(2, 1);
  uint8_t* data[2] = {reinterpret_cast<uint8_t*>(s[0].data()), reinterpret_cast<uint8_t*>(s[1].data())};
  uint8_t* parity[1] = {reinterpret_cast<uint8_t*>(s[2].data())};
  rs.Encode(data, parity, static_cast<int>(per), 0);
  // The data shares keep their real lengths on disk; the parity is whole.
  for (int i = 0; i < 2; ++i) {
    int64_t len = rows * kE + std::clamp<int64_t>(rem - i * kE, 0, kE);
    s[static_cast<size_t>(i)].resize(static_cast<size_t>(len));
  }
  return s;
}

bool HasAttr(const std::string& path, const char* name) { return ::getxattr(path.c_str(), name, nullptr, 0) > 0; }

struct ReadOutcome {
  int64_t word = 1;
  std::string bytes;
};

TEST(TieringECDaemon, StripeReadsFetchEachBlockOnceAndLeaveTheShares) {
  if (std::string why = MotoServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TestDir dir;
  MotoServer moto(dir.path(), {"tier"});
  ASSERT_TRUE(moto.ready()) << moto.error();
  Proxy proxy(dir.path(), moto.endpoint());
  ASSERT_TRUE(proxy.Start());

  PathInfo parent;
  parent.ownerId = 0x21;
  parent.parentEntryId = "P7";
  const std::string data = Random(static_cast<size_t>(kSize), 7);
  const std::vector<std::string> chunks = {"T1", "T2"};
  {
    std::ofstream(dir.path() + "/obj", std::ios::binary) << data;
    std::string code;
    for (const std::string& c : chunks)
      code += "s3.upload_file('" + dir.path() + "/obj', 'tier', 'ec/" + StorageTk::GetFileChunkPath(&parent, c) +
              "')\n";
    bool ok = false;
    moto.Python(code, &ok);
    ASSERT_TRUE(ok);
  }

  DaemonOptions o;
  o.node_name = "tier-d0";
  o.node_id = 41;
  o.nr_osds = 3;
  o.osd_ids = {1, 2, 3};
  o.clean_start = true;
  // The down host is probed again and the buckets pinged within a moment.
  o.env.push_back(
      "ZARN_TEST_INTERVALS=nodes=500,maps=500,aws_reconnect_first=200,aws_reconnect_next=200,s3ping=500");
  DaemonCluster cluster({o});
  ASSERT_TRUE(cluster.StartStandIn(
      {"peer_oss_id=0", "ec_groups=1:2:1:1:1/2/3", "osd_states=1:0:0,2:0:0,3:0:0", "osd_states_default=0:0",
       "tier_buckets=" + std::to_string(kBucket) + "@127.0.0.1:" + std::to_string(proxy.port()) + "@tier",
       "tier_access=" + moto.access(), "tier_secret=" + moto.secret()}))
      << cluster.why();
  ASSERT_TRUE(cluster.StartAll(60s)) << cluster.why();
  DaemonInstance& d = cluster.daemon(0);

  auto read = [&](const std::string& chunk, int64_t off, int64_t len, bool with_size) {
    ReadOutcome r;
    auto s = ConnectLoopback(d.port());
    if (!s) return r;
    ChunkS3Info s3;
    s3.s3i.buckets.default_bucket_id = kBucket;
    s3.s3i.ons3 = 1;
    s3.s3i.strip = static_cast<int32_t>(kBlock);
    s3.s3i.s3size = with_size ? kSize : -1;
    s3.s3off = off;
    ChunkTarget t;
    t.osd = kGroup;
    t.session = 9;
    t.path_info = parent;
    t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
    t.ec_block_size = kE;
    t.ec_start_index = 0;
    t.s3 = &s3;
    t.stripe_width = 1;
    std::string buf(static_cast<size_t>(len), '\0');
    int64_t got = 0;
    try {
      r.word = ChunkClient(s.get(), 30000).Read(t, chunk, off, len, buf.data(), &got);
    } catch (const std::exception&) {
      r.word = 1;
    }
    r.bytes = buf.substr(0, static_cast<size_t>(got));
    return r;
  };
  const std::string get_t1 = "GET /tier/ec/" + StorageTk::GetFileChunkPath(&parent, "T1");
  const std::string get_t2 = "GET /tier/ec/" + StorageTk::GetFileChunkPath(&parent, "T2");
  const std::string head_t1 = "HEAD /tier/ec/" + StorageTk::GetFileChunkPath(&parent, "T1");
  const std::string head_t2 = "HEAD /tier/ec/" + StorageTk::GetFileChunkPath(&parent, "T2");

  // One read inside each block of T1, the short last one included, with
  // the object's size given: one GET per block and no HEAD.
  struct Row {
    int64_t off, len;
  } rows[] = {{1000, 300000}, {kBlock + 4096, kBlock - 4096}, {2 * kBlock, 1}, {3 * kBlock + 17, kMiB / 2 - 17}};
  int gets = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.off);
    ReadOutcome out = read("T1", r.off, r.len, true);
    EXPECT_EQ(out.word, 0);
    EXPECT_TRUE(out.bytes == data.substr(static_cast<size_t>(r.off), static_cast<size_t>(r.len)));
    EXPECT_EQ(proxy.Count(get_t1), ++gets);
  }
  EXPECT_EQ(proxy.Count(head_t1), 0);
  // A block already local comes from the cache files, with no new GET.
  ReadOutcome again = read("T1", kBlock, 2 * kE + 5, true);
  EXPECT_EQ(again.word, 0);
  EXPECT_TRUE(again.bytes == data.substr(kBlock, 2 * kE + 5));
  EXPECT_EQ(proxy.Count(get_t1), gets);

  // Without the size the first fetch asks for it once.
  ReadOutcome first = read("T2", 10, 5000, false);
  EXPECT_EQ(first.word, 0);
  EXPECT_TRUE(first.bytes == data.substr(10, 5000));
  EXPECT_EQ(proxy.Count(head_t2), 1);
  EXPECT_EQ(proxy.Count(get_t2), 1);

  // The bucket goes away: a block not yet local fails as a lost peer (the
  // client turns to another copy) and nothing of it is kept.
  proxy.Stop();
  ReadOutcome down = read("T2", kBlock + 3, 1000, true);
  EXPECT_EQ(down.word, -3);
  EXPECT_TRUE(down.bytes.empty());
  // A tiered write into a block not yet local fails with its data drained:
  // the next request on the same connection lands.
  {
    auto s = ConnectLoopback(d.port());
    ASSERT_TRUE(s);
    ChunkS3Info s3;
    s3.s3i.buckets.default_bucket_id = kBucket;
    s3.s3i.ons3 = 1;
    s3.s3i.strip = static_cast<int32_t>(kBlock);
    s3.s3i.s3size = kSize;
    s3.s3off = 2 * kBlock;
    ChunkTarget t;
    t.osd = 1;
    t.session = 11;
    t.path_info = parent;
    t.s3 = &s3;
    const std::string junk = Random(70000, 3);
    ChunkClient c(s.get(), 30000);
    EXPECT_LT(c.Write(t, "T2", 2 * kBlock, junk.data(), static_cast<int64_t>(junk.size())), 0);
    ChunkTarget plain = t;
    plain.s3 = nullptr;
    EXPECT_EQ(c.Write(plain, "P1", 0, junk.data(), 5000), 5000);
  }
  // The ping marks the bucket down (4) and the mgr hears of it; it is up
  // (3) again once the proxy is back.
  const std::string states = "s3 bucket states node=41 states=" + std::to_string(kBucket);
  EXPECT_TRUE(cluster.mgr().WaitLog(states + ":4", 20s));
  const size_t mark = cluster.mgr().LogMark();
  ASSERT_TRUE(proxy.Start());
  ReadOutcome back;
  EXPECT_TRUE(WaitFor(
      [&] {
        back = read("T2", kBlock + 3, 1000, true);
        return back.word == 0;
      },
      30s))
      << back.word;
  EXPECT_TRUE(back.bytes == data.substr(kBlock + 3, 1000));
  EXPECT_EQ(proxy.Count(get_t2), 1) << "the proxy counts from its restart";
  EXPECT_TRUE(cluster.mgr().WaitLog(states + ":3", 20s, mark));

  // Each osd's cache file of T1 holds its share of every block at b × 1 MiB
  // / 2, with the layout attributes, once the daemon has stopped.
  EXPECT_EQ(d.Stop(30s), 0);
  for (uint16_t osd = 1; osd <= 3; ++osd) {
    SCOPED_TRACE(osd);
    const std::string path = d.osd(osd) + "/ec/" + StorageTk::GetFileChunkPath(&parent, "T1");
    const std::string file = ReadAll(path);
    for (int64_t b = 0; b * kBlock < kSize; ++b) {
      const std::string block = data.substr(static_cast<size_t>(b * kBlock), static_cast<size_t>(kBlock));
      const std::string share = Shares(block)[osd - 1];
      const size_t at = static_cast<size_t>(b * kBlock / 2);
      ASSERT_GE(file.size(), at + share.size()) << "block " << b;
      EXPECT_TRUE(file.compare(at, share.size(), share) == 0) << "block " << b;
    }
    EXPECT_TRUE(HasAttr(path, LocalFS::kEcEofAttr));
    EXPECT_TRUE(HasAttr(path, LocalFS::kEcBlockSizeAttr));
    EXPECT_TRUE(HasAttr(path, LocalFS::kEcStartIndexAttr));
  }
}

}  // namespace
