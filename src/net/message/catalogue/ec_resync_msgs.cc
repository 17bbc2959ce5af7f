#include "net/message/catalogue/ec_resync_msgs.h"

namespace {

// Each entry takes at least two length words and two NULs.
constexpr uint64_t kMinEntry = 10;

}  // namespace

void ECGetChunkFileXAttrRespMsg::Encode(const ECGetChunkFileXAttrRespMsg* m, Encoder& enc) {
  enc % m->result % static_cast<uint32_t>(m->xattrs.size());
  for (const auto& [k, v] : m->xattrs) enc % encdec::Str(k, 1) % encdec::Str(v, 1);
}

void ECGetChunkFileXAttrRespMsg::Encode(ECGetChunkFileXAttrRespMsg* m, Decoder& dec) {
  uint32_t count = 0;
  dec % m->result % count;
  m->xattrs.clear();
  if (dec.Failed()) return;
  if (count > dec.Remaining() / kMinEntry) return dec.Fail();
  for (uint32_t i = 0; i < count; ++i) {
    std::string k, v;
    dec % encdec::Str(k, 1) % encdec::Str(v, 1);
    if (dec.Failed()) return;
    m->xattrs[k] = std::move(v);
  }
}
