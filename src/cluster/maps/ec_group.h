// Record of one erasure-coded group: k data and m parity blocks per stripe,
// one block per osd in `osds` order, the master among them. Plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// An osd's role in its erasure-coded group.
enum ECState : uint8_t {
  ECState_None = 0,
  ECState_Master = 1,
  ECState_Member = 2,
};

struct ECGroup {
  // A block's index in a stripe travels as one byte, so no group can have
  // more blocks than that addresses.
  static constexpr uint32_t kMaxOsds = 256;

  uint16_t k = 0;
  uint16_t m = 0;
  uint16_t master = 0;
  std::vector<uint16_t> osds;

  // The block index of `osd` in a stripe whose first block sits at list
  // position `start` (taken modulo k + m, as every stripe rotation is);
  // 0xFFFFFFFF for an osd outside the group or a group without blocks.
  uint32_t index_of_osd(uint16_t osd, uint64_t start) const;

  // True for a group the arithmetic of the EC paths can use: k >= 1, m >= 1,
  // k + m members and at most kMaxOsds, the master among them, no osd twice.
  // Otherwise false with the reason in `why` (may be null).
  bool IsValid(std::string* why) const;

  // "(mode=k+m master_osd=M group_osds=a,b,c)"
  std::string ToStr() const;

  // Wire record: u16 k, u16 m, u16 master, then the osds as a sized
  // collection of u16, no padding. Instantiated with a const pointer and an
  // Encoder, or a pointer and a Decoder.
  template <class This, class Coder>
  static void Encode(This group, Coder& c) {
    c % group->k % group->m % group->master % group->osds;
  }

  bool operator==(const ECGroup& o) const { return k == o.k && m == o.m && master == o.master && osds == o.osds; }
};
