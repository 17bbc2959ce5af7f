// The wire view of one network interface as registration, node lists and
// heartbeats carry it, and the NIC list codec. Plain value; the NIC detection
// subsystem's full record copies its wire fields in and out of this one.
#pragma once

#include <cstdint>
#include <list>

#include "common/ip_addr.h"
#include "net/message/decoder.h"
#include "net/message/encoder.h"

// Bits selecting the record layout.
enum NicAddressFormat : uint32_t {
  NicAddressFormat_Ipv4Only = 0,
  // u32 mark, u8 family, 3 zero bytes, 16 address bytes.
  NicAddressFormat_Extended = 0x1,
  // A u32 state follows the type byte and its padding.
  NicAddressFormat_State = 0x2,
  // Like Extended with 0xFFFFFFFF in place of the mark; wins over Extended.
  NicAddressFormat_Tagged = 0x4,
  // A u32 link layer follows (after the state when both are set).
  NicAddressFormat_LinkLayer = 0x8,
};

struct NicRecord {
  static constexpr uint32_t kNameLen = 16;
  static constexpr uint32_t kTaggedMark = 0xFFFFFFFF;

  NicRecord() { address.type = IpAddrType_V4; }

  uint32_t mark = 0;
  IpAddr address;        // an IPv4 address in its first 4 bytes, network order
  uint32_t type = 0;     // 0 TCP, 1 RDMA, 2 local named socket
  uint32_t state = 0;    // 0 up
  uint32_t linkLayer = 0;
  char name[kNameLen] = {};  // always NUL-terminated

  // Appends one record; in the IPv4-only form nothing for a non-IPv4 address.
  static void EncodeFmt(const NicRecord* nic, Encoder& enc, uint32_t fmt);
  // Reads one record; the name is cut to 15 characters and terminated.
  static void EncodeFmt(NicRecord* nic, Decoder& dec, uint32_t fmt);
};

// A NIC list: u32 count, then the records. In the IPv4-only form only the
// IPv4 entries are written and counted.
void EncodeNicList(Encoder& enc, const std::list<NicRecord>& nics, uint32_t fmt);
// Leaves `nics` as it was when the count cannot be read; otherwise it holds
// the records read before any failure.
void DecodeNicList(Decoder& dec, std::list<NicRecord>& nics, uint32_t fmt);
