#include "tiering/local_chunk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/tier_fixture.h"

namespace {

using tiering::LocalChunk;
using tiering::LocalChunkCache;
using BS = LocalChunk::BlockStatus;

constexpr const char* kEid = "5F3C9D21-A1B2-7";

PathInfo Where() { return PathInfo{0x10, "1-5F3C9D21-1"}; }

class TierChunk : public ::testing::Test {
 protected:
  TierOsd osd_;
  LocalChunkCache cache_{osd_.env};
  PathInfo where_ = Where();

  std::shared_ptr<LocalChunk> Bound(uint32_t strip = 4096) {
    auto c = cache_.Get(TierOsd::kOsd, kEid);
    EXPECT_EQ(c->Init(&where_, TierPlacement(TierOsd::kBucket, strip), 5), 0);
    return c;
  }
};

TEST_F(TierChunk, CacheHandsOutOneLiveObjectPerKey) {
  LogCapture log;
  auto a = cache_.Get(TierOsd::kOsd, kEid);
  auto b = cache_.Get(TierOsd::kOsd, kEid);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->key(), std::string(kEid) + "_3");
  EXPECT_NE(cache_.Get(4, kEid).get(), a.get()) << "another osd, another object";
  EXPECT_EQ(cache_.LiveCount(), 1u) << "the osd 4 object went with its only holder";
  a->meta().s3valid = 77;
  a.reset();
  b.reset();
  EXPECT_EQ(cache_.LiveCount(), 0u);
  EXPECT_EQ(cache_.Get(TierOsd::kOsd, kEid)->s3valid(), -1) << "the last holder evicted it";

