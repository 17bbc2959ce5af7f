// Tiered erasure-coded chunks through the real daemon: one daemon whose
// three osds form an EC group (2+1) under the stand-in, one bucket reached
// through the fault proxy in front of moto (signature checks on), the S3
// object seeded by the test at the chunk's key. Client stripe reads fetch
// each block once (the master's GET, split and parity, its own share, the
// members' pushes), answer byte-exact, and leave every osd's cache file
// holding its share with the layout attributes; a block already local is
// served from the cache files; two readers of one block cost one GET; a
// fifth fetch beyond the osd's budget answers -3; a bucket that stops
// answering fails the read with -3 while a chunk with a second bucket is
// read from that one, and the next read after it comes back fetches the
// block; every osd's record shows the fetched blocks and a failed one, and
// after a restart a member's column read is served from its cache file.
// In a 3+1 group whose cache blocks start and end inside stripe rows, the
// fetched blocks read back from the cache files and every osd's file is its
// column of the whole chunk; a block sharing a row with one holding bytes
// not yet uploaded is neither pushed nor read from the object.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/chunk_path.h"
#include "common/local_fs.h"
#include "common/zarn_err.h"
#include "ec/reed_solomon.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "net/sock/standard_socket.h"
#include "storage/kv/kv_test_util.h"
#include "storage/kv/local_kv.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/s3_fault_proxy.h"
#include "support/daemon/stored_blocks.h"
#include "support/process/child_process.h"
#include "support/process/moto_server.h"
#include "support/process/port_retry.h"
#include "support/random_bytes.h"
#include "support/real_parts.h"
#include "support/test_dir.h"
#include "tiering/meta.h"
#include "tools/common/ec_write_client.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = kMiB;  // the tier block (strip)
constexpr int32_t kE = 256 * 1024;  // the EC block size: rows of 2 × kE
constexpr int64_t kSize = 3 * kMiB + kMiB / 2;
constexpr uint32_t kBucket = 5;
constexpr uint32_t kSecondBucket = 6;  // moto itself, past the proxy
constexpr int64_t kBigSize = 6 * kMiB;  // T3: blocks for the concurrent fetches
constexpr uint16_t kGroup = 1;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The test's own split and encode of a whole chunk, or of one tier block,
// in a k+1 group with blocks of e bytes: the column file of stripe index i
// (data 0 to k - 1, parity k), every byte where the stripe geometry puts
// it, the parity of each row. The data columns keep their real lengths on
// disk; the parity is whole.
std::vector<std::string> Columns(const std::string& data, int k, int64_t e) {
  const int64_t row = k * e;
  const int64_t len = static_cast<int64_t>(data.size());
  const int64_t per = (len / row) * e + std::min<int64_t>(e, len % row);
  std::vector<std::string> s(static_cast<size_t>(k + 1), std::string(static_cast<size_t>(per), '\0'));
  for (int64_t at = 0; at < len; ++at)
    s[static_cast<size_t>((at % row) / e)][static_cast<size_t>((at / row) * e + at % e)] =
        data[static_cast<size_t>(at)];
  ReedSolomon rs(k, 1);
  std::vector<uint8_t*> d;
  for (int i = 0; i < k; ++i) d.push_back(reinterpret_cast<uint8_t*>(s[static_cast<size_t>(i)].data()));
  uint8_t* parity[1] = {reinterpret_cast<uint8_t*>(s[static_cast<size_t>(k)].data())};
  rs.Encode(d.data(), parity, static_cast<int>(per), 0);
  for (int i = 0; i < k; ++i)
    s[static_cast<size_t>(i)].resize(
        static_cast<size_t>((len / row) * e + std::clamp<int64_t>(len % row - i * e, 0, e)));
  return s;
}

bool HasAttr(const std::string& path, const char* name) { return ::getxattr(path.c_str(), name, nullptr, 0) > 0; }

struct ReadOutcome {
  int64_t word = 1;
  std::string bytes;
};

