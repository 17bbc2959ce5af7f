#include "quota/quota_data_record.h"

#include "common/logger.h"
#include "net/message/decoder.h"
#include "net/message/encoder.h"

namespace {
constexpr uint32_t kHeadSize = 8;
constexpr uint32_t kOsdEntrySize = 6;
}  // namespace

bool EncodeQuotaDataMapForOsd(const QuotaDataMapForOsd& map, std::string& out) {
  uint64_t size = kHeadSize;
  for (const auto& [osd, records] : map) size += kOsdEntrySize + records.size() * QuotaData::kWireSize;
  out.assign(size <= UINT32_MAX ? size : 0, '\0');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  enc % static_cast<uint32_t>(out.size()) % static_cast<uint32_t>(map.size());
  for (const auto& [osd, records] : map) {
    enc % osd % static_cast<uint32_t>(records.size());
    for (const auto& [id, record] : records) enc % record;
  }
  if (enc.Failed() || enc.length() != size) {
    ZLOG_WARN(LogTopic::General, "Failed to encode buflen={} ctx={}", size,
              "(caller=SaveQuotaDataMapForOsdToETCD.58 clue=)");
    out.clear();
    return false;
  }
  return true;
}

bool DecodeQuotaDataMapForOsd(const char* data, size_t len, QuotaDataMapForOsd& map) {
  map.clear();
  Decoder dec(data, len <= UINT32_MAX ? static_cast<uint32_t>(len) : 0);
  uint32_t byte_size = 0;
  uint32_t osd_count = 0;
  dec % byte_size % osd_count;
  // Each pass reads at least an entry head, so a count larger than the value
  // ends at its end.
  for (uint32_t i = 0; i < osd_count && dec.Ok(); i++) {
    uint16_t osd = 0;
    uint32_t count = 0;
    dec % osd % count;
    if (!dec.Ok()) break;
    auto& records = map[osd];
    records.clear();
    for (uint32_t r = 0; r < count && dec.Ok(); r++) {
      QuotaData record;
      dec % record;
      if (dec.Ok()) records.emplace(record.id, record);
    }
  }
  if (!dec.Ok() || dec.position() != byte_size) {
    ZLOG_ERR(LogTopic::General, "Failed to decode quota data from etcd");
    return false;
  }
  return true;
}
