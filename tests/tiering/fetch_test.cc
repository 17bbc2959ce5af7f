// The fetch of tiered blocks through a route to in-memory buckets, on the
// master of a 2+1 group whose members' pushes are recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/local_fs.h"
#include "ec/ec_io_helper.h"
#include "ec/reed_solomon.h"
#include "support/log_capture.h"
#include "tiering/fake_s3_io.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/share_rows.h"
#include "tiering/tier_fixture.h"

namespace {

using tiering::LocalChunk;
using BS = LocalChunk::BlockStatus;

constexpr int64_t kBlock = 8192;  // tier block: two stripe rows of 2 x 2048
constexpr int64_t kE = 2048;
constexpr uint16_t kGroup = 9;

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string ReadAt(const std::string& path, int64_t off, int64_t n) {
  std::ifstream f(path, std::ios::binary);
  std::string s(static_cast<size_t>(n), '\0');
  f.seekg(off);
  f.read(s.data(), n);
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

// The three shares of one tier block of `data`, as the group lays them out.
std::vector<std::string> Shares(const std::string& data) {
  const int64_t row = 2 * kE;
  const int64_t len = static_cast<int64_t>(data.size());
  const int64_t per = (len / row) * kE + std::min<int64_t>(kE, len % row);
  std::vector<std::string> s(3, std::string(static_cast<size_t>(per), '\0'));
  for (int64_t r = 0; r * row < len; ++r)
    for (int i = 0; i < 2; ++i) {
      int64_t from = r * row + i * kE;
      if (from < len) s[i].replace(r * kE, std::min(kE, len - from), data, from, std::min(kE, len - from));
    }
  ReedSolomon rs(2, 1);
  uint8_t* d[2] = {reinterpret_cast<uint8_t*>(s[0].data()), reinterpret_cast<uint8_t*>(s[1].data())};
  uint8_t* p[1] = {reinterpret_cast<uint8_t*>(s[2].data())};
  rs.Encode(d, p, static_cast<int>(per), 0);
  return s;
}

// The three column files of a whole chunk in a 2+1 group with blocks of e
// bytes: where the stripe geometry puts every byte, and the parity of each
// row (the last row short).
std::vector<std::string> Columns(const std::string& data, int64_t e) {
  const int64_t row = 2 * e;
  const int64_t len = static_cast<int64_t>(data.size());
  const int64_t per = (len / row) * e + std::min<int64_t>(e, len % row);
  std::vector<std::string> s(3, std::string(static_cast<size_t>(per), '\0'));
  for (int64_t at = 0; at < len; ++at) s[(at % row) / e][(at / row) * e + at % e] = data[at];
  ReedSolomon rs(2, 1);
  uint8_t* d[2] = {reinterpret_cast<uint8_t*>(s[0].data()), reinterpret_cast<uint8_t*>(s[1].data())};
  uint8_t* p[1] = {reinterpret_cast<uint8_t*>(s[2].data())};
  rs.Encode(d, p, static_cast<int>(per), 0);
  for (int i = 0; i < 2; ++i)
    s[i].resize(static_cast<size_t>((len / row) * e + std::clamp<int64_t>(len % row - i * e, 0, e)));
  return s;
}

class TierFetch : public ::testing::Test {
 protected:
  TierOsd osd_;
  std::vector<std::shared_ptr<FakeS3IO>> ios_{std::make_shared<FakeS3IO>()};
  size_t next_io_ = 0;
  std::mutex push_mu_;
  std::vector<tiering::SharePushJob> pushes_;
  std::map<uint16_t, std::string> pushed_data_;  // osd -> bytes at their offsets
  ZarnErr push_answer_ = ZarnErr_OK;
  tiering::TieringIOControl ctl_;
  std::unique_ptr<tiering::LocalChunkCache> cache_;
  PathInfo where_{0x10, "1-5F3C9D21-1"};
  std::string object_ = Pattern(3 * kBlock + kBlock / 2, 7);

  void SetUp() override {
    auto& env = osd_.env;
    env.ec_group_of = [](uint16_t osd, bool* is_master) {
      *is_master = osd == TierOsd::kOsd;
      return kGroup;
    };
    env.ec_group = [](uint16_t id, tiering::TierECGroup* g) {
      if (id != kGroup) return false;
      *g = tiering::TierECGroup{2, 1, TierOsd::kOsd, {TierOsd::kOsd, 4, 5}};
      return true;
    };
    env.member_state = [](uint16_t) { return 0; };
    env.push_shares = [this](const tiering::SharePushJob& job) {
      std::lock_guard<std::mutex> g(push_mu_);
      pushes_.push_back(job);
      for (const auto& m : job.members) {
        std::string& f = pushed_data_[m.osd];
        if (f.size() < static_cast<size_t>(m.off + m.len)) f.resize(m.off + m.len);
        f.replace(m.off, m.len, m.data, m.len);
      }
      return push_answer_;
    };
    env.route.make_io = [this](uint8_t, s3::AwsS3ClientPool*) -> std::shared_ptr<s3::S3IO> {
      return ios_[next_io_++ % ios_.size()];
    };
    ctl_.SetFromWorkers(8);
    env.io_control = [this](uint16_t) { return &ctl_; };
    env.block_wait_ms = 2000;
    cache_ = std::make_unique<tiering::LocalChunkCache>(osd_.env);
  }

  std::shared_ptr<LocalChunk> Chunk(const std::string& eid,
                                    FileS3Info s3i = TierPlacement(TierOsd::kBucket, kBlock)) {
    auto c = cache_->Get(TierOsd::kOsd, eid);
    EXPECT_EQ(c->Init(&where_, s3i, kGroup), 0);
    c->SetEcInfo(kE, 0, 2 * kBlock);
    return c;
  }
  void Seed(const std::string& eid, const std::string& data, FakeS3IO& io) {
    std::lock_guard<std::mutex> g(io.mu);
    io.objects["ec/" + StorageTk::GetFileChunkPath(&where_, eid)] = data;
  }
  // The state the mgr's configuration gives the default bucket.
  void SetDefaultState(uint8_t state) {
    S3BucketCfg cfg = osd_.store.GetS3BucketCfg(TierOsd::kBucket);
    cfg.state = state;
    osd_.store.AddS3BucketCfg(TierOsd::kBucket, cfg);
  }
  ZarnErr Read(LocalChunk& c, int64_t off, int64_t len, tiering::ReadFromS3Info* info = nullptr) {
    tiering::ReadFromS3Info local;
    tiering::ReadFromS3Info* i = info ? info : &local;
    ZarnErr e = c.GetRange(off, len, off, false, false, true, i);
    if (!info) tiering::S3Free(local.buf);
    return e;
  }
};

TEST_F(TierFetch, EachBlockIsFetchedOnceSplitAndPushed) {
  const std::string eid = "FETCH-00000000001";
  Seed(eid, object_, *ios_[0]);
  auto c = Chunk(eid);
  FakeS3IO& io = *ios_[0];
  struct Range {
    int64_t off, len;
  };
  const Range reads[] = {{10, 100}, {kBlock + 4000, 4192}, {2 * kBlock, 1}, {3 * kBlock + 5, 4000}};
  for (const Range& r : reads) {
    tiering::ReadFromS3Info info;
    ASSERT_EQ(Read(*c, r.off, r.len, &info), ZarnErr_OK) << r.off;
    int64_t b = r.off / kBlock;
    int64_t blen = std::min<int64_t>(kBlock, static_cast<int64_t>(object_.size()) - b * kBlock);
    ASSERT_EQ(info.block_idx, b);
    ASSERT_EQ(info.buf_len, blen);
    ASSERT_EQ(info.buf_s3_off, b * kBlock);
    ASSERT_NE(info.buf, nullptr);
    EXPECT_EQ(std::string(info.buf, blen), object_.substr(b * kBlock, blen)) << "the read gets the block's bytes";
    tiering::S3Free(info.buf);
  }
  EXPECT_EQ(io.heads.load(), 1) << "one HEAD learns the size";
  EXPECT_EQ(io.gets.load(), 4) << "one GET per block";
  EXPECT_EQ(c->s3chunk_size(), static_cast<int64_t>(object_.size()));
  ASSERT_EQ(Read(*c, 20, 5), ZarnErr_OK);
  EXPECT_EQ(io.gets.load(), 4) << "a local block is not fetched again";

  for (int64_t b = 0; b < 4; ++b) {
    int64_t blen = std::min<int64_t>(kBlock, static_cast<int64_t>(object_.size()) - b * kBlock);
    auto sh = Shares(object_.substr(b * kBlock, blen));
    EXPECT_EQ(ReadAt(c->local_path(), b * kBlock / 2, sh[0].size()), sh[0]) << "own share of block " << b;
    EXPECT_EQ(pushed_data_[4].substr(b * kBlock / 2, sh[1].size()), sh[1]) << "data share of block " << b;
    EXPECT_EQ(pushed_data_[5].substr(b * kBlock / 2, sh[2].size()), sh[2]) << "parity share of block " << b;
  }
  ASSERT_EQ(pushes_.size(), 4u);
  EXPECT_EQ(pushes_[0].chunk_path, StorageTk::GetFileChunkPath(&where_, eid));
  EXPECT_EQ(pushes_[0].piece, kBlock / 2) << "a piece is never longer than a share";
  EXPECT_TRUE(pushes_[0].clean);
  EXPECT_EQ(pushes_[3].per, kE) << "the half block is one row";
  EXPECT_EQ(pushes_[0].ec_eof, 2 * kBlock) << "the master's attributes travel along";

  int64_t eof = -1, bs = -1;
  uint32_t start = 9;
  ASSERT_EQ(LocalFS::LoadChunkEcInfo(c->local_path(), eof, bs, start).err, ZarnErr_OK);
  EXPECT_EQ(eof, 2 * kBlock);
  EXPECT_EQ(bs, kE);
  EXPECT_EQ(start, 0u);
  tiering::details::Meta stored;
  ASSERT_TRUE(stored.Unpack(osd_.Stored(c->key())));
  EXPECT_EQ(stored.BlockMapToStr(), "0=8 1=8 2=8 3=8 ");
  EXPECT_EQ(stored.s3chunk_size.load(), static_cast<int64_t>(object_.size()));

  tiering::ReadFromS3Info past;
  ASSERT_EQ(Read(*c, 5 * kBlock, 10, &past), ZarnErr_OK) << "past the object: nothing to fetch";
  EXPECT_EQ(past.buf, nullptr);
  EXPECT_EQ(io.gets.load(), 4);
}

// Tier blocks that are not whole stripe rows (8192-byte blocks in rows of
// 2 x 1536 or 2 x 3000): each block's bytes land where the chunk's stripe
// geometry puts them, whatever order the blocks are fetched in, so the
// members' files end up as the column files of the whole chunk; the rows a
// block shares with its neighbours get their parity over both.
TEST_F(TierFetch, BlocksInsideStripeRowsLandWhereTheStripesPutThem) {
  struct Case {
    int32_t e;
    uint32_t start;
    std::vector<int64_t> order;
  };
  const Case cases[] = {
      {1536, 0, {0, 1, 2, 3}},
      {1536, 1, {3, 1, 0, 2}},
      {3000, 2, {2, 0, 3, 1}},
      {2048, 1, {1, 3, 2, 0}},  // whole rows, with the start index turned
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "e=" << k.e << " start=" << k.start);
    const std::string eid = "STRIPES-00000000" + std::to_string(10 + n++);
    Seed(eid, object_, *ios_[0]);
    auto c = cache_->Get(TierOsd::kOsd, eid);
    ASSERT_EQ(c->Init(&where_, TierPlacement(TierOsd::kBucket, kBlock), kGroup), 0);
    c->SetEcInfo(k.e, k.start, static_cast<int64_t>(object_.size()));
    pushed_data_.clear();
    pushes_.clear();
    for (int64_t b : k.order) ASSERT_EQ(Read(*c, b * kBlock + 7, 10), ZarnErr_OK) << b;
    // Each push of a block that is not whole rows goes to a member in one
    // piece, and the member's reading of its range names that block.
    ASSERT_EQ(pushes_.size(), k.order.size());
    const bool whole_rows = kBlock % (2 * k.e) == 0;
    const int64_t size = static_cast<int64_t>(object_.size());
    for (size_t j = 0; j < pushes_.size() && !whole_rows; ++j)
      for (const auto& m : pushes_[j].members) {
        SCOPED_TRACE(testing::Message() << "block " << k.order[j] << " osd " << m.osd);
        EXPECT_GE(pushes_[j].piece, m.len);
        const tiering::BlockSpan span = tiering::RowBlocksInShareRange(
            m.off, m.len, k.e, 2, kBlock, ECIOHelper::GetECOsdSizeByEOF(size, k.e, 2, m.index), size);
        EXPECT_LE(span.first, k.order[j]);
        EXPECT_GE(span.last, k.order[j]);
      }
    const std::vector<std::string> cols = Columns(object_, k.e);
    // Stripe order: the group's list {kOsd, 4, 5} turned left by start.
    const uint16_t list[3] = {TierOsd::kOsd, 4, 5};
    for (uint32_t i = 0; i < 3; ++i) {
      const uint16_t o = list[(i + k.start) % 3];
      SCOPED_TRACE(testing::Message() << "column " << i << " osd " << o);
      std::string got = o == TierOsd::kOsd ? ReadAt(c->local_path(), 0, 1 << 20) : pushed_data_[o];
      EXPECT_EQ(got.size(), cols[i].size());
      EXPECT_TRUE(got == cols[i]) << "first difference at "
                                  << std::mismatch(got.begin(), got.end(), cols[i].begin(), cols[i].end()).first -
                                         got.begin();
    }
  }
}

// A block that shares a stripe row with a neighbour holding bytes not yet
// uploaded is not pushed: the object's copy of the neighbour's side of the
// row is old, and so would be the parity made from it. The fetch answers
// RedirtyData, the block stays unfilled, and nothing is written or pushed
// over the neighbour's bytes. With rows of 2 x 1536, block 0 ends inside
// row 2, which it shares with block 1; with rows of 2 x 6000 (longer than a
// block), block 1 shares row 0 with block 0 and row 1 with block 2, and
// block 3 shares nothing with it. Whole-row blocks share no row.
TEST_F(TierFetch, ANeighbourNotYetUploadedKeepsItsSideOfASharedRow) {
  struct Case {
    int32_t e;
    int64_t dirty;  // the neighbour marked dirty, -1 for none
    uint32_t fetched;
    ZarnErr want;
    int64_t data_end;  // where the data members' ranges end, -1 when not checked
  };
  const Case cases[] = {
      {1536, -1, 0, ZarnErr_OK, 3 * 1536},   {1536, 1, 0, ZarnErr_RedirtyData, -1},
      {1536, 0, 1, ZarnErr_RedirtyData, -1}, {6000, 0, 1, ZarnErr_RedirtyData, -1},
      {6000, 2, 1, ZarnErr_RedirtyData, -1}, {6000, 3, 1, ZarnErr_OK, 2 * 6000},
      {2048, 1, 0, ZarnErr_OK, kBlock / 2},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "e=" << k.e << " dirty " << k.dirty << " fetched " << k.fetched);
    const std::string eid = "NEIGHBOUR-0000000" + std::to_string(10 + n++);
    Seed(eid, object_, *ios_[0]);
    auto c = cache_->Get(TierOsd::kOsd, eid);
    ASSERT_EQ(c->Init(&where_, TierPlacement(TierOsd::kBucket, kBlock), kGroup), 0);
    c->SetEcInfo(k.e, 0, static_cast<int64_t>(object_.size()));
    if (k.dirty >= 0) c->BlockSetDirty(static_cast<uint32_t>(k.dirty));
    const std::string before = ReadAt(c->local_path(), 0, 1 << 20);
    pushes_.clear();
    pushed_data_.clear();
    ASSERT_EQ(Read(*c, k.fetched * kBlock + 7, 10), k.want);
    if (k.dirty >= 0) {
      EXPECT_EQ(c->BlockMapQuery(static_cast<uint32_t>(k.dirty), false)->flags.load(), BS::kFilledDirty);
    }
    if (k.want != ZarnErr_OK) {
      EXPECT_TRUE(pushes_.empty()) << "nothing pushed over the neighbour's side of the row";
      EXPECT_EQ(ReadAt(c->local_path(), 0, 1 << 20), before) << "nor written over it here";
      EXPECT_EQ(c->BlockMapQuery(k.fetched, false)->flags.load(), BS::kErased);
      continue;
    }
    ASSERT_EQ(pushes_.size(), 1u);
    const std::vector<std::string> cols = Columns(object_, k.e);
    for (const auto& m : pushes_[0].members) {
      SCOPED_TRACE(testing::Message() << "column " << m.index);
      if (k.data_end >= 0 && m.index < 2) {
        EXPECT_EQ(m.off + m.len, k.data_end);
      }
      EXPECT_TRUE(pushed_data_[m.osd].substr(static_cast<size_t>(m.off), static_cast<size_t>(m.len)) ==
                  cols[m.index].substr(static_cast<size_t>(m.off), static_cast<size_t>(m.len)))
          << "the member's range holds its column of the chunk";
    }
  }
}