// How a read of a tiered chunk is sent: a client's stripe read of the
// group by default.
struct ReadAs {
  uint16_t osd = kGroup;
  uint16_t features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
  int32_t e = kE;
  uint32_t second = 0;  // the second bucket, 0 for none
  int64_t size = kSize;  // the object's size, -1 when not given
  int64_t s3off = -1;  // -1: the read's offset
  uint64_t project = 0;  // a linked project, 0 for none
};

// One read of `chunk` under `parent` through the daemon on `port`; word 1
// when the connection or the exchange failed.
ReadOutcome ReadTiered(uint16_t port, const PathInfo& parent, const std::string& chunk, int64_t off, int64_t len,
                       const ReadAs& as = ReadAs{}) {
  ReadOutcome r;
  auto s = ConnectLoopback(port);
  if (!s) return r;
  ChunkS3Info s3;
  s3.s3i.buckets.default_bucket_id = kBucket;
  s3.s3i.buckets.second_bucket_id = as.second;
  s3.s3i.ons3 = 1;
  s3.s3i.strip = static_cast<int32_t>(kBlock);
  s3.s3i.s3size = as.size;
  s3.s3i.link = as.project != 0 ? 1 : 0;
  s3.s3off = as.s3off >= 0 ? as.s3off : off;
  ChunkTarget t;
  t.osd = as.osd;
  t.session = 9;
  t.path_info = parent;
  t.read_features = as.features;
  t.ec_block_size = as.e;
  t.ec_start_index = 0;
  t.s3 = &s3;
  t.stripe_width = 1;
  t.project = as.project;
  std::string buf(static_cast<size_t>(len), '\0');
  int64_t got = 0;
  try {
    r.word = ChunkClient(s.get(), 30000).Read(t, chunk, off, len, buf.data(), &got);
  } catch (const std::exception&) {
    r.word = 1;
  }
  r.bytes = buf.substr(0, static_cast<size_t>(got));
  return r;
}

