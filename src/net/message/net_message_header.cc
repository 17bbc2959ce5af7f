#include "net/message/net_message_header.h"

#include <cstring>

#include "net/message/encoder.h"

namespace {

template <class T>
T ReadAt(const char* buf, size_t off) {
  T v;
  std::memcpy(&v, buf + off, sizeof(v));
  return v;
}

}  // namespace

bool NetMessageHeader::Parse(const char* buf, size_t size, NetMessageHeader* out) {
  if (buf == nullptr || size < kLength) return false;
  out->msgLength = ReadAt<uint32_t>(buf, 0);
  out->featureFlags = ReadAt<uint16_t>(buf, 4);
  out->msgFlags = ReadAt<uint8_t>(buf, 6);
  out->mirrorFlags = ReadAt<uint8_t>(buf, 7);
  out->opcode = ReadAt<uint16_t>(buf, 16);
  out->aux16 = ReadAt<uint16_t>(buf, 18);
  out->aux32 = ReadAt<uint32_t>(buf, 20);
  out->aux64a = ReadAt<uint64_t>(buf, 24);
  out->aux64b = ReadAt<uint64_t>(buf, 32);
  return true;
}

void NetMessageHeader::Encode(Encoder& enc) const {
  enc % msgLength % featureFlags % msgFlags % mirrorFlags;
  enc.PutBlock(kTag, sizeof(kTag));
  enc % opcode % aux16 % aux32 % aux64a % aux64b;
}