TEST_F(TierFetch, FailuresLeaveTheBlockErased) {
  struct Case {
    const char* name;
    uint8_t get_status;
    int64_t short_get;
    uint8_t head_after;  // the re-head of a short read or an InvalidRange
    std::string etag;
    ZarnErr want;
  };
  const Case cases[] = {
      {"local io error", s3::S3Status::LocalIoError, -1, 0, "", ZarnErr_IoError},
      {"local no space", s3::S3Status::LocalNoSpace, -1, 0, "", ZarnErr_NoSpaceLeft},
      {"transient", s3::S3Status::S3Transient, -1, 0, "", ZarnErr_RpcSendFailed},
      {"aborted", s3::S3Status::TransferAborted, -1, 0, "", ZarnErr_Interrupted},
      {"not found", s3::S3Status::S3NotFound, -1, 0, "", ZarnErr_RemoteChanged},
      {"etag changed", s3::S3Status::EtagChanged, -1, 0, "", ZarnErr_RemoteChanged},
      {"server error", s3::S3Status::S3ServerError, -1, 0, "", ZarnErr_S3Error},
      {"short read, object unchanged", 0, 100, 0, "", ZarnErr_RpcSendFailed},
      {"short read, head fails", 0, 0, s3::S3Status::S3Timeout, "e1", ZarnErr_RpcSendFailed},
      {"short read, object changed", 0, 0, 0, "old", ZarnErr_RemoteChanged},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeS3IO& io = *ios_[0];
    std::string eid = "FAILING-0000000" + std::to_string(10 + n++);
    Seed(eid, object_, io);
    {
      std::lock_guard<std::mutex> g(io.mu);
      io.etags["ec/" + StorageTk::GetFileChunkPath(&where_, eid)] = "e1";
      io.get_status = 0;
      io.head_status = 0;
      io.short_get = -1;
    }
    FileS3Info s3i = TierPlacement(TierOsd::kBucket, kBlock);
    s3i.etag = k.etag;
    s3i.s3size = static_cast<int64_t>(object_.size());
    auto c = Chunk(eid, s3i);
    c->SetMetaS3ChunkSize(s3i.s3size);
    {
      std::lock_guard<std::mutex> g(io.mu);
      io.get_status = k.get_status;
      io.short_get = k.short_get;
      io.head_status = k.head_after;
    }
    size_t pushes = pushes_.size();
    EXPECT_EQ(Read(*c, 10, 100), k.want);
    EXPECT_EQ(c->BlockMapQuery(0, false)->flags.load(), BS::kErased);
    EXPECT_EQ(pushes_.size(), pushes) << "nothing pushed from bytes not read";
    EXPECT_FALSE(std::filesystem::exists(c->local_path())) << "nothing written";
  }
  {
    std::lock_guard<std::mutex> g(ios_[0]->mu);
    ios_[0]->get_status = 0;
    ios_[0]->head_status = 0;
    ios_[0]->short_get = -1;
  }
  const std::string eid = "FAILING-000000099";
  Seed(eid, object_, *ios_[0]);
  auto c = Chunk(eid);
  push_answer_ = ZarnErr_IoError;
  EXPECT_EQ(Read(*c, 10, 100), ZarnErr_IoError) << "a failed push fails the fill";
  EXPECT_EQ(c->BlockMapQuery(0, false)->flags.load(), BS::kErased);
  push_answer_ = ZarnErr_OK;
  EXPECT_EQ(Read(*c, 10, 100), ZarnErr_OK) << "and the next read fetches it again";
  EXPECT_EQ(c->BlockMapQuery(0, false)->flags.load(), BS::kFilled);
}