TEST(TieringECDaemon, StripeReadsFetchEachBlockOnceAndLeaveTheShares) {
  ZARN_SKIP_WITHOUT(RealPart::kS3Store, MotoServer::Unavailable(S3Need::kStoreAndBoto3));
  TestDir dir;
  MotoServer moto(dir.path(), {"tier", "tier2"});
  ASSERT_TRUE(moto.ready()) << moto.error();
  S3FaultProxy proxy(dir.path(), moto.endpoint());
  ASSERT_TRUE(proxy.Start());

  PathInfo parent;
  parent.ownerId = 0x21;
  parent.parentEntryId = "P7";
  const std::string data = RandomBytes(static_cast<size_t>(kSize), 7);
  const std::string big = RandomBytes(static_cast<size_t>(kBigSize), 9);
  const std::vector<std::string> chunks = {"T1", "T2"};
  {
    std::ofstream(dir.path() + "/obj", std::ios::binary) << data;
    std::ofstream(dir.path() + "/big", std::ios::binary) << big;
    std::string code;
    for (const std::string& c : chunks)
      code += "s3.upload_file('" + dir.path() + "/obj', 'tier', 'ec/" + StorageTk::GetFileChunkPath(&parent, c) +
              "')\n";
    code += "s3.upload_file('" + dir.path() + "/obj', 'tier2', 'ec/" +
            StorageTk::GetFileChunkPath(&parent, "T4") + "')\n";
    code += "s3.upload_file('" + dir.path() + "/big', 'tier', 'ec/" + StorageTk::GetFileChunkPath(&parent, "T3") +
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
  // A budget of four controlled fetches per osd; the route's lines at DBG.
  o.args = {"nr_workers=8", "log_level=4"};
  // The down host is probed again and the buckets pinged within a moment.
  o.env.push_back(
      "ZARN_TEST_INTERVALS=nodes=500,maps=500,aws_reconnect_first=200,aws_reconnect_next=200,s3ping=500");
  DaemonCluster cluster({o});
  ASSERT_TRUE(cluster.StartStandIn({"peer_oss_id=0", "ec_groups=1:2:1:1:1/2/3",
                                    "osd_states=1:0:0,2:0:0,3:0:0,102:0:0", "osd_states_default=0:0",
                                    // Another storage server at the test's address: the test's own
                                    // connections pass as a peer's (a member's column read).
                                    "extra_oss=9:" + std::to_string(FreePort()) + ":102",
                                    "tier_buckets=" + std::to_string(kBucket) +
                                        "@127.0.0.1:" + std::to_string(proxy.port()) + "@tier," +
                                        std::to_string(kSecondBucket) + "@" + moto.endpoint() + "@tier2",
                                    "tier_access=" + moto.access(), "tier_secret=" + moto.secret()}))
      << cluster.why();
  ASSERT_TRUE(cluster.StartAll(60s)) << cluster.why();
  DaemonInstance& d = cluster.daemon(0);

  auto read = [&](const std::string& chunk, int64_t off, int64_t len, bool with_size, ReadAs as = ReadAs{}) {
    if (!with_size) as.size = -1;
    return ReadTiered(d.port(), parent, chunk, off, len, as);
  };
  const std::string get_t1 = "GET /tier/ec/" + StorageTk::GetFileChunkPath(&parent, "T1");
  const std::string get_t2 = "GET /tier/ec/" + StorageTk::GetFileChunkPath(&parent, "T2");
  const std::string head_t1 = "HEAD /tier/ec/" + StorageTk::GetFileChunkPath(&parent, "T1");
  const std::string head_t2 = "HEAD /tier/ec/" + StorageTk::GetFileChunkPath(&parent, "T2");
  const std::string get_t3 = "GET /tier/ec/" + StorageTk::GetFileChunkPath(&parent, "T3");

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

  // Reads at once through a slowed bucket. Two readers of one empty block:
  // one GET, both get the bytes (the second waits for the first's fill).
  // Five readers of five blocks: four fetches run (the budget of eight
  // workers), the fifth answers -3 and its block is left for later.
  const ReadAs big_as{.size = kBigSize};
  auto at_once = [&](const std::vector<int64_t>& blocks) {
    std::vector<ReadOutcome> out(blocks.size());
    std::vector<std::thread> th;
    for (size_t i = 0; i < blocks.size(); ++i)
      th.emplace_back([&, i] { out[i] = read("T3", blocks[i] * kBlock + 11, 70000, true, big_as); });
    for (auto& t : th) t.join();
    return out;
  };
  std::ofstream(dir.path() + "/rules.json") << R"([{"method":"GET","key":"T3","action":"delay:1500"}])";
  for (const ReadOutcome& o : at_once({5, 5})) {
    EXPECT_EQ(o.word, 0);
    EXPECT_TRUE(o.bytes == big.substr(5 * kBlock + 11, 70000));
  }
  EXPECT_EQ(proxy.Count(get_t3), 1);
  // The four fetches are held at the proxy until a reader has answered, not
  // slowed by a delay: a reader the loaded machine starts late still meets
  // the budget taken, where after a delay one of the four may have ended.
  const std::string gate = dir.path() + "/release";
  std::ofstream(proxy.rules()) << R"([{"method":"GET","key":"T3","action":"hold:)" + gate + R"("}])";
  std::vector<ReadOutcome> five(5);
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int64_t b = 0; b < 5; ++b)
    readers.emplace_back([&, b] {
      five[static_cast<size_t>(b)] = read("T3", b * kBlock + 11, 70000, true, big_as);
      answered.fetch_add(1);
    });
  EXPECT_TRUE(WaitFor([&] { return answered.load() > 0; }, 25s)) << "the fifth answers while four are held";
  std::ofstream(gate) << "";
  for (auto& t : readers) t.join();
  std::ofstream(proxy.rules()) << "[]";
  int64_t refused = -1;
  for (int64_t b = 0; b < 5; ++b) {
    SCOPED_TRACE(b);
    if (five[b].word == -3) {
      EXPECT_EQ(refused, -1) << "one refusal only";
      refused = b;
      continue;
    }
    EXPECT_EQ(five[b].word, 0);
    EXPECT_TRUE(five[b].bytes == big.substr(static_cast<size_t>(b * kBlock + 11), 70000));
  }
  EXPECT_NE(refused, -1);
  EXPECT_EQ(proxy.Count(get_t3), 5);

  // The bucket goes away: a block not yet local fails as a lost peer (the
  // client turns to another copy) and nothing of it is kept.
  proxy.Stop();
  ReadOutcome down = read("T2", kBlock + 3, 1000, true);
  EXPECT_EQ(down.word, -3);
  EXPECT_TRUE(down.bytes.empty());
  EXPECT_EQ(read("T2", 2 * kBlock + 5, 1000, true).word, -3);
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
    const std::string junk = RandomBytes(70000, 3);
    ChunkClient c(s.get(), 30000);
    EXPECT_LT(c.Write(t, "T2", 2 * kBlock, junk.data(), static_cast<int64_t>(junk.size())), 0);
    ChunkTarget plain = t;
    plain.s3 = nullptr;
    EXPECT_EQ(c.Write(plain, "P1", 0, junk.data(), 5000), 5000);
  }
  // A chunk with a second bucket is read from there (T4, in the second
  // bucket only).
  const size_t backup_mark = d.LogMark();
  ReadOutcome second = read("T4", kBlock + 9, 4000, true, ReadAs{.second = kSecondBucket});
  EXPECT_EQ(second.word, 0) << [&] {
    std::string all = d.Log().substr(backup_mark), out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);)
      if (line.find("T4") != std::string::npos || line.find("GET") != std::string::npos ||
          line.find("WARN") != std::string::npos || line.find("ERR") != std::string::npos)
        out += line.substr(0, 300) + "\n";
    return out;
  }();
  EXPECT_TRUE(second.bytes == data.substr(kBlock + 9, 4000));
  EXPECT_TRUE(d.LogHasAfter(backup_mark, ",backup)")) << "the route's line names the second bucket";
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
  // The block of the failed read and write was left to be fetched again,
  // not filling: read at once with one GET.
  ReadOutcome again2 = read("T2", 2 * kBlock + 5, 1000, true);
  EXPECT_EQ(again2.word, 0);
  EXPECT_TRUE(again2.bytes == data.substr(2 * kBlock + 5, 1000));
  EXPECT_EQ(proxy.Count(get_t2), 2);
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
      const std::string share = Columns(block, 2, kE)[osd - 1];
      const size_t at = static_cast<size_t>(b * kBlock / 2);
      ASSERT_GE(file.size(), at + share.size()) << "block " << b;
      EXPECT_TRUE(file.compare(at, share.size(), share) == 0) << "block " << b;
    }
    EXPECT_TRUE(HasAttr(path, LocalFS::kEcEofAttr));
    EXPECT_TRUE(HasAttr(path, LocalFS::kEcBlockSizeAttr));
    EXPECT_TRUE(HasAttr(path, LocalFS::kEcStartIndexAttr));
    // The records: every fetched block filled (8) on every osd.
    const std::map<uint32_t, int> t1 = StoredBlocks(d.osd(osd), "T1_" + std::to_string(osd));
    EXPECT_EQ(t1, (std::map<uint32_t, int>{{0, 8}, {1, 8}, {2, 8}, {3, 8}}));
  }
  // The master's record of T3: the block refused for the budget is back at
  // 1, the fetched ones are 8; no member holds anything of the refused one.
  std::map<uint32_t, int> want_t3 = {{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 8}};
  want_t3[static_cast<uint32_t>(refused)] = 1;
  EXPECT_EQ(StoredBlocks(d.osd(1), "T3_1"), want_t3);
  EXPECT_EQ(StoredBlocks(d.osd(2), "T3_2").count(static_cast<uint32_t>(refused)), 0u);
  EXPECT_EQ(StoredBlocks(d.osd(1), "T2_1"), (std::map<uint32_t, int>{{0, 8}, {1, 8}, {2, 8}}));

  // After a restart a member's column read of a fetched block (the share of
  // osd 2 in block 1 of T1) comes from its cache file with no GET.
  ASSERT_TRUE(d.StartReady(60s)) << d.why();
  const int gets_before = proxy.Count(get_t1);
  const std::string share = Columns(data.substr(kBlock, kBlock), 2, kE)[1];
  ReadOutcome column =
      read("T1", kBlock / 2, kE, true,
           ReadAs{.osd = 2,
                  .features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe | ReadChunkMsg::kSecondCopy,
                  .s3off = kBlock});
  EXPECT_EQ(column.word, 0);
  EXPECT_TRUE(column.bytes == share.substr(0, kE)) << column.bytes.size();
  EXPECT_EQ(proxy.Count(get_t1), gets_before);
  EXPECT_EQ(d.Stop(30s), 0);
}

