// The chunk maintenance requests on tiered chunks through the real daemon:
// one daemon whose three osds form an EC group (2+1), one bucket behind the
// fault proxy in front of moto, the S3 objects seeded by the test at the
// chunks' keys. A tiered chunk is written with the EC write (which brings
// its block back from S3 first), then closed, stat'ed, given times and
// truncated, each answering the figures of the master's cache file, and
// read back right after the truncate. An unlink and a remove-paths take the
// chunks' tiering records out of every osd's key-value store (a chunk left
// alone keeps its record), and a new object at the unlinked chunk's path is
// read as its own bytes.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/chunk_path.h"
#include "common/local_fs.h"
#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/close_chunk_msg.h"
#include "handlers/chunk/get_chunk_file_attribs_msg.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/rm_chunk_paths_msg.h"
#include "handlers/chunk/set_local_attr_msg.h"
#include "handlers/chunk/trunc_local_file_msg.h"
#include "handlers/chunk/unlink_local_file_msg.h"
#include "net/message/plain_resp_msgs.h"
#include "net/sock/standard_socket.h"
#include "storage/kv/kv_test_util.h"
#include "storage/kv/local_kv.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/s3_fault_proxy.h"
#include "support/process/moto_server.h"
#include "support/random_bytes.h"
#include "support/test_dir.h"
#include "tiering/meta.h"
#include "tools/common/ec_write_client.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = kMiB;  // the tier block (strip)
constexpr int32_t kE = 256 * 1024;  // the EC block size: rows of 2 x kE
constexpr int64_t kSize = kMiB + kMiB / 2;
constexpr uint32_t kBucket = 5;
constexpr uint16_t kGroup = 1;
constexpr uint32_t kSession = 31;

PathInfo Parent() {
  PathInfo pi;
  pi.ownerId = 0x22;
  pi.parentEntryId = "P8";
  return pi;
}

std::string ChunkPath(const std::string& chunk) {
  PathInfo pi = Parent();
  return StorageTk::GetFileChunkPath(&pi, chunk);
}

// The chunk's placement as the requests carry it.
FileS3Info Placement(int64_t s3size) {
  FileS3Info s;
  s.buckets.default_bucket_id = kBucket;
  s.ons3 = 1;
  s.strip = static_cast<int32_t>(kBlock);
  s.s3size = s3size;
  return s;
}

// The chunk's tiering record in an osd's stopped store; false when there
// is none.
bool ReadRecord(const std::string& osd_dir, const std::string& key, tiering::details::Meta* out) {
  LocalKV kv;
  ConfigureTestKV(kv, osd_dir + "/kv");
  if (kv.OpenDB() != ZarnErr_OK) return false;
  std::string value;
  const bool found = kv.Get(kv::kChunkState, key, &value) == ZarnErr_OK;
  kv.CloseDB();
  return found && (out == nullptr || out->Unpack(value));
}

bool HasRecord(const std::string& osd_dir, const std::string& key) { return ReadRecord(osd_dir, key, nullptr); }

int64_t EofAttr(const std::string& path) {
  int64_t v = -1;
  if (::getxattr(path.c_str(), LocalFS::kEcEofAttr, &v, sizeof(v)) != sizeof(v)) return -1;
  return v;
}

class TieredRig {
 public:
  TieredRig(DaemonInstance& d, const std::string& dir) : d_(d), dir_(dir) {}

  std::string CacheFile(uint16_t osd, const std::string& chunk) const {
    return d_.osd(osd) + "/ec/" + ChunkPath(chunk);
  }
  bool Exists(uint16_t osd, const std::string& chunk) const {
    struct stat st;
    return ::stat(CacheFile(osd, chunk).c_str(), &st) == 0;
  }
  // The figures a tiered stat of the master's cache file gives: its
  // recorded end of file (at least `known`) and its times.
  DynamicFileAttribs Figures(const std::string& chunk, int64_t known) const {
    DynamicFileAttribs a;
    struct stat st {};
    if (::stat(CacheFile(kGroup, chunk).c_str(), &st) != 0) return a;
    a.size = std::max(EofAttr(CacheFile(kGroup, chunk)), known);
    a.blocks = a.size / 512;
    a.mtime_sec = st.st_mtim.tv_sec;
    a.mtime_nsec = st.st_mtim.tv_nsec;
    a.atime_sec = st.st_atim.tv_sec;
    a.atime_nsec = st.st_atim.tv_nsec;
    return a;
  }