TEST_F(TierFetch, ObjectSizeFromTheHead) {
  struct Case {
    const char* name;
    uint32_t link;
    std::string key, etag;
    int64_t s3size;
    bool seeded;
    uint8_t head_status;
    ZarnErr want;  // of the range check: 11 when the block must be fetched
    int64_t size_after;
    int heads;
  };
  const int64_t full = static_cast<int64_t>(object_.size());
  const Case cases[] = {
      {"present", 0, "", "", -1, true, 0, LocalChunk::kNotLocal, full, 1},
      {"never uploaded", 0, "", "", -1, false, 0, ZarnErr_OK, 0, 1},
      {"uploaded, object gone", 0, "", "e1", -1, false, 0, ZarnErr_RemoteChanged, -1, 1},
      {"known size, object gone", 0, "", "", 5000, false, 0, ZarnErr_RemoteChanged, -1, 1},
      {"linked, object gone", 1, "lk/1", "", -1, false, 0, ZarnErr_RemoteChanged, -1, 1},
      {"linked, no key", 1, "", "", -1, true, 0, ZarnErr_OK, 0, 0},
      {"head transient", 0, "", "", -1, true, s3::S3Status::S3Transient, ZarnErr_RpcSendFailed, -1, 1},
      {"head timeout", 0, "", "", -1, true, s3::S3Status::S3Timeout, ZarnErr_RpcSendFailed, -1, 1},
      {"head failed", 0, "", "", -1, true, s3::S3Status::S3Failed, ZarnErr_S3Error, -1, 1},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto io = std::make_shared<FakeS3IO>();
    ios_ = {io};
    std::string eid = "SIZED-00000000" + std::to_string(10 + n++);
    if (k.seeded) Seed(eid, object_, *io);
    io->head_status = k.head_status;
    FileS3Info s3i = TierPlacement(TierOsd::kBucket, kBlock);
    s3i.link = k.link;
    s3i.key = k.key;
    s3i.etag = k.etag;
    s3i.s3size = k.s3size;
    auto c = Chunk(eid, s3i);
    EXPECT_EQ(c->CheckRangeLocation(0, 10, 0, 2, true, nullptr), k.want);
    EXPECT_EQ(c->s3chunk_size(), k.size_after);
    EXPECT_EQ(io->heads.load(), k.heads);
    if (k.size_after >= 0) {
      tiering::details::Meta stored;
      ASSERT_TRUE(stored.Unpack(osd_.Stored(c->key())) || k.heads == 0);
      if (k.heads) {
        EXPECT_EQ(stored.s3chunk_size.load(), k.size_after) << "the size is saved";
      }
    }
  }
}

