// The pool store in etcd: one record of every pool.
#include "cluster/maps/pool_store.h"

#include <mutex>

#include "common/logger.h"

namespace {
// The pool layout that the record is written in.
constexpr int kRecordFormat = 6;
}  // namespace

bool PoolStore::EncodeUnlocked(std::string& out) const {
  Encoder measure;
  measure % static_cast<uint64_t>(pools_.size());
  for (const auto& [id, pool] : pools_) Pool::EncodeFmt(kRecordFormat, pool, measure);
  out.assign(measure.length(), '\0');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  enc % static_cast<uint64_t>(pools_.size());
  for (const auto& [id, pool] : pools_) Pool::EncodeFmt(kRecordFormat, pool, enc);
  if (enc.Failed() || enc.length() != out.size()) {
    ZLOG_ERR(LogTopic::Pool, "Failed to encode pool mappings");
    out.clear();
    return false;
  }
  return true;
}

void PoolStore::Decode(Decoder& dec, int fmt) {
  uint64_t count = 0;
  dec % count;
  if (dec.Failed()) count = 0;
  pools_.clear();
  for (uint64_t i = 0; i < count; i++) {
    std::shared_ptr<Pool> pool = MakePool();
    if (!pool->InitFromDesBuf(dec, fmt)) break;
    pools_[pool->GetId()] = std::move(pool);
  }
}
