#include "net/message/catalogue/bucket_link_msgs.h"

#include <type_traits>

#include <fmt/format.h>

namespace s3link {

namespace {

// One byte on the wire for a u32 in memory.
inline void Enum(const uint32_t& v, Encoder& c) { c % static_cast<uint8_t>(v & 0xff); }
inline void Enum(uint32_t& v, Decoder& c) {
  uint8_t b = 0;
  c % b;
  if (c.Ok()) v = b;
}

// Both directions in one listing: `l->link_version` is the record's own
// version when encoding and the one just read when decoding.
template <class L, class Coder>
void CodeLink(L l, Coder& c) {
  using encdec::Str;
  c % l->link_version % l->blink_u32_1 % Str(l->blink_str_1, 1) % l->blink_u8_1 % l->blink_flag_1 %
      l->blink_u32_2 % l->blink_u32_3 % l->blink_u8_3 % Str(l->blink_str_2, 1) % Str(l->blink_str_3, 1) %
      l->blink_u8_4;
  const uint32_t v = l->link_version;
  if (v > 5) c % l->blink_flag_2;
  c % l->blink_u32_4 % l->blink_u8_6 % Str(l->blink_str_4, 1) % Str(l->blink_str_5, 1) % l->blink_u8_7 %
      Str(l->blink_str_6, 1);
  if (v > 5) c % l->blink_u8_8;
  Enum(l->blink_enum_1, c);
  Enum(l->blink_enum_2, c);
  c % Str(l->blink_str_7, 1) % l->blink_flag_3 % l->blink_u8_10 % l->blink_u64_1 % l->blink_u64_2 %
      l->blink_u64_3 % Str(l->blink_str_8, 1);
  if (v > 2) c % l->blink_u64_4;
  c % l->blink_u64_5 % l->blink_u64_6 % l->blink_u64_7 % l->blink_u64_8;
  if (v > 1) c % l->history;
  if (v > 3) c % l->blink_u64_9 % Str(l->blink_str_9, 1);
  if (v > 5) c % l->blink_flag_4;
}

}  // namespace

void BucketLink::Encode(const BucketLink* l, Encoder& c) { CodeLink(l, c); }
void BucketLink::Encode(BucketLink* l, Decoder& c) { CodeLink(l, c); }

void BucketLinkOpRespMsg::Encode(const BucketLinkOpRespMsg* m, Encoder& c) {
  c % m->link % m->err % encdec::Str(m->msg, 1) % m->links;
  if (m->header.featureFlags & kFeatureHistories) c.PutCollection<true>(m->histories.begin(), m->histories.end());
  if (m->header.featureFlags & kFeatureOpValue) c % m->op_value;
}

void BucketLinkOpRespMsg::Encode(BucketLinkOpRespMsg* m, Decoder& c) {
  c % m->link % m->err % encdec::Str(m->msg, 1);
  // A key sent twice decodes into the entry the first one made: fields the
  // later link's version does not carry keep the earlier values.
  uint32_t count = 0;
  c % count;
  if (c.Ok()) {
    m->links.clear();
    if (count > c.Remaining()) c.Fail();
    for (uint32_t i = 0; i < count && c.Ok(); ++i) {
      uint32_t key = 0;
      c % key;
      if (!c.Ok()) break;
      c % m->links[key];
    }
  }
  if (m->header.featureFlags & kFeatureHistories) c.GetCollection<true>(m->histories);
  if (m->header.featureFlags & kFeatureOpValue) c % m->op_value;
}

std::string BucketLinkOpRespMsg::ToStr() const {
  return fmt::format("(link={} err={} msg='{}' links={})", link, err, msg, links.size());
}

void BucketLinkFileOpRespMsg::Encode(const BucketLinkFileOpRespMsg* m, Encoder& c) {
  c % m->err;
  if (m->header.featureFlags & kFeatureEntry) c % *m->entry;
}

void BucketLinkFileOpRespMsg::Encode(BucketLinkFileOpRespMsg* m, Decoder& c) {
  c % m->err;
  if (m->header.featureFlags & kFeatureEntry) {
    c % m->own_entry;
    m->entry = &m->own_entry;
  }
}

std::string BucketLinkFileOpRespMsg::ToStr() const { return fmt::format("(err={} msg={})", err, msg); }

}  // namespace s3link

void RegisterBucketLinkAnswers(AbstractNetMessageFactory& f) {
  f.RegisterResponse(s3link::BucketLinkOpRespMsg::kOpcode, &MakeNetMessage<s3link::BucketLinkOpRespMsg>);
  f.RegisterResponse(s3link::BucketLinkFileOpRespMsg::kOpcode, &MakeNetMessage<s3link::BucketLinkFileOpRespMsg>);
}