TEST_F(TierFetch, RoutesFallBackToTheSecondBucket) {
  S3BucketCfg second;
  second.bucket_id = 8;
  second.host = "127.0.0.1:2";
  second.bucket_name = "b2";
  second.type = 2;
  second.is_valid = true;
  osd_.store.AddS3BucketCfg(8, second);
  auto first = std::make_shared<FakeS3IO>();
  auto backup = std::make_shared<FakeS3IO>();
  struct Case {
    const char* name;
    uint8_t default_get;  // 0 with the object seeded
    uint8_t store_state;
    bool second_has;
    ZarnErr want;
    const char* ior;
  };
  const Case cases[] = {
      {"default answers", 0, S3BucketState_Up, true, ZarnErr_OK, "(0,0,default)"},
      {"default fails, backup answers", s3::S3Status::S3Failed, S3BucketState_Up, true, ZarnErr_OK,
       "(129,0,backup)"},
      {"default missing, backup answers", s3::S3Status::S3NotFound, S3BucketState_Up, true, ZarnErr_OK,
       "(134,0,backup)"},
      {"local failure is not retried", s3::S3Status::LocalNoSpace, S3BucketState_Up, true, ZarnErr_NoSpaceLeft,
       "(4,4,default)"},
      {"default down", 0, S3BucketState_Down, true, ZarnErr_OK, "(1,0,backup)"},
      {"default manually down", 0, S3BucketState_ManuallyDown, true, ZarnErr_OK, "(1,0,backup)"},
      {"default fails, backup lacks it", s3::S3Status::S3ServerError, S3BucketState_Up, false, ZarnErr_S3Error,
       "(131,134,backup)"},
      {"default down, backup lacks it", 0, S3BucketState_Down, false, ZarnErr_RpcSendFailed, "(1,134,backup)"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    first = std::make_shared<FakeS3IO>();
    backup = std::make_shared<FakeS3IO>();
    ios_ = {first, backup};
    next_io_ = 0;
    std::string eid = "ROUTED-0000000" + std::to_string(10 + n++);
    Seed(eid, object_, *first);
    if (k.second_has) Seed(eid, object_, *backup);
    first->get_status = k.default_get;
    SetDefaultState(k.store_state);
    FileS3Info s3i = TierPlacement(TierOsd::kBucket, kBlock);
    s3i.buckets.second_bucket_id = 8;
    s3i.s3size = static_cast<int64_t>(object_.size());
    auto c = Chunk(eid, s3i);
    c->SetMetaS3ChunkSize(s3i.s3size);
    tiering::ReadFromS3Info info;
    EXPECT_EQ(Read(*c, 10, 100, &info), k.want);
    if (k.want == ZarnErr_OK) {
      EXPECT_EQ(std::string(info.buf + 10, 100), object_.substr(10, 100)) << "the block from its start";
    }
    tiering::S3Free(info.buf);
    EXPECT_TRUE(log.Contains(std::string("ior=") + k.ior)) << log.Text();
  }
  SetDefaultState(S3BucketState_Up);
  tiering::RouteIO::Result r{1, 1, true};
  EXPECT_EQ(r.ToStr(), "(1,1,default)");
}

TEST_F(TierFetch, OneFillerPerBlockAndABudgetPerOsd) {
  const std::string eid = "RACING-0000000001";
  FakeS3IO& io = *ios_[0];
  Seed(eid, object_, io);
  auto c = Chunk(eid);
  c->SetMetaS3ChunkSize(static_cast<int64_t>(object_.size()));
  io.gate_closed = true;
  auto first = std::async(std::launch::async, [&] { return Read(*c, 10, 10); });
  while (io.gets_waiting.load() == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] {
    tiering::ReadFromS3Info info;
    ZarnErr e = Read(*c, 100, 10, &info);
    return std::make_pair(e, info.buf == nullptr);
  });
  while (c->BlockMapQuery(0, false)->flags.load() != BS::kFilling) std::this_thread::yield();
  io.Open();
  EXPECT_EQ(first.get(), ZarnErr_OK);
  auto [e2, no_buf] = second.get();
  EXPECT_EQ(e2, ZarnErr_OK) << "the waiter finds the block local";
  EXPECT_TRUE(no_buf) << "and reads it from the cache file";
  EXPECT_EQ(io.gets.load(), 1);

  // With 8 workers four controlled fetches run; a fifth is told to retry
  // with its block erased, while a preload still fetches.
  ASSERT_EQ(ctl_.get_limit, 4u);
  io.gate_closed = true;
  std::vector<std::future<ZarnErr>> running;
  for (int b = 0; b < 3; ++b)
    running.push_back(std::async(std::launch::async, [&, b] { return Read(*c, (b + 1) * kBlock, 10); }));
  const std::string eid2 = "RACING-0000000002";
  Seed(eid2, object_, io);
  auto c2 = Chunk(eid2);
  c2->SetMetaS3ChunkSize(static_cast<int64_t>(object_.size()));
  running.push_back(std::async(std::launch::async, [&] { return Read(*c2, 0, 10); }));
  while (io.gets_waiting.load() < 4) std::this_thread::yield();
  EXPECT_EQ(Read(*c2, kBlock, 10), ZarnErr_RpcSendFailed);
  EXPECT_EQ(c2->BlockMapQuery(1, false)->flags.load(), BS::kErased);
  auto preload = std::async(std::launch::async,
                            [&] { return c2->GetRange(kBlock, 10, kBlock, false, true, false, nullptr); });
  while (io.gets_waiting.load() < 5) std::this_thread::yield();
  io.Open();
  for (auto& f : running) EXPECT_EQ(f.get(), ZarnErr_OK);
  EXPECT_EQ(preload.get(), ZarnErr_OK);
  EXPECT_EQ(ctl_.getting.load(), 0u);

  ctl_.SetFromWorkers(1);
  EXPECT_EQ(ctl_.get_limit, 1u) << "a daemon with workers always has a budget";
}