// One host serving the four osds of a 3+1 group in rows of 3 x 4096, its
// bucket on moto, behind the fault proxy when `proxied` (the test counts
// the GETs there); the object of `chunk` under its own parent holds `data`.
// With `column_reads` the stand-in lists another storage server at the
// test's address: the test's own connections pass as a peer's (the column
// reads). `more` goes to the stand-in's scenario.
class RowGroup {
 public:
  static constexpr int32_t kE = 4096;

  struct Options {
    std::string host;
    std::string entry;  // the parent's entry id
    std::string chunk;
    bool proxied = true;
    bool column_reads = false;
    std::vector<std::string> more = {};
  };

  // False with `why` naming what failed.
  bool Start(const Options& o, const std::string& data, std::string* why) {
    parent_.ownerId = 0x22;
    parent_.parentEntryId = o.entry;
    moto_ = std::make_unique<MotoServer>(dir_.path(), std::vector<std::string>{"tier"});
    if (!moto_->ready()) return (*why = moto_->error()), false;
    std::string bucket = moto_->endpoint();
    if (o.proxied) {
      proxy_ = std::make_unique<S3FaultProxy>(dir_.path(), moto_->endpoint());
      if (!proxy_->Start()) return (*why = "the fault proxy did not start"), false;
      bucket = "127.0.0.1:" + std::to_string(proxy_->port());
    }
    std::ofstream(dir_.path() + "/obj", std::ios::binary) << data;
    bool ok = false;
    moto_->Python("s3.upload_file('" + dir_.path() + "/obj', 'tier', 'ec/" +
                      StorageTk::GetFileChunkPath(&parent_, o.chunk) + "')\n",
                  &ok);
    if (!ok) return (*why = "the upload of " + o.chunk + " failed"), false;
    DaemonOptions d;
    d.node_name = o.host;
    d.node_id = 42;
    d.nr_osds = 4;
    d.osd_ids = {1, 2, 3, 4};
    d.clean_start = true;
    d.args = {"nr_workers=8"};
    cluster_ = std::make_unique<DaemonCluster>(std::vector<DaemonOptions>{d});
    std::vector<std::string> scenario = {
        "peer_oss_id=0",
        "ec_groups=1:3:1:1:1/2/3/4",
        o.column_reads ? "osd_states=1:0:0,2:0:0,3:0:0,4:0:0,102:0:0" : "osd_states=1:0:0,2:0:0,3:0:0,4:0:0",
        "osd_states_default=0:0",
        "tier_buckets=" + std::to_string(kBucket) + "@" + bucket + "@tier",
        "tier_access=" + moto_->access(),
        "tier_secret=" + moto_->secret()};
    if (o.column_reads) scenario.push_back("extra_oss=9:" + std::to_string(FreePort()) + ":102");
    scenario.insert(scenario.end(), o.more.begin(), o.more.end());
    if (!cluster_->StartStandIn(scenario) || !cluster_->StartAll(60s)) return (*why = cluster_->why()), false;
    return true;
  }

