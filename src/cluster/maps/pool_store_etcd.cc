// The pool store in etcd: one record of every pool.
#include "cluster/maps/pool_store.h"

#include <mutex>

#include "cluster/maps/map_etcd_calls.h"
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

ZarnErr PoolStore::SaveToETCD() {
  std::shared_lock lk(lock_);
  std::string record;
  if (!EncodeUnlocked(record)) return ZarnErr_InternalError;
  map_etcd::Reply r = map_etcd::Set(client_, &etcd::ETCDClient::pool_key, record);
  if (r.no_client) return r.err();
  // Cleared once the write was tried, whatever came of it: the owner learns
  // of a failure from the answer.
  dirty_.store(false);
  if (r.ok()) return ZarnErr_OK;
  ZLOG_ERR(LogTopic::Pool, "Failed to save pool mappings");
  return r.err();
}

ZarnErr PoolStore::LoadFromETCD(int fmt) {
  std::unique_lock lk(lock_);
  map_etcd::Reply r =
      map_etcd::GetMovingLegacy(client_, &etcd::ETCDClient::pool_key, &etcd::ETCDClient::pool_legacy_key);
  if (!r.ok()) return r.err();
  if (r.value.empty()) return ZarnErr_OK;
  if (r.value.size() > UINT32_MAX) {
    ZLOG_ERR(LogTopic::Pool, "Failed to decode pool mappings");
    return ZarnErr_InternalError;
  }
  Decoder dec(r.value.data(), static_cast<uint32_t>(r.value.size()));
  Decode(dec, fmt);
  if (dec.Failed()) {
    ZLOG_ERR(LogTopic::Pool, "Failed to decode pool mappings");
    return ZarnErr_InternalError;
  }
  return ZarnErr_OK;
}
