// One local osd for the tiered-chunk tests: a data directory and a real
// RocksDB with the osd families under a scratch folder, an S3 store with
// bucket 7 (type 2), and the environment a LocalChunkCache is built from.
// The store can be closed and reopened to show what a restart keeps, and
// counts the keys written to it.
#pragma once

#include <memory>
#include <string>

#include <sys/stat.h>

#include <rocksdb/statistics.h>

#include "s3/s3_store.h"
#include "storage/kv/kv_test_util.h"
#include "storage/kv/local_kv.h"
#include "support/test_dir.h"
#include "tiering/local_chunk_cache.h"

struct TierOsd {
  static constexpr uint16_t kOsd = 3;
  static constexpr uint32_t kBucket = 7;

  TestDir dir;
  std::shared_ptr<LocalKV> kv;
  s3::S3Store store;
  tiering::TieringEnv env;

  TierOsd() {
    ::mkdir((dir / "osd").c_str(), 0755);
    OpenKV();
    S3BucketCfg cfg;
    cfg.bucket_id = kBucket;
    cfg.host = "127.0.0.1:1";
    cfg.bucket_name = "b";
    cfg.type = 2;
    cfg.protocol = 1;
    cfg.is_valid = true;
    store.AddS3BucketCfg(kBucket, cfg);
    env.osd_path = [this](uint16_t osd, std::string* out) {
      if (osd != kOsd) return false;
      *out = dir / "osd";
      return true;
    };
    env.osd_kv = [this](uint16_t osd) { return osd == kOsd ? kv : nullptr; };
    env.route.store = &store;
  }

  void OpenKV() {
    kv = std::make_shared<LocalKV>();
    ConfigureTestKV(*kv, dir / "kv");
    kv->options_.statistics = rocksdb::CreateDBStatistics();
    if (kv->OpenDB() != ZarnErr_OK) kv.reset();
  }
  // Closes the store and opens it again, as a restart would.
  void ReopenKV() {
    kv->CloseDB();
    kv.reset();
    OpenKV();
  }
  // Keys written to the store since it was opened.
  uint64_t Writes() const { return kv->options_.statistics->getTickerCount(rocksdb::NUMBER_KEYS_WRITTEN); }
  std::string Stored(const std::string& key) {
    std::string v;
    return kv->Get(kv::kChunkState, key, &v) == ZarnErr_OK ? v : std::string();
  }
};

inline FileS3Info TierPlacement(uint32_t bucket = TierOsd::kBucket, uint32_t strip = 4096) {
  FileS3Info s;
  s.buckets.default_bucket_id = bucket;
  s.ons3 = 1;
  s.strip = strip;
  return s;
}