  DaemonInstance& daemon() { return cluster_->daemon(0); }
  S3FaultProxy& proxy() { return *proxy_; }
  const PathInfo& parent() const { return parent_; }
  // The cache file of `chunk` on `osd`.
  std::string File(uint16_t osd, const std::string& chunk) {
    return ReadAll(daemon().osd(osd) + "/ec/" + StorageTk::GetFileChunkPath(&parent_, chunk));
  }

 private:
  TestDir dir_;
  std::unique_ptr<MotoServer> moto_;
  std::unique_ptr<S3FaultProxy> proxy_;
  std::unique_ptr<DaemonCluster> cluster_;
  PathInfo parent_;
};

// A 3+1 group with 1 MiB cache blocks in rows of 3 x 4096: the blocks start
// and end inside stripe rows. Each block fetched from the object lands in
// the osds' cache files where the stripe geometry puts it, so a second
// read of every block is served from the cache files (no GET) byte-exact;
// each osd's file is its column of the whole chunk, and every osd's record
// has each block filled, the members' included (they name a pushed block
// by the rows its push holds).
TEST(TieringECDaemon, BlocksInsideStripeRowsReadBackFromTheCache) {
  ZARN_SKIP_WITHOUT(RealPart::kS3Store, MotoServer::Unavailable(S3Need::kStoreAndBoto3));
  constexpr int32_t kSmallE = RowGroup::kE;
  const std::string data = RandomBytes(static_cast<size_t>(kSize), 11);
  RowGroup g;
  std::string why;
  ASSERT_TRUE(g.Start({.host = "tier-d1", .entry = "P8", .chunk = "R1"}, data, &why)) << why;
  DaemonInstance& d = g.daemon();
  S3FaultProxy& proxy = g.proxy();
  const PathInfo& parent = g.parent();
  auto read = [&](int64_t off, int64_t len) {
    return ReadTiered(d.port(), parent, "R1", off, len, ReadAs{.e = kSmallE});
  };
  // Blocks fetched out of order (one GET each), then each read again from
  // the cache files, its first and last bytes (the rows it shares) included.
  const std::string get = "GET /tier/ec/" + StorageTk::GetFileChunkPath(&parent, "R1");
  int gets = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int64_t b : {2, 0, 3, 1}) {
      SCOPED_TRACE(testing::Message() << "pass " << pass << " block " << b);
      const int64_t len = std::min<int64_t>(kBlock, kSize - b * kBlock);
      ReadOutcome out = read(b * kBlock, len);
      EXPECT_EQ(out.word, 0);
      EXPECT_TRUE(out.bytes == data.substr(static_cast<size_t>(b * kBlock), static_cast<size_t>(len)));
    }
    if (pass == 0) {
      gets = proxy.Count(get);
      EXPECT_GE(gets, 4);
    }
  }
  EXPECT_EQ(proxy.Count(get), gets) << "the second reads are served from the cache files";
  EXPECT_EQ(d.Stop(30s), 0);
  const std::vector<std::string> cols = Columns(data, 3, kSmallE);
  for (uint16_t osd = 1; osd <= 4; ++osd) {
    SCOPED_TRACE(osd);
    const std::string file = g.File(osd, "R1");
    EXPECT_EQ(file.size(), cols[osd - 1].size());
    EXPECT_TRUE(file == cols[osd - 1]);
    EXPECT_EQ(StoredBlocks(d.osd(osd), "R1_" + std::to_string(osd)),
              (std::map<uint32_t, int>{{0, 8}, {1, 8}, {2, 8}, {3, 8}}));
  }
}

