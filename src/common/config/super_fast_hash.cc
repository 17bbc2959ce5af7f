#include "common/config/super_fast_hash.h"

namespace {
inline uint32_t Get16Bits(const char* d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[1])) << 8);
}
}  // namespace

uint32_t SuperFastHash(const char* data, size_t len) {
  if (data == nullptr || len == 0) return 0;
  uint32_t hash = static_cast<uint32_t>(len);
  size_t rem = len & 3;
  for (size_t n = len >> 2; n > 0; n--) {
    hash += Get16Bits(data);
    uint32_t tmp = (Get16Bits(data + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    data += 4;
    hash += hash >> 11;
  }
  switch (rem) {
    case 3:
      hash += Get16Bits(data);
      hash ^= hash << 16;
      hash ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[2]))) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += Get16Bits(data);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[0])));
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
    default: break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}
