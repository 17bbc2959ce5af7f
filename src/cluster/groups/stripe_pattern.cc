#include "cluster/groups/stripe_pattern.h"

#include <cstring>

#include "cluster/groups/stripe_pattern_kinds.h"
#include "common/log_rate_limit.h"
#include "common/logger.h"

namespace {

constexpr uint32_t kHeadBytes = 14;  // length slot, type, chunk size, head value

std::unique_ptr<StripePattern> MakeKind(uint32_t type, uint32_t chunk_size, uint16_t head_value) {
  switch (type) {
    case StripePatternType_Raid0: return std::make_unique<Raid0Pattern>(chunk_size, head_value);
    case StripePatternType_Mirror: return std::make_unique<MirrorPattern>(chunk_size, head_value);
    case StripePatternType_Standby: return std::make_unique<StandbyPattern>(chunk_size, head_value);
    case StripePatternType_EC: return std::make_unique<ECPattern>(chunk_size, head_value);
  }
  return nullptr;
}

// The older numbering: format bit 0 marks a standby record whatever its type
// says; without it a stored 3 meant mirror.
uint32_t RewriteType(StripePatternFormat format, uint32_t stored) {
  if ((format & 1) != 0) return StripePatternType_Standby;
  if (stored == StripePatternType_Standby) return StripePatternType_Mirror;
  return stored;
}

template <class Rewrite>
std::unique_ptr<StripePattern> DecodeWith(Decoder& dec, Rewrite rewrite) {
  if (dec.Remaining() < kHeadBytes) {
    dec.Fail();
    return nullptr;
  }
  uint32_t ignored_len = 0;
  uint32_t type = 0;
  uint32_t chunk_size = 0;
  uint16_t head_value = 0;
  dec % ignored_len % type % chunk_size % head_value;
  if (chunk_size == 0) {
    dec.Fail();
    return nullptr;
  }
  type = rewrite(type);
  std::unique_ptr<StripePattern> pattern = MakeKind(type, chunk_size, head_value);
  if (!pattern) {
    dec.Fail();
    return nullptr;
  }
  pattern->DecodeContent(dec);
  if (dec.Ok()) return pattern;
  // A record from the wire, which any sender can make up: a refusal line.
  ZLOG_LIMITED(LogTopic::General, LogErr, "Failed to decode pattern={}", type);
  dec.Fail();
  return nullptr;
}

}  // namespace

std::unique_ptr<StripePattern> StripePattern::Decode(Decoder& dec) {
  return DecodeWith(dec, [](uint32_t type) { return type; });
}

std::unique_ptr<StripePattern> StripePattern::DecodeFmt(StripePatternFormat format, Decoder& dec) {
  return DecodeWith(dec, [format](uint32_t type) { return RewriteType(format, type); });
}

std::string StripePattern::TypeToStr(StripePatternType type) {
  switch (type) {
    case StripePatternType_Raid0: return "Raid0";
    case StripePatternType_Mirror: return "Mirror";
    case StripePatternType_Standby: return "Standby";
    case StripePatternType_EC: return "EC";
  }
  return "Unknown:" + std::to_string(static_cast<int32_t>(type));
}

bool StripePattern::IsStripeEntryEquals(const std::shared_ptr<StripePattern>& other) const {
  if (!other) return false;
  if (type_ != other->type_ || chunk_size_ != other->chunk_size_ || head_value_ != other->head_value_)
    return false;
  std::shared_ptr<StripePattern> copy = other;
  return IsEntryEquals(copy);
}

Encoder& operator%(Encoder& enc, const StripePattern& pattern) {
  char* const buf = enc.buffer();
  const uint32_t capacity = enc.capacity();
  const uint32_t start = enc.length();
  enc % pattern.record_len() % static_cast<uint32_t>(pattern.type()) % pattern.chunk_size() %
      pattern.head_value();
  pattern.EncodeContent(enc);
  if (buf != nullptr && static_cast<uint64_t>(start) + 4 <= capacity) {
    const uint32_t written = enc.length() - start;
    std::memcpy(buf + start, &written, 4);
  }
  return enc;
}