// The same 3+1 group with only block 0 fetched: the members' files hold rows
// 0 to 85, row 85 shared with block 1. A member's column read for a linked
// project over its space quota, of rows 84 to 86, cannot be served from its
// file (row 86 is block 1's, never fetched): it comes from the object,
// exact, and the cache file does not grow.
TEST(TieringECDaemon, AMemberOverQuotaReadsRowsOfAnUnfetchedBlockFromTheObject) {
  ZARN_SKIP_WITHOUT(RealPart::kS3Store, MotoServer::Unavailable(S3Need::kStoreAndBoto3));
  constexpr int32_t kSmallE = RowGroup::kE;
  const std::string data = RandomBytes(static_cast<size_t>(kSize), 13);
  RowGroup g;
  std::string why;
  ASSERT_TRUE(g.Start({.host = "tier-d2",
                       .entry = "P9",
                       .chunk = "R2",
                       .proxied = false,
                       .column_reads = true,
                       .more = {"over_quota_projects=77"}},
                      data, &why))
      << why;
  DaemonInstance& d = g.daemon();
  const PathInfo& parent = g.parent();
  auto read = [&](uint16_t osd, uint16_t features, int64_t off, int64_t len, int64_t s3off, uint64_t project) {
    return ReadTiered(d.port(), parent, "R2", off, len,
                      ReadAs{.osd = osd, .features = features, .e = kSmallE, .s3off = s3off, .project = project});
  };
  const ReadOutcome block0 = read(kGroup, ReadChunkMsg::kEC | ReadChunkMsg::kStripe, 0, kBlock, 0, 0);
  ASSERT_EQ(block0.word, 0) << d.Tail(30);
  ASSERT_TRUE(block0.bytes == data.substr(0, static_cast<size_t>(kBlock)));
  const std::string col = Columns(data, 3, kSmallE)[1];
  const std::string member_file = d.osd(2) + "/ec/" + StorageTk::GetFileChunkPath(&parent, "R2");
  const std::string before = ReadAll(member_file);
  ASSERT_TRUE(before.substr(0, 86 * kSmallE) == col.substr(0, 86 * kSmallE)) << "rows 0 to 85 are local";
  ASSERT_TRUE(before.substr(86 * kSmallE, kSmallE) != col.substr(86 * kSmallE, kSmallE)) << "row 86 is not";

  constexpr uint16_t kColumnRead = ReadChunkMsg::kEC | ReadChunkMsg::kStripe | ReadChunkMsg::kSecondCopy | 0x0400;
  const ReadOutcome rows = read(2, kColumnRead, 84 * kSmallE, 3 * kSmallE, 84 * 3 * kSmallE, 77);
  EXPECT_EQ(rows.word, 0) << d.Tail(30);
  EXPECT_EQ(rows.bytes.size(), static_cast<size_t>(3 * kSmallE));
  EXPECT_TRUE(rows.bytes == col.substr(84 * kSmallE, 3 * kSmallE));
  EXPECT_TRUE(ReadAll(member_file) == before) << "the member's file is left as it was";
}

