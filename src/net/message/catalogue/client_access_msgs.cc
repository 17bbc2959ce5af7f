#include "net/message/catalogue/client_access_msgs.h"

#include <cstring>

#include "common/log_rate_limit.h"
#include "common/logger.h"

namespace {

int CompareAddr(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b) {
  return std::memcmp(a.data(), b.data(), a.size());
}

}  // namespace

bool ClientAccess::operator<(const ClientAccess& b) const {
  if (type != b.type) {
    // A decoded rule set compares every rule it takes in, so one answer
    // with rules of mixed types would write this line many times over.
    ZLOG_FN_LIMITED(LogTopic::General, LogInfo, "Assert", "Unexpected condition {}", "");
    // Going on with one side's type would break the strict order a set
    // needs (a<b and b<a could both hold); the type decides instead.
    return type < b.type;
  }
  switch (type) {
    case 0: return word1 < b.word1;
    case 1:
      if (word1 != b.word1) return word1 < b.word1;
      if (word2 != b.word2) return word2 < b.word2;
      return word3 < b.word3;
    case 2:
      if (word1 != b.word1) return word1 < b.word1;
      return word4 < b.word4;
    case kTypeText:
      // std::string compares its bytes as unsigned char, the shorter first.
      return text < b.text;
    case kTypeAddr: return CompareAddr(addr6, b.addr6) < 0;
    case kTypeAddrWord: {
      const int c = CompareAddr(addr6, b.addr6);
      if (c != 0) return c < 0;
      return word4 < b.word4;
    }
    default: return false;
  }
}

void CodeClientAccessMap(Encoder& enc, const ClientAccessMap& m) {
  enc % static_cast<uint32_t>(m.size());
  for (const auto& [key, inner] : m) {
    enc % encdec::Str(key, 1) % static_cast<uint32_t>(inner.size());
    for (const auto& [id, rules] : inner) enc % id % rules;
  }
}

void CodeClientAccessMap(Decoder& dec, ClientAccessMap& m) {
  uint32_t keys = 0;
  dec % keys;
  if (!dec.Ok()) return;
  m.clear();
  // Every entry takes at least five bytes: a count beyond the bytes left is
  // refused before anything is built.
  if (keys > dec.Remaining()) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < keys; ++i) {
    std::string key;
    dec % encdec::Str(key, 1);
    uint32_t ids = 0;
    dec % ids;
    if (!dec.Ok()) return;
    if (ids > dec.Remaining()) {
      dec.Fail();
      return;
    }
    auto& inner = m[key];
    inner.clear();
    for (uint32_t j = 0; j < ids; ++j) {
      int32_t id = 0;
      dec % id;
      if (!dec.Ok()) return;
      auto& rules = inner[id];
      rules.clear();
      dec % rules;
      if (!dec.Ok()) return;
    }
  }
}
