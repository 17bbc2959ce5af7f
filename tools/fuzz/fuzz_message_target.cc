#include "fuzz_message_target.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/served_handlers.h"
#include "cluster/groups/pattern_resp_msgs.h"
#include "cluster/groups/stripe_pattern_kinds.h"
#include "net/message/catalogue/mds_resp_msgs.h"
#include "net/message/net_message.h"
#include "net/message/net_message_factory.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"

namespace zarn_fuzz {
namespace {

NetMessageFactory& Factory() {
  static NetMessageFactory* factory = [] {
    auto* f = new NetMessageFactory();
    RegisterServedHandlers(*f);
    return f;
  }();
  return *factory;
}

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Answers that cannot be written without a record a new one does not hold
// get a sample one, so their seeds reach their decoders.
void GiveSampleRecords(NetMessage* m) {
  static const ECPattern kPattern(65536, 3, 3, {1, 2, 3});
  if (auto* e = dynamic_cast<GetEntryInfoRespMsg*>(m)) e->pattern.ref = &kPattern;
  if (auto* o = dynamic_cast<OpenFileRespMsg*>(m)) o->pattern.ref = &kPattern;
  if (auto* l = dynamic_cast<LookupIntentRespMsg*>(m)) l->pattern.ref = &kPattern;
}

bool DecodeAndEncode(char* buf, size_t size) {
  std::unique_ptr<NetMessage> msg(Factory().CreateMessage(buf, size));
  if (msg->opcode() == OpCodes::kInvalid) return false;
  // What decoded must encode again without trouble.
  uint32_t len = msg->MeasureMessage();
  std::unique_ptr<char[]> out(new char[len ? len : 1]);
  msg->EncodeMessage(out.get(), len);
  return true;
}

}  // namespace

const std::vector<uint16_t>& KnownOpcodes() {
  static const std::vector<uint16_t> ops = [] {
    std::vector<uint16_t> v;
    for (uint32_t op = 1; op < 65536; ++op) {
      std::unique_ptr<NetMessage> m(Factory().CreateMessage(static_cast<uint16_t>(op)));
      if (m->opcode() != OpCodes::kInvalid) v.push_back(static_cast<uint16_t>(op));
    }
    return v;
  }();
  return ops;
}

bool RunOne(const uint8_t* data, size_t size) {
  const auto& ops = KnownOpcodes();
  if (size < 3) return false;
  const bool valid_header = (data[0] & 1) != 0;
  const uint16_t op = ops[static_cast<uint16_t>(data[1] | (data[2] << 8)) % ops.size()];
  data += 3;
  size -= 3;
  if (!valid_header) {
    // An exact-size copy, so any read past the message is caught.
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    std::memcpy(buf.get(), data, size);
    if (size >= NetMessageHeader::kLength) std::memcpy(buf.get() + 16, &op, 2);
    return DecodeAndEncode(buf.get(), size);
  }
  if (size < 3) return false;
  std::unique_ptr<NetMessage> probe(Factory().CreateMessage(op));
  const uint8_t msg_flags = data[0];
  const uint16_t flags = static_cast<uint16_t>(data[1] | (data[2] << 8));
  const uint16_t features = flags & probe->GetFeatureMask();
  const uint8_t mirror = probe->IsSupportMirroring() ? (data[2] & NetMessageHeader::kMirrorFlagsMask) : 0;
  data += 3;
  size -= 3;
  const size_t total = NetMessageHeader::kLength + size;
  std::unique_ptr<char[]> buf(new char[total]);
  auto* h = reinterpret_cast<uint8_t*>(buf.get());
  std::memset(h, 0, NetMessageHeader::kLength);
  PutU32(h, static_cast<uint32_t>(total));
  PutU16(h + 4, features);
  h[6] = msg_flags;
  h[7] = mirror;
  std::memcpy(h + 8, NetMessageHeader::kTag, sizeof NetMessageHeader::kTag);
  PutU16(h + 16, op);
  std::memcpy(buf.get() + NetMessageHeader::kLength, data, size);
  return DecodeAndEncode(buf.get(), total);
}

namespace {

// `m` encoded as an input of the valid-header form: its opcode's index in
// KnownOpcodes(), its flags, its payload.
std::vector<uint8_t> InputOf(const NetMessage& m) {
  const auto& ops = KnownOpcodes();
  const size_t i = static_cast<size_t>(std::find(ops.begin(), ops.end(), m.opcode()) - ops.begin());
  uint32_t len = m.MeasureMessage();
  std::vector<char> enc(len);
  m.EncodeMessage(enc.data(), len);
  const uint16_t f = m.header.featureFlags;
  const size_t payload = len > NetMessageHeader::kLength ? len - NetMessageHeader::kLength : 0;
  std::vector<uint8_t> in(6 + payload);
  in[0] = 0x1;
  in[1] = static_cast<uint8_t>(i);
  in[2] = static_cast<uint8_t>(i >> 8);
  in[3] = m.header.msgFlags;
  in[4] = static_cast<uint8_t>(f);
  in[5] = static_cast<uint8_t>(f >> 8);
  if (payload != 0) std::memcpy(in.data() + 6, enc.data() + NetMessageHeader::kLength, payload);
  return in;
}

}  // namespace

std::vector<std::vector<uint8_t>> SeedInputs() {
  std::vector<std::vector<uint8_t>> seeds;
  for (uint16_t op : KnownOpcodes()) {
    // Once bare and once with every feature flag the class knows, so the
    // fields those flags add are in a seed too.
    for (bool all_features : {false, true}) {
      std::unique_ptr<NetMessage> m(Factory().CreateMessage(op));
      GiveSampleRecords(m.get());
      if (all_features) m->header.featureFlags = m->GetFeatureMask();
      seeds.push_back(InputOf(*m));
    }
  }
  return seeds;
}

std::vector<std::vector<uint8_t>> RefusalSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  // A listing answer with one offset and no names, types or eids.
  static const std::vector<int64_t> kOneOffset = {9};
  ListDirFromOffsetRespMsg listing;
  listing.offsets.ref = &kOneOffset;
  seeds.push_back(InputOf(listing));
  // Lists that agree, and numbers (feature 0x1) that do not.
  static const std::vector<uint8_t> kTypes = {4};
  static const std::vector<std::string> kTexts = {"e1"};
  static const std::vector<uint32_t> kTwoNumbers = {1, 2};
  static const std::vector<int32_t> kOneNumber = {1};
  ListDirFromOffsetRespMsg numbers;
  numbers.header.featureFlags = ListDirFromOffsetRespMsg::kNumbers;
  numbers.offsets.ref = &kOneOffset;
  numbers.types.ref = &kTypes;
  numbers.eids.ref = &kTexts;
  numbers.names.ref = &kTexts;
  numbers.firstNumbers.ref = &kTwoNumbers;
  numbers.secondNumbers.ref = &kOneNumber;
  seeds.push_back(InputOf(numbers));
  // An entry answer whose pattern's osd list states a byte size its count
  // does not fill (8 + 2 x 3 = 14 made 16).
  std::unique_ptr<NetMessage> entry(Factory().CreateMessage(OpCodes::kGetEntryInfoResp));
  GiveSampleRecords(entry.get());
  std::vector<uint8_t> in = InputOf(*entry);
  const uint8_t kOsdList[] = {14, 0, 0, 0, 3, 0, 0, 0};
  auto at = std::search(in.begin() + 6, in.end(), std::begin(kOsdList), std::end(kOsdList));
  if (at != in.end()) {
    *at = 16;
    seeds.push_back(std::move(in));
  }
  return seeds;
}

}  // namespace zarn_fuzz
