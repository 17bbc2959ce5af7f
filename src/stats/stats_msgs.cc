#include "stats/stats_msgs.h"

#include <type_traits>

#include "common/string_tk.h"
#include "net/message/catalogue/nic_address_codec.h"

void CodeHighResList(Encoder& enc, const HighResStatsList& list) {
  enc % static_cast<uint32_t>(list.size());
  for (const HighResolutionStats& s : list) HighResStatsWire::Encode(&s, enc);
}

void CodeHighResList(Decoder& dec, HighResStatsList& list) {
  uint32_t count = 0;
  dec % count;
  list.clear();
  if (dec.Failed()) return;
  if (static_cast<uint64_t>(count) * HighResStatsWire::kWireSize > dec.Remaining()) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < count && dec.Ok(); ++i) {
    list.emplace_back();
    HighResStatsWire::Encode(&list.back(), dec);
  }
}

std::set<std::string> GetHighResStatsMsg::GetcidrStrSet() const {
  std::set<std::string> out;
  size_t start = 0;
  while (start <= cidrs.size()) {
    size_t comma = cidrs.find(',', start);
    if (comma == std::string::npos) comma = cidrs.size();
    std::string name = StringTk::trim(cidrs.substr(start, comma - start));
    if (!name.empty()) out.insert(std::move(name));
    start = comma + 1;
  }
  return out;
}

void GetHighResStatsRespMsg::EncodePayload(Encoder& enc) const {
  if (HasPrefix()) enc % prefixValue;
  const uint16_t f = header.featureFlags;
  CodeHighResList(enc, lists[0]);
  if (f & 0x1)
    for (size_t g = 1; g < kGroups; ++g) CodeHighResList(enc, lists[g]);
  if (f & 0x2)
    for (size_t g = 1; g < 5; ++g) CodeHighResList(enc, lists[g]);
  if (f & 0x4) enc % status;
}

bool GetHighResStatsRespMsg::DecodePayload(const char* data, size_t length) {
  if (length > UINT32_MAX) return false;
  Decoder dec(data, static_cast<uint32_t>(length));
  if (HasPrefix()) dec % prefixValue;
  const uint16_t f = header.featureFlags;
  CodeHighResList(dec, lists[0]);
  if (f & 0x1)
    for (size_t g = 1; g < kGroups; ++g) CodeHighResList(dec, lists[g]);
  if (f & 0x2)
    for (size_t g = 1; g < 5; ++g) CodeHighResList(dec, lists[g]);
  if (f & 0x4) dec % status;
  return dec.Ok();
}

namespace {

void CodeOsdInfos(Encoder& enc, const std::list<OssDataOsdInfo>& list) {
  enc % static_cast<uint32_t>(list.size());
  for (const OssDataOsdInfo& o : list) enc % o;
}

// The smallest osd record is 43 bytes (an empty path takes 8): a count
// beyond what the bytes left could hold fails before anything is made.
void CodeOsdInfos(Decoder& dec, std::list<OssDataOsdInfo>& list) {
  uint32_t count = 0;
  dec % count;
  list.clear();
  if (dec.Failed()) return;
  if (static_cast<uint64_t>(count) * 43 > dec.Remaining()) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < count && dec.Ok(); ++i) {
    list.emplace_back();
    dec % list.back();
  }
}

}  // namespace

template <class This, class Coder>
void RequestOssDataRespMsg::Encode(This m, Coder& c) {
  const uint32_t fmt = (m->header.featureFlags & 0x1) ? NicAddressFormat_Extended : NicAddressFormat_Ipv4Only;
  c % encdec::Str(m->node_name, 1) % m->node_num_id;
  if constexpr (std::is_const_v<std::remove_pointer_t<This>>) {
    EncodeNicList(fmt, fmt == NicAddressFormat_Ipv4Only ? NicListIpv4Only(m->nics) : m->nics, c);
  } else {
    DecodeNicList(fmt, c, m->nics);
  }
  c % m->general_works % m->direct_works % m->total_space % m->free_space % m->session_count;
  if constexpr (std::is_const_v<std::remove_pointer_t<This>>) {
    CodeHighResList(c, *m->stats_ref);
    CodeOsdInfos(c, *m->osd_infos_ref);
  } else {
    CodeHighResList(c, m->own.stats);
    CodeOsdInfos(c, m->own.osd_infos);
    m->stats_ref = &m->own.stats;
    m->osd_infos_ref = &m->own.osd_infos;
  }
}

void RequestOssDataRespMsg::EncodePayload(Encoder& enc) const {
  if (HasPrefix()) enc % prefixValue;
  Encode(this, enc);
}

bool RequestOssDataRespMsg::DecodePayload(const char* data, size_t length) {
  if (length > UINT32_MAX) return false;
  Decoder dec(data, static_cast<uint32_t>(length));
  if (HasPrefix()) dec % prefixValue;
  Encode(this, dec);
  return dec.Ok();
}