  ChunkAnswer Call(NetMessage& req, NetMessage& resp) {
    req.header.aux16 = kGroup;
    try {
      auto s = ConnectLoopback(d_.port());
      return ChunkClient(s.get(), 60000).Call(req, resp);
    } catch (const std::exception& e) {
      ChunkAnswer a;
      a.text = e.what();
      return a;
    }
  }

  int64_t Write(const std::string& chunk, int64_t off, const std::string& data, int64_t s3size) {
    ChunkS3Info s3;
    s3.s3i = Placement(s3size);
    s3.s3off = off;
    ECWriteTarget t;
    t.group = kGroup;
    t.block_size = static_cast<uint32_t>(kE);
    t.session = kSession;
    t.path_info = Parent();
    t.s3 = &s3;
    t.width = 1;
    try {
      auto s = ConnectLoopback(d_.port());
      return ECWriteClient(s.get()).Write(t, chunk, off, data.data(), static_cast<int64_t>(data.size()));
    } catch (const std::exception&) {
      return -1;
    }
  }

  // A client's stripe read through the master, in client session `session`,
  // for the S3 object of ETag `etag` (none when empty).
  std::pair<int64_t, std::string> Read(const std::string& chunk, int64_t off, int64_t len, int64_t s3size,
                                       uint32_t session = 9, const std::string& etag = "") {
    ChunkS3Info s3;
    s3.s3i = Placement(s3size);
    s3.s3i.etag = etag;
    s3.s3off = off;
    ChunkTarget t;
    t.osd = kGroup;
    t.session = session;
    t.path_info = Parent();
    t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
    t.ec_block_size = kE;
    t.ec_start_index = 0;
    t.s3 = &s3;
    t.stripe_width = 1;
    std::string buf(static_cast<size_t>(len), '\0');
    int64_t got = 0;
    int64_t word = 1;
    try {
      auto s = ConnectLoopback(d_.port());
      word = ChunkClient(s.get(), 30000).Read(t, chunk, off, len, buf.data(), &got);
    } catch (const std::exception&) {
    }
    return {word, buf.substr(0, static_cast<size_t>(got))};
  }

 private:
  DaemonInstance& d_;
  std::string dir_;
};

// Moto behind the fault proxy, and the one daemon with its EC group on the
// bucket there; the test uploads the S3 objects of its chunks itself.
class TieringMaintDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = MotoServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    moto_ = std::make_unique<MotoServer>(dir_.path(), std::vector<std::string>{"tier"});
    ASSERT_TRUE(moto_->ready()) << moto_->error();
    proxy_ = std::make_unique<S3FaultProxy>(dir_.path(), moto_->endpoint());
    ASSERT_TRUE(proxy_->Start());
    DaemonOptions o;
    o.node_name = "tier-m0";
    o.node_id = 43;
    o.nr_osds = 3;
    o.osd_ids = {1, 2, 3};
    o.clean_start = true;
    o.args = {"nr_workers=8"};
    cluster_ = std::make_unique<DaemonCluster>(std::vector<DaemonOptions>{o});
  }

  // The stand-in, then the daemon up to "Service ready for io".
  bool Start() {
    if (!cluster_->StartStandIn(
            {"peer_oss_id=0", "ec_groups=1:2:1:1:1/2/3", "osd_states=1:0:0,2:0:0,3:0:0,102:0:0",
             "osd_states_default=0:0",
             // Another storage server at the test's address: the test's own
             // connections pass as a peer's (the remove-paths of a resync).
             "extra_oss=9:" + std::to_string(FreePort()) + ":102",
             "tier_buckets=" + std::to_string(kBucket) + "@127.0.0.1:" + std::to_string(proxy_->port()) + "@tier",
             "tier_access=" + moto_->access(), "tier_secret=" + moto_->secret()}))
      return false;
    return cluster_->StartAll(60s);
  }

  bool Upload(const std::string& chunk, const std::string& bytes) {
    const std::string file = dir_.path() + "/obj-" + chunk;
    std::ofstream(file, std::ios::binary) << bytes;
    bool ok = false;
    moto_->Python("s3.upload_file('" + file + "', 'tier', 'ec/" + ChunkPath(chunk) + "')\n", &ok);
    return ok;
  }

  // The ETag of the chunk's S3 object, without its quotes; empty when the
  // object cannot be asked.
  std::string Etag(const std::string& chunk) {
    bool ok = false;
    std::string out = moto_->Python(
        "print(s3.head_object(Bucket='tier', Key='ec/" + ChunkPath(chunk) + "')['ETag'].strip('\"'))\n", &ok);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return ok ? out : "";
  }

  TestDir dir_;
  std::unique_ptr<MotoServer> moto_;
  std::unique_ptr<S3FaultProxy> proxy_;
  std::unique_ptr<DaemonCluster> cluster_;
};

