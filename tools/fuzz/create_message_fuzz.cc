// libFuzzer target over the receive path: the first two input bytes choose
// one of the opcodes the factory knows (so every class gets fuzzed, not only
// the ones random headers hit), the rest is the header and payload. Built
// and run by scripts/fuzz-message with ASan and UBSan.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "net/message/net_message_factory.h"

namespace {

const std::vector<uint16_t>& KnownOpcodes(NetMessageFactory& f) {
  static const std::vector<uint16_t> ops = [&f] {
    std::vector<uint16_t> v;
    for (uint32_t op = 1; op < 65536; ++op) {
      std::unique_ptr<NetMessage> m(f.CreateMessage(static_cast<uint16_t>(op)));
      if (m->opcode() != 0) v.push_back(static_cast<uint16_t>(op));
    }
    return v;
  }();
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NetMessageFactory factory;
  const auto& ops = KnownOpcodes(factory);
  if (size < 2) return 0;
  uint16_t pick = static_cast<uint16_t>(data[0] | (data[1] << 8));
  data += 2;
  size -= 2;
  // An exact-size copy, so any read past the message is caught.
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  std::memcpy(buf.get(), data, size);
  if (size >= NetMessageHeader::kLength) {
    uint16_t op = ops[pick % ops.size()];
    std::memcpy(buf.get() + 16, &op, 2);
  }
  std::unique_ptr<NetMessage> msg(factory.CreateMessage(buf.get(), size));
  if (msg->opcode() != 0) {
    // What decoded must encode again without trouble.
    std::vector<char> out(msg->MeasureMessage());
    msg->EncodeMessage(out.data(), static_cast<uint32_t>(out.size()));
  }
  return 0;
}