  std::vector<std::thread> threads;
  std::vector<LocalChunk*> seen(8);
  std::vector<std::shared_ptr<LocalChunk>> held(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto c = cache_.Get(TierOsd::kOsd, "CONCURRENT-00000001");
        if (i == 199) held[t] = c;
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(held[t].get(), held[0].get());
  size_t inserted = 0;
  for (const auto& line : log.Lines())
    if (line.find("Inserted map for osd=") != std::string::npos) ++inserted;
  EXPECT_EQ(inserted, 2u) << "one per new osd";
}

TEST_F(TierChunk, InitBindsAndRefuses) {
  {
    auto c = Bound(4096);
    EXPECT_TRUE(c->inited());
    EXPECT_EQ(c->block_size(), 4096);
    EXPECT_EQ(c->s3_key(), "ec/" + StorageTk::GetFileChunkPath(&where_, kEid));
    EXPECT_EQ(c->local_path(), osd_.dir / "osd" + "/ec/" + StorageTk::GetFileChunkPath(&where_, kEid));
    EXPECT_EQ(osd_.Stored(c->key()), "") << "binding alone writes no record";
    c->BlockMapQuery(2, true);
    EXPECT_EQ(osd_.Stored(c->key()).size(), 80u) << "the first entry saves the record first";
    c->meta().block_size = 8192;
    ASSERT_EQ(c->MetaSave(false, false), 0);
  }
  {
    LogCapture log;
    auto c = cache_.Get(TierOsd::kOsd, kEid);
    ASSERT_EQ(c->Init(&where_, TierPlacement(TierOsd::kBucket, 4096), 5), 0);
    EXPECT_EQ(c->block_size(), 8192) << "the recorded block size wins";
    EXPECT_TRUE(log.Contains("Ignore a different block size=4096 orig=8192"));
    EXPECT_EQ(c->BlockMapSize(), 1u);
  }

  FileS3Info linked = TierPlacement();
  linked.link = 1;
  linked.key = "links/obj-1";
  auto l = cache_.Get(TierOsd::kOsd, "LINKED-0000000001");
  ASSERT_EQ(l->Init(&where_, linked, 5), 0);
  EXPECT_EQ(l->s3_key(), "links/obj-1");
  linked.key.clear();
  auto l2 = cache_.Get(TierOsd::kOsd, "LINKED-0000000002");
  ASSERT_EQ(l2->Init(&where_, linked, 5), 0);
  EXPECT_EQ(l2->s3_key().rfind("ec/", 0), 0u);

  struct Bad {
    const char* name;
    const char* eid;
    PathInfo where;
    FileS3Info s3i;
    int want;
  };
  const Bad bad[] = {
      {"no default bucket", "REFUSED-000000001", Where(), TierPlacement(0), 22},
      {"unknown bucket", "REFUSED-000000002", Where(), TierPlacement(99), 2},
      {"strip 0 and no record", "REFUSED-000000003", Where(), TierPlacement(TierOsd::kBucket, 0), 22},
      {"dot-dot chunk id", "..", Where(), TierPlacement(), 22},
      {"chunk id with a slash", "../../../../etc/x", Where(), TierPlacement(), 22},
      {"parent id with a slash", "REFUSED-000000004", PathInfo{0x10, "a/../../b"}, TierPlacement(), 22},
  };
  for (const Bad& b : bad) {
    auto c = cache_.Get(TierOsd::kOsd, b.eid);
    EXPECT_EQ(c->Init(&b.where, b.s3i, 5), b.want) << b.name;
    EXPECT_FALSE(c->inited()) << b.name;
    EXPECT_EQ(osd_.Stored(c->key()), "") << b.name;
  }
  EXPECT_FALSE(std::filesystem::exists(osd_.dir / "etc"));
  auto again = cache_.Get(TierOsd::kOsd, "REFUSED-000000003");
  EXPECT_EQ(again->Init(&where_, TierPlacement(), 5), 0) << "a failed Init leaves the chunk to try again";
}

TEST_F(TierChunk, InitMetaLoadsWithoutARoute) {
  auto c = cache_.Get(TierOsd::kOsd, kEid);
  EXPECT_EQ(c->InitMeta(&where_, 5, 0, -1), 2) << "no record";
  EXPECT_FALSE(c->meta_inited());
  auto bad = cache_.Get(TierOsd::kOsd, "../x");
  EXPECT_EQ(bad->InitMeta(nullptr, 5, 0, -1), 22);
  {
    auto b = Bound();
    b->BlockMapQuery(0, true);
    ASSERT_EQ(b->SetChunkNeedUpload(false, true), 0);
    EXPECT_EQ(b->flags(), 3u) << "the save adds both flags again";
    EXPECT_EQ(b->InitMeta(nullptr, 5, 4096, 100), 0);
    EXPECT_EQ(b->s3valid(), 100) << "a bound chunk still takes the valid length";
    std::promise<void> held, done;
    std::thread holder([&] {
      std::unique_lock<std::shared_mutex> busy(b->chunk_lock());
      held.set_value();
      done.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_EQ(b->InitMeta(nullptr, 0, 4096, 100), 11) << "a busy chunk lock is not waited for";
    done.set_value();
    holder.join();
  }
  c.reset();
  auto fresh = cache_.Get(TierOsd::kOsd, kEid);
  ASSERT_EQ(fresh->InitMeta(nullptr, 0, 0, -1), 0);
  EXPECT_TRUE(fresh->meta_inited());
  EXPECT_FALSE(fresh->inited());
  EXPECT_EQ(fresh->flags(), 3u);
  EXPECT_EQ(fresh->block_size(), 4096);
}

// The clean check binds the chunk to the buckets it names: buckets the S3
// store does not hold (or holds for another back-end) answer the binding's
// error, never a clean chunk.
TEST_F(TierChunk, CleanCheckAnswersTheBindingsError) {
  S3BucketCfg other;
  other.bucket_id = 8;
  other.host = "127.0.0.1:1";
  other.bucket_name = "o";
  other.type = 1;
  other.is_valid = true;
  osd_.store.AddS3BucketCfg(8, other);
  auto seed = [&](const char* eid, uint64_t flags, int64_t block_size) {
    tiering::details::Meta m;
    m.flags = flags;
    m.block_size = block_size;
    ASSERT_EQ(osd_.kv->Put(kv::kChunkState, std::string(eid) + "_3", m.Pack()), ZarnErr_OK);
  };
  seed("CLEAN-000000000001", tiering::details::Meta::kNeedUpload, 4096);
  seed("DIRTY-000000000002", tiering::details::Meta::kDirty, 4096);
  seed("NOSIZE-00000000003", tiering::details::Meta::kDirty, 0);
  ASSERT_EQ(osd_.kv->Put(kv::kChunkState, "BROKEN-00000000004_3", "x"), ZarnErr_OK);

  struct Case {
    const char* name;
    const char* eid;
    uint32_t default_bucket;
    uint32_t second_bucket;
    int result;
    bool clean;
    bool bound;
  };
  const Case cases[] = {
      {"clean record", "CLEAN-000000000001", TierOsd::kBucket, 0, 0, true, true},
      {"dirty record", "DIRTY-000000000002", TierOsd::kBucket, 0, 0, false, true},
      {"no record", "NEVER-000000000005", TierOsd::kBucket, 0, 0, true, false},
      {"record without a block size", "NOSIZE-00000000003", TierOsd::kBucket, 0, 0, false, false},
      {"undecodable record", "BROKEN-00000000004", TierOsd::kBucket, 0, 22, false, false},
      {"default bucket not in the store", "CLEAN-000000000001", 99, 0, 2, false, false},
      {"second bucket not in the store", "CLEAN-000000000001", TierOsd::kBucket, 99, 2, false, false},
      {"bucket of another back-end", "CLEAN-000000000001", 8, 0, 2, false, false},
      {"no default bucket", "CLEAN-000000000001", 0, 0, 22, false, false},
      {"chunk id with a slash", "../x", TierOsd::kBucket, 0, 22, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object each time: the cache drops the last one with its holder.
    auto chunk = cache_.Get(TierOsd::kOsd, c.eid);
    S3BucketInfo b;
    b.default_bucket_id = c.default_bucket;
    b.second_bucket_id = c.second_bucket;
    auto [result, clean] = chunk->CheckClean(where_, b, 5);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(clean, c.clean);
    EXPECT_EQ(chunk->inited(), c.bound);
  }
  EXPECT_EQ(osd_.Stored("NEVER-000000000005_3"), "") << "a check writes no record";
}

TEST_F(TierChunk, ResetRefreshAndRemove) {
  auto c = Bound();
  c->SetEcInfo(1024, 1, 9000);
  c->BlockSetDirty(0);
  c->BlockSetDirty(1);
  c->SetMetaProjquotaID(12);
  ASSERT_EQ(c->MetaSave(true, false), 0);
  ASSERT_EQ(c->MetaRefresh(5000), 0);
  EXPECT_EQ(c->BlockMapSize(), 0u);
  EXPECT_EQ(c->block_size(), 4096);
  EXPECT_EQ(c->ec_block_size(), 1024);
  EXPECT_EQ(c->ec_eof(), 9000);
  EXPECT_EQ(c->flags(), 0u);
  EXPECT_EQ(c->project_id(), 0u);
  tiering::details::Meta stored;
  ASSERT_TRUE(stored.Unpack(osd_.Stored(c->key())));
  EXPECT_EQ(stored.s3chunk_size.load(), 5000);
  EXPECT_TRUE(stored.bmap.empty());

  // A reset leaves the chunk unbound: the next request's placement (the
  // object's new ETag and size) is the one the chunk is bound to.
  EXPECT_FALSE(c->inited());
  EXPECT_FALSE(c->meta_inited());
  FileS3Info next = TierPlacement();
  next.etag = "etag-2";
  next.s3size = 5000;
  ASSERT_EQ(c->Init(&where_, next, 5), 0);
  EXPECT_EQ(c->s3i().etag, "etag-2");
  EXPECT_EQ(c->s3chunk_size(), 5000) << "the refreshed record is loaded";

  c->BlockSetDirty(3);
  ASSERT_EQ(c->Remove(), 0);
  EXPECT_EQ(osd_.Stored(c->key()), "");
  EXPECT_EQ(c->BlockMapSize(), 0u);
  EXPECT_FALSE(c->inited());
  next.etag = "etag-3";
  next.s3size = 7000;
  ASSERT_EQ(c->Init(&where_, next, 5), 0);
  EXPECT_EQ(c->s3i().etag, "etag-3");
  EXPECT_EQ(c->s3i().s3size, 7000);
  EXPECT_EQ(c->block_size(), 4096);

  c->BlockSetDirty(3);
  osd_.kv->CloseDB();
  EXPECT_NE(c->Remove(), 0) << "a failed delete is answered";
  EXPECT_EQ(c->BlockMapSize(), 0u) << "and the record is reset all the same";
  EXPECT_NE(c->MetaSave(false, false), 0);
}

// The osd's store syncs every write: a save of the bytes it already holds
// is not written, anything else is, and so is every save once the stored
// bytes are not known (a removed record, another store).
TEST_F(TierChunk, SavesWriteOnlyWhatTheStoreLacks) {
  auto c = Bound();
  uint64_t w = osd_.Writes();
  auto wrote = [&] {
    const uint64_t now = osd_.Writes();
    const uint64_t n = now - w;
    w = now;
    return n;
  };
  c->SetMetaS3ChunkSize(5000);
  EXPECT_EQ(wrote(), 1u) << "a new size";
  c->SetMetaS3ChunkSize(5000);
  EXPECT_EQ(c->SetChunkNeedUpload(false, false), 0);
  c->Close();
  EXPECT_EQ(wrote(), 0u) << "the same size, bit and record again";
  EXPECT_EQ(c->SetChunkNeedUpload(true, false), 0);
  c->BlockSetDirty(2);
  c->Close();
  EXPECT_EQ(wrote(), 2u);
  tiering::details::Meta stored;
  ASSERT_TRUE(stored.Unpack(osd_.Stored(c->key())));
  EXPECT_EQ(stored.s3chunk_size.load(), 5000);
  EXPECT_EQ(stored.bmap.size(), 1u);

  // A new object of the chunk knows the bytes it loaded.
  c.reset();
  c = Bound();
  c->SetMetaS3ChunkSize(5000);
  EXPECT_EQ(wrote(), 0u);
  ASSERT_EQ(c->Remove(), 0);
  w = osd_.Writes();
  c->SetMetaS3ChunkSize(-1);
  EXPECT_EQ(wrote(), 1u) << "the reset record is written back after a removal";
  EXPECT_NE(osd_.Stored(c->key()), "");

  // The osd's store replaced (a rebuilt store has none of the records).
  osd_.ReopenKV();
  ASSERT_TRUE(osd_.kv);
  std::string before;
  ASSERT_EQ(osd_.kv->Get(kv::kChunkState, c->key(), &before), ZarnErr_OK);
  ASSERT_EQ(osd_.kv->Delete(kv::kChunkState, c->key()), ZarnErr_OK);
  w = osd_.Writes();
  c->Close();
  EXPECT_EQ(wrote(), 1u);
  EXPECT_EQ(osd_.Stored(c->key()), before);
}

TEST_F(TierChunk, BlockOperations) {
  auto c = Bound(4096);
  LogCapture log;
  for (uint32_t i = 0; i < 6; ++i) {
    BS* bs = c->BlockMapQuery(i, true);
    ASSERT_TRUE(bs->TrySetFilling(false, nullptr).first);
    c->BlockSetFilled(bs, i == 1);
  }
  EXPECT_EQ(c->meta().BlockMapToStr(), "0=8 1=10 2=8 3=8 4=8 5=8 ");
  EXPECT_FALSE(log.Contains("Unexpected flags"));
  c->BlockSetFilled(c->BlockMapQuery(0, false), false);
  EXPECT_TRUE(log.Contains("Unexpected flags bst=(i=0 flags=8)")) << "a fill over a filled block is logged";

  c->BlockMapTrunc(6 * 4096 - 1);
  EXPECT_EQ(osd_.Stored(c->key()).size(), 80u) << "nothing past the last block: no save";
  c->BlockMapTrunc(2 * 4096 + 5);
  EXPECT_EQ(c->meta().BlockMapToStr(), "0=8 1=10 2=8 3=1 4=1 5=1 ");
  tiering::details::Meta stored;
  ASSERT_TRUE(stored.Unpack(osd_.Stored(c->key())));
  EXPECT_EQ(stored.BlockMapToStr(), "0=8 1=10 2=8 3=1 4=1 5=1 ") << "saved once";

  c->MetaBlockSetFlags(4 * 4096 + 1, BS::kFilling);
  EXPECT_EQ(c->BlockMapQuery(4, false)->flags.load(), BS::kErased) << "a status without 8 changes nothing";
  c->MetaBlockSetFlags(4 * 4096 + 1, BS::kFilledDirty);
  EXPECT_EQ(c->BlockMapQuery(4, false)->flags.load(), BS::kFilledDirty);
  EXPECT_EQ(c->flags(), 3u) << "a dirty status marks the chunk dirty";

  BS* b5 = c->BlockMapQuery(5, false);
  b5->flags = BS::kIoResync;
  BS* b7 = c->BlockMapQuery(7, true);
  b7->flags = BS::kFilling;
  struct Empty {
    int64_t off;
    bool empty;
  };
  const Empty empties[] = {{0, false},       {4096 + 9, false}, {3 * 4096, true},
                           {5 * 4096, true}, {7 * 4096, true},  {100 * 4096, true}};
  for (const Empty& e : empties) EXPECT_EQ(c->CheckBlockEmpty(e.off), e.empty) << e.off;

  struct Align {
    int64_t in, start, end;
  };
  const Align aligns[] = {{0, 0, 0}, {1, 0, 4095}, {4096, 4096, 4095}, {4097, 4096, 8191}};
  for (const Align& a : aligns) {
    EXPECT_EQ(c->AlignStartOffset(a.in), a.start) << a.in;
    EXPECT_EQ(c->AlignEndOffset(a.in), a.end) << a.in;
  }
  EXPECT_EQ(c->BlockIndex(8191), 1);
}

TEST_F(TierChunk, WaitersAreWokenByEveryStatusChange) {
  auto c = Bound();
  BS* bs = c->BlockMapQuery(0, true);
  ASSERT_EQ(bs->TrySetFilling(false, nullptr), std::make_pair(true, false));
  std::thread waiter([&] {
    std::unique_lock<std::mutex> g(bs->mu);
    bs->cv.wait(g, [&] { return bs->flags.load() != BS::kFilling; });
  });
  c->BlockSetFilled(bs, false);
  waiter.join();
  EXPECT_EQ(bs->flags.load(), BS::kFilled);
}

}  // namespace
