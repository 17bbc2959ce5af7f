// Byte-fixture tables for answer classes: each case decodes a hand-written
// payload through a factory's answer class, checks fields, encodes back and
// compares, then cuts the payload at every shorter length and expects a
// clean failure. Every decode reads from an exact-size heap copy, so
// AddressSanitizer sees a read past the payload.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/message/abstract_net_message_factory.h"
#include "net/message/hex.h"
#include "net/message/net_message.h"
#include "net/message/net_message_header.h"

namespace wire {

// n zero bytes.
inline std::string Z(size_t n) { return std::string(n, '\0'); }
inline std::string H(std::string_view hex) { return FromHex(hex); }

struct Case {
  std::string name;
  uint16_t opcode;
  uint16_t features;
  std::string payload;
  // What encoding the decoded answer gives; nullopt: the payload itself.
  std::optional<std::string> reencoded = std::nullopt;
  std::function<void(NetMessage&)> check = nullptr;
  // False for hostile cases: the decode fails (check still runs after it,
  // to see what the answer kept). Cuts are tried only for good cases.
  bool decodes = true;
  uint8_t msg_flags = 0;
  // False where a shorter payload still decodes (bytes past the record).
  bool cuts = true;
};

// Decodes `bytes` as the payload of a new answer of `op`; exact-size copy.
inline std::unique_ptr<NetMessage> Decode(AbstractNetMessageFactory& f, uint16_t op, uint16_t features,
                                          uint8_t msg_flags, const std::string& bytes, bool* ok) {
  std::unique_ptr<NetMessage> m(f.CreateResponseMessage(op));
  if (!m) return nullptr;
  m->header.featureFlags = features;
  m->header.msgFlags = msg_flags;
  // The answer keeps its buffer, as the daemon's hand-over does: views
  // into it stay valid while the answer lives.
  char* copy = static_cast<char*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  m->AdoptReceiveBuffer(copy);
  *ok = m->DecodePayload(copy, bytes.size());
  return m;
}

inline std::string EncodePayload(const NetMessage& m) {
  Encoder measure;
  m.EncodePayload(measure);
  std::string out(measure.length(), '\0');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  return out;
}

inline void Run(AbstractNetMessageFactory& f, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    std::unique_ptr<NetMessage> m = Decode(f, c.opcode, c.features, c.msg_flags, c.payload, &ok);
    ASSERT_NE(m, nullptr) << "no answer class for " << c.opcode;
    EXPECT_EQ(ok, c.decodes);
    if (c.check) c.check(*m);
    if (!c.decodes) continue;
    EXPECT_EQ(ToHex(EncodePayload(*m)), ToHex(c.reencoded.value_or(c.payload)));
    if (!c.cuts) continue;
    for (size_t len = 0; len < c.payload.size(); ++len) {
      bool cut_ok = true;
      Decode(f, c.opcode, c.features, c.msg_flags, c.payload.substr(0, len), &cut_ok);
      if (cut_ok) ADD_FAILURE() << "decoded when cut to " << len << " of " << c.payload.size();
    }
  }
}

// Peak resident memory of this process in KiB (VmHWM).
inline long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

template <class T>
T& As(NetMessage& m) {
  T* p = dynamic_cast<T*>(&m);
  if (p == nullptr) throw std::runtime_error("wrong answer class");
  return *p;
}

}  // namespace wire
