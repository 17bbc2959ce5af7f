// The per-osd quota map as one etcd record, little-endian:
//   u32 byte size (the whole record, these 8 head bytes included), u32 osd count,
//   per osd in ascending id: u16 osd, u32 record count (bare), then that many
//   25-byte QuotaData records in ascending id (the inner keys are not written).
// An empty map is the 8 bytes 8, 0. Stateless; the caller guards the map.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "net/message/catalogue/quota_info_msgs.h"

using QuotaDataMapForOsd = std::map<uint16_t, std::map<uint32_t, QuotaData>>;

// False (WARN line) when the record did not encode to its measured length.
[[nodiscard]] bool EncodeQuotaDataMapForOsd(const QuotaDataMapForOsd& map, std::string& out);
// Clears `map` and fills it; false (ERR line) for a value shorter than the
// head, cut inside an entry or record, or whose byte size is not where the
// last entry ends. The map then keeps what was read before the fault.
[[nodiscard]] bool DecodeQuotaDataMapForOsd(const char* data, size_t len, QuotaDataMapForOsd& map);