TEST_F(TierFetch, MemoryReadsLeaveTheCacheAlone) {
  const std::string eid = "MEMORY-0000000001";
  Seed(eid, object_, *ios_[0]);
  auto c = Chunk(eid);
  char* out = nullptr;
  int64_t out_len = 0;
  ASSERT_EQ(c->GetRealRangeToBuffer(kBlock + 100, 300, kBlock + 100, &out, out_len), ZarnErr_OK);
  ASSERT_EQ(out_len, 300);
  EXPECT_EQ(std::string(out, 300), object_.substr(kBlock + 100, 300));
  tiering::S3Free(out);
  out = nullptr;
  ASSERT_EQ(c->GetRangeToBuffer(3 * kBlock, 10, 3 * kBlock, &out, out_len), ZarnErr_OK);
  EXPECT_EQ(out_len, kBlock / 2) << "the whole (short) block";
  EXPECT_EQ(std::string(out, out_len), object_.substr(3 * kBlock));
  tiering::S3Free(out);
  EXPECT_FALSE(std::filesystem::exists(c->local_path()));
  EXPECT_EQ(c->BlockMapQuery(1, false)->flags.load(), BS::kEmpty);
  EXPECT_TRUE(pushes_.empty());

  // A member's column read of a stripe: this osd's bytes only.
  out = nullptr;
  ASSERT_EQ(c->GetRealRangeToBuffer(0, 2 * kE, 0, &out, out_len, 1, 2, true, true), ZarnErr_OK);
  std::string col = Shares(object_.substr(0, kBlock))[1];
  ASSERT_EQ(out_len, 2 * kE);
  EXPECT_EQ(std::string(out, out_len), col);
  tiering::S3Free(out);

  ASSERT_EQ(Read(*c, 0, 10), ZarnErr_OK);
  int64_t len = 50;
  out = nullptr;
  ASSERT_EQ(c->GetBlockToBuffer(0, 0, len, &out), ZarnErr_OK);
  EXPECT_EQ(len, -1) << "a filled block is read from the cache file";
  EXPECT_EQ(out, nullptr);
}

