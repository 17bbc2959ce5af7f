#include "storage/kv/s3_quota_calculator.h"

#include <cstdint>
#include <cstring>

#include "common/logger.h"

namespace {

int64_t DecodeLe64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<int64_t>(v);
}

std::string EncodeLe64(int64_t value) {
  auto v = static_cast<uint64_t>(value);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

// A short side never ends the merge with false (RocksDB would turn that into
// a Corruption of the whole read): the result is always an 8-byte counter, so
// later merges can read it. A short stored value counts as 0, a short operand
// adds nothing.
bool S3QuotaCalculator::Merge(const rocksdb::Slice& key, const rocksdb::Slice* existing,
                              const rocksdb::Slice& operand, std::string* new_value, rocksdb::Logger*) const {
  int64_t orig = 0;
  if (existing != nullptr) {
    if (existing->size() < 8) {
      ZLOG_WARN(LogTopic::Kv, "Failed to decode s3quota key={} existing={}", key.ToString(),
                existing->ToString());
    } else {
      orig = DecodeLe64(existing->data());
    }
  }
  int64_t delta = 0;
  if (operand.size() < 8) {
    ZLOG_WARN(LogTopic::Kv, "Failed to deocde s3quota key={} value={}", key.ToString(), operand.ToString());
  } else {
    delta = DecodeLe64(operand.data());
  }
  int64_t result = static_cast<int64_t>(static_cast<uint64_t>(orig) + static_cast<uint64_t>(delta));
  *new_value = EncodeLe64(result);
  ZLOG_DBG(LogTopic::Kv, "Merged s3quota key={} orig={} result={}", key.ToString(), orig, result);
  return true;
}
