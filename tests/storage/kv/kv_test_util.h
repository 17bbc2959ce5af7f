// Opens a LocalKV (or a subclass) in a scratch directory with the four
// families of an osd store, the S3 merge operator on its family.
#pragma once

#include <memory>
#include <string>

#include <rocksdb/env.h>

#include "storage/kv/local_kv.h"
#include "storage/kv/s3_quota_calculator.h"

inline void ConfigureTestKV(LocalKV& kv, const std::string& path, rocksdb::Env* env = nullptr) {
  kv.path_ = path;
  kv.options_.create_if_missing = true;
  kv.options_.create_missing_column_families = true;
  kv.options_.wal_dir = path + "/" + LocalKV::kWal;
  if (env != nullptr) kv.options_.env = env;
  kv.cf_descs_.clear();
  for (int i = 0; i < kv::kOssCfCount; ++i) {
    rocksdb::ColumnFamilyOptions cfo(kv.options_);
    if (i == kv::kS3Quota) cfo.merge_operator = std::make_shared<S3QuotaCalculator>();
    kv.cf_descs_.emplace_back(kv::kOssCfNames[i], cfo);
  }
}

inline std::string Le64(int64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
  return out;
}

inline int64_t FromLe64(const std::string& s) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return static_cast<int64_t>(v);
}