// With rows of 2 x 1536, row 2 (object bytes 6144 to 9216) is shared by
// blocks 0 and 1, and row 4 lies in block 1 alone. A member's column read
// of an osd that must not grow its cache is served from the cache file only
// when every block its rows touch is filled; else it comes from the object,
// the whole rows it needs, unless one of those blocks holds bytes not yet
// uploaded, whose copy in the object is old: then the read is refused as
// not local. With whole rows of 2 x 2048, a read that starts near the end
// of a column's block reaches into the next row.
TEST_F(TierFetch, AMemberColumnReadOfSharedRowsIsLocalOnlyWhenAllTheirBlocksAre) {
  struct Case {
    const char* name;
    int64_t e, off, len;
    std::vector<uint32_t> filled;
    bool local;
    std::vector<uint32_t> dirty = {};
    ZarnErr want = ZarnErr_OK;
  };
  const Case cases[] = {
      {"rows 2 to 4, block 1 empty", 1536, 2 * 1536, 3 * 1536, {0}, false},
      {"the shared row alone, block 1 empty", 1536, 2 * 1536, 1536, {0}, false},
      {"the shared row alone, block 0 empty", 1536, 2 * 1536 + 100, 200, {1}, false},
      {"rows 2 to 4, both blocks filled", 1536, 2 * 1536, 3 * 1536, {0, 1}, true},
      {"rows 0 and 1, block 0 filled", 1536, 0, 2 * 1536, {0}, true},
      {"the shared row, block 0 dirty, block 1 empty",
       1536,
       2 * 1536,
       1536,
       {},
       false,
       {0},
       LocalChunk::kNotLocal},
      {"whole rows, a read across a row's end", 2048, 2000, 200, {}, false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t E = k.e;
    const std::string col = Columns(object_, E)[1];
    const std::string eid = "COLREAD-00000000" + std::to_string(10 + n++);
    Seed(eid, object_, *ios_[0]);
    auto c = cache_->Get(TierOsd::kOsd, eid);
    ASSERT_EQ(c->Init(&where_, TierPlacement(TierOsd::kBucket, kBlock), kGroup), 0);
    c->SetEcInfo(static_cast<int32_t>(E), 0, static_cast<int64_t>(object_.size()));
    c->SetMetaS3ChunkSize(static_cast<int64_t>(object_.size()));
    for (uint32_t b : k.filled) c->BlockSetFilled(c->BlockMapQuery(b, true), false);
    for (uint32_t b : k.dirty) c->BlockSetDirty(b);
    char* out = nullptr;
    int64_t out_len = 0;
    const int64_t s3_off = (k.off / E) * 2 * E;
    ASSERT_EQ(c->GetRealRangeToBuffer(k.off, k.len, s3_off, &out, out_len, 1, 2, true, true), k.want);
    if (k.want != ZarnErr_OK) {
      EXPECT_EQ(out, nullptr) << "nothing read from the object";
      continue;
    }
    if (k.local) {
      EXPECT_EQ(out_len, -1);
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_EQ(out_len, k.len);
    EXPECT_TRUE(std::string(out, static_cast<size_t>(out_len)) ==
                col.substr(static_cast<size_t>(k.off), static_cast<size_t>(k.len)));
    tiering::S3Free(out);
  }
}

}  // namespace
