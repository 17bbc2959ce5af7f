#include "net/message/catalogue/nic_address_codec.h"

#include <atomic>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kNameLen = 16;

void PutName(const NicAddress& nic, Encoder& enc) {
  char name[kNameLen] = {};
  std::memcpy(name, nic.name.data(), nic.name.size() < kNameLen - 1 ? nic.name.size() : kNameLen - 1);
  enc.PutBlock(name, kNameLen);
}

// State and link layer are written by the NIC detector while records go out.
uint32_t LoadRelaxed(const uint32_t& field) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_relaxed);
}

}  // namespace

bool EncodeNicFmt(uint32_t fmt, const NicAddress& nic, Encoder& enc) {
  bool wide = (fmt & (NicAddressFormat_Extended | NicAddressFormat_Tagged)) != 0;
  if (!wide) {
    if (nic.ip.type != IpAddrType_V4) return false;
    enc.PutBlock(nic.ip.addr, 4);
  } else {
    enc % ((fmt & NicAddressFormat_Tagged) ? kNicTaggedMark : nic.mark);
    uint8_t fam = nic.ip.type == IpAddrType_V6 ? 1 : 0;
    enc % fam;
    enc.Skip(3);
    uint8_t addr[16] = {};
    if (fam == 1)
      std::memcpy(addr, nic.ip.addr, 16);
    else if (nic.ip.type == IpAddrType_V4)
      std::memcpy(addr, nic.ip.addr, 4);
    enc.PutBlock(addr, 16);
  }
  PutName(nic, enc);
  enc % static_cast<uint8_t>(nic.nic_type);
  enc.Skip(3);
  if (fmt & NicAddressFormat_State) enc % LoadRelaxed(nic.state);
  if (fmt & NicAddressFormat_LinkLayer) enc % LoadRelaxed(nic.link_layer);
  return true;
}

void EncodeNicList(uint32_t fmt, const std::list<NicAddress>& nics, Encoder& enc) {
  char* start_buf = enc.buffer();
  uint32_t start = enc.length();
  uint32_t cap = enc.capacity();
  enc % uint32_t{0};
  uint32_t count = 0;
  for (const NicAddress& n : nics)
    if (EncodeNicFmt(fmt, n, enc)) ++count;
  if (start_buf && static_cast<uint64_t>(start) + 4 <= cap) std::memcpy(start_buf + start, &count, 4);
}

void DecodeNicList(uint32_t fmt, Decoder& dec, std::list<NicAddress>& out) {
  uint32_t count = 0;
  dec % count;
  if (dec.Failed()) return;
  out.clear();
  for (uint32_t i = 0; i < count && dec.Ok(); ++i) {
    NicAddress nic;
    nic.scope = 0xFFFFFFFF;
    IpAddr ip;
    ip.type = IpAddrType_V4;
    ip.scope_id = -1;
    uint8_t fam = 0;
    bool ipv4_layout = false;
    uint32_t mark = 0;
    if (fmt & NicAddressFormat_Tagged) {
      dec % mark;
      if (mark != kNicTaggedMark) {
        // An IPv4-only record: the word just read is its address.
        std::memcpy(ip.addr, &mark, 4);
        ipv4_layout = true;
      }
    } else if (fmt & NicAddressFormat_Extended) {
      dec % mark;
    } else {
      ipv4_layout = true;
      dec.GetBlock(ip.addr, 4);
    }
    if (!ipv4_layout) {
      dec % fam;
      dec.Advance(3);
      uint8_t addr[16] = {};
      dec.GetBlock(addr, 16);
      if (fam == 1) {
        ip.type = IpAddrType_V6;
        std::memcpy(ip.addr, addr, 16);
      } else if (fam == 0) {
        std::memcpy(ip.addr, addr, 4);
      }
    }
    char name[kNameLen] = {};
    dec.GetBlock(name, kNameLen);
    name[kNameLen - 1] = '\0';
    uint8_t type = 0;
    dec % type;
    dec.Advance(3);
    uint32_t state = 0, link = 0;
    if (fmt & NicAddressFormat_State) dec % state;
    if (fmt & NicAddressFormat_LinkLayer) dec % link;
    if (dec.Failed()) return;
    nic.mark = mark;
    nic.ip = ip;
    nic.name = name;
    nic.nic_type = static_cast<NicAddrType>(type);
    nic.state = state;
    nic.link_layer = link;
    out.push_back(nic);
  }
}

std::list<NicAddress> NicListIpv4Only(const std::list<NicAddress>& nics) {
  std::list<NicAddress> out;
  for (const NicAddress& n : nics)
    if (n.ip.type == IpAddrType_V4) out.push_back(n);
  return out;
}