// The same 3+1 group: a tiered EC write into block 1 brings it back and
// leaves it holding bytes not yet uploaded, so the object's copy of block 1
// is old. Blocks 0 and 2 each share a stripe row with it (rows 85 and 170):
// a client's read of either fetches nothing into the group (refused as
// "come back", -RedirtyData), no osd's file or record of it changes, while
// block 3, which starts on a row boundary, is fetched as before. The
// master's own column read for a project over its space quota of rows 84
// to 86 (block 0 never fetched, block 1 dirty) is refused without a GET,
// where rows 100 to 102, inside block 1, are served from its cache file,
// the written bytes with them.
TEST(TieringECDaemon, ABlockSharingARowWithADirtyNeighbourIsNeitherPushedNorReadFromTheObject) {
  ZARN_SKIP_WITHOUT(RealPart::kS3Store, MotoServer::Unavailable(S3Need::kStoreAndBoto3));
  constexpr int32_t kSmallE = RowGroup::kE;
  constexpr int64_t kRow = 3 * kSmallE;
  std::string data = RandomBytes(static_cast<size_t>(kSize), 17);
  RowGroup g;
  std::string why;
  ASSERT_TRUE(g.Start({.host = "tier-d3",
                       .entry = "P10",
                       .chunk = "R3",
                       .column_reads = true,
                       .more = {"over_quota_projects=77"}},
                      data, &why))
      << why;
  DaemonInstance& d = g.daemon();
  S3FaultProxy& proxy = g.proxy();
  const PathInfo& parent = g.parent();
  const std::string get = "GET /tier/ec/" + StorageTk::GetFileChunkPath(&parent, "R3");

  // 3000 bytes into column 0 of row 101, inside block 1.
  const int64_t at = 101 * kRow + 100;
  const std::string bytes = RandomBytes(3000, 18);
  {
    ChunkS3Info s3;
    s3.s3i.buckets.default_bucket_id = kBucket;
    s3.s3i.ons3 = 1;
    s3.s3i.strip = static_cast<int32_t>(kBlock);
    s3.s3i.s3size = kSize;
    s3.s3off = at;
    ECWriteTarget t;
    t.group = kGroup;
    t.block_size = static_cast<uint32_t>(kSmallE);
    t.session = 31;
    t.path_info = parent;
    t.s3 = &s3;
    t.width = 1;
    auto s = ConnectLoopback(d.port());
    ASSERT_TRUE(s);
    ASSERT_EQ(ECWriteClient(s.get()).Write(t, "R3", at, bytes.data(), static_cast<int64_t>(bytes.size())),
              static_cast<int64_t>(bytes.size()))
        << d.Tail(30);
  }
  data.replace(static_cast<size_t>(at), bytes.size(), bytes);
  auto files = [&] {
    std::vector<std::string> out;
    for (uint16_t osd = 1; osd <= 4; ++osd) out.push_back(g.File(osd, "R3"));
    return out;
  };
  const std::vector<std::string> before = files();

  auto stripe_read = [&](int64_t b) {
    const int64_t len = std::min<int64_t>(kBlock, kSize - b * kBlock);
    return ReadTiered(d.port(), parent, "R3", b * kBlock, len, ReadAs{.e = kSmallE});
  };
  for (int64_t b : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "block " << b);
    const ReadOutcome out = stripe_read(b);
    EXPECT_EQ(out.word, -ZarnErr_RedirtyData) << d.Tail(30);
    EXPECT_TRUE(out.bytes.empty());
    EXPECT_TRUE(files() == before) << "nothing written or pushed over the dirty block's side of the row";
  }
  {
    SCOPED_TRACE("block 3, on a row boundary");
    const ReadOutcome out = stripe_read(3);
    EXPECT_EQ(out.word, 0) << d.Tail(30);
    EXPECT_TRUE(out.bytes == data.substr(static_cast<size_t>(3 * kBlock)));
  }

  const uint16_t kColumnRead =
      ReadChunkMsg::kEC | ReadChunkMsg::kStripe | ReadChunkMsg::kSecondCopy | ReadChunkMsg::kProject;
  auto column_read = [&](int64_t row, int64_t rows) {
    return ReadTiered(
        d.port(), parent, "R3", row * kSmallE, rows * kSmallE,
        ReadAs{.osd = 1, .features = kColumnRead, .e = kSmallE, .s3off = row * kRow, .project = 77});
  };
  const std::string col = Columns(data, 3, kSmallE)[0];
  const int gets = proxy.Count(get);
  const ReadOutcome shared = column_read(84, 3);
  EXPECT_EQ(shared.word, -ZarnErr_RedirtyData) << d.Tail(30);
  EXPECT_EQ(proxy.Count(get), gets) << "the rows of a dirty block are not read from the object";
  const ReadOutcome inside = column_read(100, 3);
  EXPECT_EQ(inside.word, 0) << d.Tail(30);
  EXPECT_TRUE(inside.bytes == col.substr(100 * kSmallE, 3 * kSmallE))
      << "the cache file's bytes, written ones too";
  EXPECT_EQ(proxy.Count(get), gets);

  // The records: block 1 dirty (10) on the master, filled on the members;
  // blocks 0 and 2 filled nowhere; block 3 filled everywhere.
  EXPECT_EQ(d.Stop(30s), 0);
  for (uint16_t osd = 1; osd <= 4; ++osd) {
    SCOPED_TRACE(osd);
    const std::map<uint32_t, int> blocks = StoredBlocks(d.osd(osd), "R3_" + std::to_string(osd));
    EXPECT_EQ(blocks.count(1) ? blocks.at(1) : -1, osd == 1 ? 10 : 8);
    for (uint32_t b : {0u, 2u}) EXPECT_NE(blocks.count(b) ? blocks.at(b) : 0, 8) << "block " << b;
    EXPECT_EQ(blocks.count(3) ? blocks.at(3) : -1, 8);
  }
}

}  // namespace