TEST_F(TieringMaintDaemon, MaintenanceAnswersTheCacheAndDropsTheRecords) {
  std::string data = RandomBytes(static_cast<size_t>(kSize), 21);
  for (const char* c : {"M1", "M2", "M3"}) ASSERT_TRUE(Upload(c, data)) << c;
  ASSERT_TRUE(Start()) << cluster_->why();
  S3FaultProxy& proxy = *proxy_;
  DaemonInstance& d = cluster_->daemon(0);
  TieredRig rig(d, dir_.path());
  const std::string get_m1 = "GET /tier/ec/" + ChunkPath("M1");

  // The write brings its block back from S3 (one GET), then lands on it.
  const std::string patch = RandomBytes(5000, 22);
  ASSERT_EQ(rig.Write("M1", 1000, patch, kSize), 5000) << d.Tail(30);
  EXPECT_EQ(proxy.Count(get_m1), 1);
  data.replace(1000, patch.size(), patch);
  {
    auto [word, bytes] = rig.Read("M1", 0, kBlock, kSize);
    EXPECT_EQ(word, 0);
    EXPECT_TRUE(bytes == data.substr(0, kBlock));
  }

  {
    SCOPED_TRACE("close");
    CloseChunkMsg c;
    c.header.featureFlags =
        CloseChunkMsg::kEC | CloseChunkMsg::kNanoseconds | CloseChunkMsg::kS3Long | CloseChunkMsg::kTieredFigure;
    c.sfid = kSession;
    c.fh = "0#M1";
    c.path_info = Parent();
    c.osd = kGroup;
    c.s3 = Placement(kSize);
    c.size = kSize;
    CloseChunkRespMsg cr;
    ChunkAnswer a = rig.Call(c, cr);
    ASSERT_TRUE(a.ok) << a.text << d.Tail(30);
    EXPECT_EQ(cr.result, 0u);
    const DynamicFileAttribs want = rig.Figures("M1", kSize);
    EXPECT_EQ(cr.attribs.size, want.size);
    EXPECT_EQ(cr.attribs.blocks, want.blocks);
    EXPECT_EQ(cr.attribs.mtime_sec, want.mtime_sec);
    EXPECT_EQ(cr.attribs.mtime_nsec, want.mtime_nsec);
    EXPECT_GT(cr.attribs.storage_version, 0);
    EXPECT_GE(cr.attribs.tiered, 0) << "the master's own figure replaces the start value";
  }

  {
    SCOPED_TRACE("stat");
    GetChunkFileAttribsMsg q;
    q.header.featureFlags = GetChunkFileAttribsMsg::kEC | GetChunkFileAttribsMsg::kNanoseconds |
                            GetChunkFileAttribsMsg::kTiered | GetChunkFileAttribsMsg::kChunkSize;
    q.eid = "M1";
    q.path_info = Parent();
    q.osd = kGroup;
    q.bucket.default_bucket_id = kBucket;
    q.chunk_size = kSize;
    GetChunkFileAttribsRespMsg qr;
    ChunkAnswer a = rig.Call(q, qr);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(qr.result, 0u);
    const DynamicFileAttribs want = rig.Figures("M1", kSize);
    EXPECT_EQ(qr.attribs.size, want.size);
    EXPECT_EQ(qr.attribs.mtime_nsec, want.mtime_nsec);
    EXPECT_EQ(qr.attribs.atime_sec, want.atime_sec);
  }

  {
    SCOPED_TRACE("set attributes");
    SetLocalAttrMsg s;
    s.header.featureFlags =
        SetLocalAttrMsg::kEC | SetLocalAttrMsg::kNsecs | SetLocalAttrMsg::kTiered | SetLocalAttrMsg::kChunkSize;
    s.valid_attrs = SetLocalAttrMsg::kSetMtime;
    s.mtime_secs = 1600000000;
    s.mtime_nsecs = 77;
    s.eid = "M1";
    s.path_info = Parent();
    s.osd = kGroup;
    s.chunk_size = kSize;
    SetLocalAttrRespMsg sr;
    ChunkAnswer a = rig.Call(s, sr);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(sr.result, 0u);
    EXPECT_EQ(sr.attribs.mtime_sec, 1600000000);
    EXPECT_EQ(sr.attribs.mtime_nsec, 77);
    EXPECT_EQ(sr.attribs.size, rig.Figures("M1", kSize).size);
    for (uint16_t osd = 1; osd <= 3; ++osd) {
      struct stat st;
      ASSERT_EQ(::stat(rig.CacheFile(osd, "M1").c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << osd;
    }
  }

  {
    SCOPED_TRACE("truncate");
    // Inside the second stripe of the first tier block.
    const int64_t cut = 700000;
    TruncLocalFileMsg t;
    t.header.featureFlags = TruncLocalFileMsg::kEC | TruncLocalFileMsg::kNsecs | TruncLocalFileMsg::kS3Short |
                            TruncLocalFileMsg::kTieringByte;
    t.fsize = cut;
    t.eid = "M1";
    t.path_info = Parent();
    t.s3i = Placement(kSize);
    t.osd = kGroup;
    t.tiering = 1;
    t.block_size = kE;
    t.start_index = 0;
    TruncLocalFileRespMsg tr;
    ChunkAnswer a = rig.Call(t, tr);
    ASSERT_TRUE(a.ok) << a.text << d.Tail(40);
    EXPECT_EQ(tr.result, 0u) << d.Tail(40);
    EXPECT_EQ(tr.attribs.size, cut);
    EXPECT_EQ(tr.attribs.size, rig.Figures("M1", 0).size);
    for (uint16_t osd = 1; osd <= 3; ++osd) EXPECT_EQ(EofAttr(rig.CacheFile(osd, "M1")), cut) << osd;
    auto [word, bytes] = rig.Read("M1", 0, cut, kSize);
    EXPECT_EQ(word, 0);
    EXPECT_TRUE(bytes == data.substr(0, cut)) << bytes.size();
    EXPECT_EQ(proxy.Count(get_m1), 1) << "the cut chunk is read from its cache";
  }

  {
    SCOPED_TRACE("unlink");
    UnlinkLocalFileMsg u;
    u.header.featureFlags = UnlinkLocalFileMsg::kEC | UnlinkLocalFileMsg::kTiered;
    u.eid = "M1";
    u.path_info = Parent();
    u.osd = kGroup;
    u.tiered = 1;
    UnlinkLocalFileRespMsg ur;
    ChunkAnswer a = rig.Call(u, ur);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(ur.value, 0);
    for (uint16_t osd = 1; osd <= 3; ++osd) EXPECT_FALSE(rig.Exists(osd, "M1")) << osd;
  }

  {
    SCOPED_TRACE("remove paths");
    // Reads bring the first block of M2 and M3 into every osd's cache.
    for (const char* c : {"M2", "M3"}) {
      auto [word, bytes] = rig.Read(c, 10, 5000, kSize);
      EXPECT_EQ(word, 0) << c;
    }
    for (uint16_t osd = 1; osd <= 3; ++osd) {
      SCOPED_TRACE(osd);
      ASSERT_TRUE(rig.Exists(osd, "M2"));
      RmChunkPathsMsg m;
      m.header.featureFlags = RmChunkPathsMsg::kEC;
      m.osd = osd;
      m.paths = {ChunkPath("M2")};
      RmChunkPathsRespMsg mr;
      ChunkAnswer a = rig.Call(m, mr);
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_TRUE(mr.paths.empty());
      EXPECT_FALSE(rig.Exists(osd, "M2"));
    }
  }

  // The stopped stores: no record of the unlinked and removed chunks, the
  // untouched one's still there.
  ASSERT_EQ(d.Stop(30s), 0);
  for (uint16_t osd = 1; osd <= 3; ++osd) {
    SCOPED_TRACE(osd);
    const std::string n = "_" + std::to_string(osd);
    EXPECT_FALSE(HasRecord(d.osd(osd), "M1" + n));
    EXPECT_FALSE(HasRecord(d.osd(osd), "M2" + n));
    EXPECT_TRUE(HasRecord(d.osd(osd), "M3" + n));
  }

  // A new chunk at the unlinked chunk's path: its own bytes, fetched anew.
  const std::string fresh = RandomBytes(static_cast<size_t>(kSize), 23);
  ASSERT_TRUE(Upload("M1", fresh));
  ASSERT_TRUE(d.StartReady(60s)) << d.why();
  const int gets = proxy.Count(get_m1);
  auto [word, bytes] = rig.Read("M1", 100, 9000, kSize);
  EXPECT_EQ(word, 0);
  EXPECT_TRUE(bytes == fresh.substr(100, 9000));
  EXPECT_EQ(proxy.Count(get_m1), gets + 1);
  EXPECT_EQ(d.Stop(30s), 0);
}

// An unlink of a tiered chunk, through the master to both members: with
// the metadata-reset bit each osd keeps the chunk's record, reset to the
// chunk size the request carries (no flags, no block, no valid length), and
// the next read fetches the object again; without the bit, while a client
// session still holds the chunk (so its tiered-chunk object stays alive), a
// new object at the same key is a new chunk: a read in another session
// gets the new bytes, checked against the new ETag, never the old cache's.
TEST_F(TieringMaintDaemon, UnlinkResetsOrDropsTheChunkAndANewChunkReadsItsOwnBytes) {
  const std::string data = RandomBytes(static_cast<size_t>(kSize), 31);
  for (const char* c : {"R1", "N1"}) ASSERT_TRUE(Upload(c, data)) << c;
  const std::string old_etag = Etag("N1");
  ASSERT_FALSE(old_etag.empty());
  ASSERT_TRUE(Start()) << cluster_->why();
  DaemonInstance& d = cluster_->daemon(0);
  TieredRig rig(d, dir_.path());
  const std::string get_r1 = "GET /tier/ec/" + ChunkPath("R1");
  const std::string get_n1 = "GET /tier/ec/" + ChunkPath("N1");
  auto unlink = [&](const std::string& chunk, bool reset, int64_t size) {
    UnlinkLocalFileMsg u;
    u.header.featureFlags = UnlinkLocalFileMsg::kEC | UnlinkLocalFileMsg::kTiered;
    if (reset) {
      u.header.featureFlags |= UnlinkLocalFileMsg::kMetaReset;
      u.meta_chunk_size = size;
    }
    u.eid = chunk;
    u.path_info = Parent();
    u.osd = kGroup;
    u.tiered = 1;
    UnlinkLocalFileRespMsg ur;
    ChunkAnswer a = rig.Call(u, ur);
    return a.ok ? ur.value : -1000;
  };

  // Session 9 reads both chunks: their first blocks are in every osd's
  // cache, and the session keeps the master's objects of both.
  for (const char* c : {"R1", "N1"}) {
    auto [word, bytes] = rig.Read(c, 0, 5000, kSize, 9, c == std::string("N1") ? old_etag : "");
    ASSERT_EQ(word, 0) << c << d.Tail(30);
    ASSERT_TRUE(bytes == data.substr(0, 5000)) << c;
  }
  for (uint16_t osd = 1; osd <= 3; ++osd) ASSERT_TRUE(rig.Exists(osd, "N1")) << osd;

  {
    SCOPED_TRACE("a new chunk at an unlinked chunk's path");
    EXPECT_EQ(unlink("N1", false, -1), 0);
    for (uint16_t osd = 1; osd <= 3; ++osd) EXPECT_FALSE(rig.Exists(osd, "N1")) << osd;
    const int64_t fresh_size = kMiB / 2 + 1234;
    const std::string fresh = RandomBytes(static_cast<size_t>(fresh_size), 32);
    ASSERT_TRUE(Upload("N1", fresh));
    const std::string new_etag = Etag("N1");
    ASSERT_FALSE(new_etag.empty());
    ASSERT_NE(new_etag, old_etag);
    const int gets = proxy_->Count(get_n1);
    auto [word, bytes] = rig.Read("N1", 100, 9000, fresh_size, 10, new_etag);
    EXPECT_EQ(word, 0) << d.Tail(30);
    EXPECT_TRUE(bytes == fresh.substr(100, 9000)) << bytes.size();
    EXPECT_EQ(proxy_->Count(get_n1), gets + 1);
  }

  {
    SCOPED_TRACE("unlink with the metadata reset");
    EXPECT_EQ(unlink("R1", true, 777777), 0);
    for (uint16_t osd = 1; osd <= 3; ++osd) EXPECT_FALSE(rig.Exists(osd, "R1")) << osd;
  }

  ASSERT_EQ(d.Stop(30s), 0);
  for (uint16_t osd = 1; osd <= 3; ++osd) {
    SCOPED_TRACE(osd);
    tiering::details::Meta m;
    ASSERT_TRUE(ReadRecord(d.osd(osd), "R1_" + std::to_string(osd), &m));
    EXPECT_EQ(m.s3chunk_size.load(), 777777);
    EXPECT_EQ(m.flags.load(), 0u);
    EXPECT_EQ(m.s3valid, -1);
    EXPECT_TRUE(m.bmap.empty()) << m.BlockMapToStr();
  }

  // The reset record has no block: the read fetches the object again.
  ASSERT_TRUE(d.StartReady(60s)) << d.why();
  const int gets = proxy_->Count(get_r1);
  auto [word, bytes] = rig.Read("R1", 100, 9000, kSize);
  EXPECT_EQ(word, 0);
  EXPECT_TRUE(bytes == data.substr(100, 9000));
  EXPECT_EQ(proxy_->Count(get_r1), gets + 1);
  EXPECT_EQ(d.Stop(30s), 0);
}

}  // namespace
