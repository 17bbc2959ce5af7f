#include "net/message/catalogue/nic_record.h"

#include <cstring>

void NicRecord::EncodeFmt(const NicRecord* nic, Encoder& enc, uint32_t fmt) {
  const bool wide = (fmt & (NicAddressFormat_Extended | NicAddressFormat_Tagged)) != 0;
  if (!wide && nic->address.type != IpAddrType_V4) return;
  if (wide) {
    enc % ((fmt & NicAddressFormat_Tagged) != 0 ? kTaggedMark : nic->mark);
    enc % static_cast<uint8_t>(nic->address.type == IpAddrType_V6 ? 1 : 0);
    enc.Skip(3);
    if (nic->address.type == IpAddrType_V6) {
      enc.PutBlock(nic->address.addr, 16);
    } else {
      enc.PutBlock(nic->address.addr, 4);
      enc.Skip(12);
    }
  } else {
    enc.PutBlock(nic->address.addr, 4);
  }
  char name[kNameLen] = {};
  std::memcpy(name, nic->name, kNameLen - 1);
  enc.PutBlock(name, kNameLen);
  enc % static_cast<uint8_t>(nic->type);
  enc.Skip(3);
  if ((fmt & NicAddressFormat_State) != 0) enc % nic->state;
  if ((fmt & NicAddressFormat_LinkLayer) != 0) enc % nic->linkLayer;
}

void NicRecord::EncodeFmt(NicRecord* nic, Decoder& dec, uint32_t fmt) {
  NicRecord r;
  uint8_t family = 0;
  uint8_t addr[16] = {};
  bool wide = false;
  if ((fmt & NicAddressFormat_Tagged) != 0) {
    dec % r.mark;
    if (r.mark == kTaggedMark) {
      wide = true;
    } else {
      // An IPv4-only record: the u32 just read is its address.
      std::memcpy(addr, &r.mark, 4);
    }
  } else if ((fmt & NicAddressFormat_Extended) != 0) {
    dec % r.mark;
    wide = true;
  } else {
    dec.GetBlock(addr, 4);
  }
  if (wide) {
    dec % family;
    dec.Advance(3);
    if (family == 1) {
      dec.GetBlock(addr, 16);
    } else {
      dec.GetBlock(addr, 4);
      dec.Advance(12);
    }
  }
  dec.GetBlock(r.name, kNameLen);
  r.name[kNameLen - 1] = '\0';
  uint8_t type = 0;
  dec % type;
  dec.Advance(3);
  if ((fmt & NicAddressFormat_State) != 0) dec % r.state;
  if ((fmt & NicAddressFormat_LinkLayer) != 0) dec % r.linkLayer;
  if (dec.Failed()) return;
  r.type = type;
  if (wide && family == 1) {
    r.address.type = IpAddrType_V6;
    std::memcpy(r.address.addr, addr, 16);
  } else if (!wide || family == 0) {
    r.address.type = IpAddrType_V4;
    std::memcpy(r.address.addr, addr, 4);
  } else {
    r.address.type = IpAddrType_V4;  // an unknown family becomes 0.0.0.0
  }
  *nic = r;
}

void EncodeNicList(Encoder& enc, const std::list<NicRecord>& nics, uint32_t fmt) {
  const bool wide = (fmt & (NicAddressFormat_Extended | NicAddressFormat_Tagged)) != 0;
  uint32_t count = 0;
  for (const auto& nic : nics)
    if (wide || nic.address.type == IpAddrType_V4) count++;
  enc % count;
  for (const auto& nic : nics) NicRecord::EncodeFmt(&nic, enc, fmt);
}

void DecodeNicList(Decoder& dec, std::list<NicRecord>& nics, uint32_t fmt) {
  dec.GetCollectionAs<false>(nics, fmt);
}
