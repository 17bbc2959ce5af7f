// The NIC wire record and the counted NIC list that the node records, the
// registration and the heartbeat carry. Formats (bits): 0 IPv4-only form,
// 0x1 extended address form (u32 mark, u8 family, 3 zero, 16 address bytes),
// 0x4 tagged form (0xFFFFFFFF in place of the mark; wins over 0x1), 0x2 a u32
// state after the type byte, 0x8 a u32 link layer after that. Then always a
// 16-byte interface name, the u8 type and 3 zero bytes.
//   IPv4-only: addr[4] name[16] type pad[3] [state] [link]
//   extended:  mark[4] fam pad[3] addr[16] name[16] type pad[3] [state] [link]
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <list>

#include "net/message/decoder.h"
#include "net/message/encoder.h"
#include "net/sock/nic_address.h"

namespace nicfmt {
constexpr uint32_t kExtended = 0x1;
constexpr uint32_t kState = 0x2;
constexpr uint32_t kTagged = 0x4;
constexpr uint32_t kLinkLayer = 0x8;
}  // namespace nicfmt

// Appends one record; false (nothing written) for a non-IPv4 address in the
// IPv4-only form.
bool EncodeNicFmt(uint32_t fmt, const NicAddress& nic, Encoder& enc);
// u32 count, then the records; the count is the number actually written.
void EncodeNicList(uint32_t fmt, const std::list<NicAddress>& nics, Encoder& enc);
// Reads a counted list into `out`. A decoder already failed at the count
// leaves `out` as it was; otherwise `out` is replaced by the records read
// before any failure.
void DecodeNicList(uint32_t fmt, Decoder& dec, std::list<NicAddress>& out);
// The IPv4 entries of a list, in order.
std::list<NicAddress> NicListIpv4Only(const std::list<NicAddress>& nics);
