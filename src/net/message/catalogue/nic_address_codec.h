// The NIC wire record and the counted NIC list that the registration, the
// node records of the node lists and the heartbeat carry, over the in-memory
// NicAddress. The format bits pick the layout; always a 16-byte interface
// name, the u8 type and 3 zero bytes follow the address part:
//   IPv4-only: addr[4] name[16] type pad[3] [state] [link]
//   extended:  mark[4] fam pad[3] addr[16] name[16] type pad[3] [state] [link]
// Pure functions; any thread (state and link layer are read atomically, so the
// NIC detector may change them while a record is written).
#pragma once

#include <cstdint>
#include <list>

#include "net/message/decoder.h"
#include "net/message/encoder.h"
#include "net/sock/nic_address.h"

// Bits selecting the record layout; 0 is the IPv4-only form.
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

// The word that stands in place of the mark in the tagged form.
constexpr uint32_t kNicTaggedMark = 0xFFFFFFFF;

// Appends one record; false (nothing written) for a non-IPv4 address in the
// IPv4-only form.
bool EncodeNicFmt(uint32_t fmt, const NicAddress& nic, Encoder& enc);
// u32 count, then the records; the count is the number actually written.
void EncodeNicList(uint32_t fmt, const std::list<NicAddress>& nics, Encoder& enc);
// Reads a counted list into `out`. A decoder already failed at the count
// leaves `out` as it was; otherwise `out` is replaced by the records read
// before any failure. A decoded record has scope 0xFFFFFFFF and no IPv6
// scope id; the name is cut to 15 characters.
void DecodeNicList(uint32_t fmt, Decoder& dec, std::list<NicAddress>& out);
// The IPv4 entries of a list, in order.
std::list<NicAddress> NicListIpv4Only(const std::list<NicAddress>& nics);
