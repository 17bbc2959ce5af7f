#include "net/message/config_msgs.h"

#include "net/message/enc_dec.h"

namespace {

// The strings inside the answer's maps carry no padding after their NUL.
constexpr uint32_t kUnpadded = 1;

// Each map entry takes at least two length words on the wire, so a count the
// bytes left cannot hold is refused before any entry is built, and reading
// stops at the first entry that does not decode.
constexpr uint64_t kMinEntry = 8;

void PutItemInfo(const std::map<uint32_t, std::string>& m, Encoder& enc) {
  enc % static_cast<uint32_t>(m.size());
  for (const auto& [k, v] : m) enc % k % encdec::Str(v, kUnpadded);
}

void GetItemInfo(std::map<uint32_t, std::string>& m, Decoder& dec) {
  uint32_t count = 0;
  dec % count;
  m.clear();
  if (dec.Failed()) return;
  if (count > dec.Remaining() / kMinEntry) return dec.Fail();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    std::string value;
    dec % key % encdec::Str(value, kUnpadded);
    if (dec.Failed()) return;
    m[key] = std::move(value);
  }
}

void PutKvMap(const std::map<std::string, std::string>& m, Encoder& enc) {
  enc % static_cast<uint32_t>(m.size());
  for (const auto& [k, v] : m) enc % encdec::Str(k, kUnpadded) % encdec::Str(v, kUnpadded);
}

void GetKvMap(std::map<std::string, std::string>& m, Decoder& dec) {
  uint32_t count = 0;
  dec % count;
  m.clear();
  if (dec.Failed()) return;
  if (count > dec.Remaining() / kMinEntry) return dec.Fail();
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    std::string value;
    dec % encdec::Str(key, kUnpadded);
    if (dec.Failed()) return;
    dec % encdec::Str(value, kUnpadded);
    if (dec.Failed()) return;
    m[std::move(key)] = std::move(value);
  }
}

}  // namespace

void ConfigMsg::Encode(const ConfigMsg* m, Encoder& enc) {
  enc % m->op % encdec::Str(m->key, 4) % encdec::Str(m->value, 4) % m->node_type % m->node_id;
}

void ConfigMsg::Encode(ConfigMsg* m, Decoder& dec) {
  dec % m->op;
  if (dec.Failed()) return;
  dec % encdec::Str(m->key, 4);
  if (dec.Failed()) return;
  dec % encdec::Str(m->value, 4);
  if (dec.Failed()) return;
  dec % m->node_type % m->node_id;
}

void ConfigRespMsg::Encode(const ConfigRespMsg* m, Encoder& enc) {
  enc % m->result;
  if (m->header.featureFlags & kFeatureItemInfo) PutItemInfo(m->item_info, enc);
  if (m->header.featureFlags & kFeatureKvMap) PutKvMap(m->kv_map, enc);
}

void ConfigRespMsg::Encode(ConfigRespMsg* m, Decoder& dec) {
  dec % m->result;
  if (dec.Failed()) return;
  if (m->header.featureFlags & kFeatureItemInfo) GetItemInfo(m->item_info, dec);
  if (dec.Failed()) return;
  if (m->header.featureFlags & kFeatureKvMap) GetKvMap(m->kv_map, dec);
}
