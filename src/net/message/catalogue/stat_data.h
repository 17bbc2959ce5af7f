// The stat record of one file-system entry as the metadata servers' answers
// carry it. The daemon only carries it; the members are named by form and
// position. A plain value owned by its answer.
//
// Layout for a format F (StatDataFormat bits), items in order:
//   [F & (0x1|0x10)]  i32 flags, i32 wordB
//   [F & 0x1]         u64 block count: sum of blockCounts when flags bit 0,
//                     else (size + 511) / 512; read and discarded on decode
//   [F & 0x10, !(F & 0x1), flags bit 0]  blockCounts, a collection of u64
//   i64 timeA, timeD, timeC, timeB, each followed by its nanoseconds
//                     under 0x1000
//   [!(F & 0x100)]    i64 size, i32 wordA, i32 wordE
//   i32 wordC, i32 wordD
//   [!(F & 0x10)]     i32 wordB
// Format 0x11 is 72 bytes, 0x1011 is 104.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "net/message/decoder.h"
#include "net/message/encoder.h"

using StatDataFormat = uint32_t;

struct StatData {
  static constexpr StatDataFormat kFmtBlockCount = 0x1;
  static constexpr StatDataFormat kFmtHead = 0x10;
  static constexpr StatDataFormat kFmtNoSize = 0x100;
  static constexpr StatDataFormat kFmtNsecs = 0x1000;
  // The two formats the answers use.
  static constexpr StatDataFormat kFmtShort = 0x11;
  static constexpr StatDataFormat kFmtLong = 0x1011;
  // Bit 0 of flags: blockCounts is valid.
  static constexpr int32_t kFlagBlockCounts = 0x1;

  int32_t flags = 0;
  int64_t size = 0;
  int64_t timeA = 0, timeANsecs = 0;
  int64_t timeB = 0, timeBNsecs = 0;
  int32_t wordA = 0;
  int32_t wordB = 0;
  int32_t wordC = 0;
  int32_t wordD = 0;
  int64_t timeC = 0, timeCNsecs = 0;
  int64_t timeD = 0, timeDNsecs = 0;
  int32_t wordE = 0;
  std::vector<uint64_t> blockCounts;

  bool operator==(const StatData&) const = default;

  // The block count the record states for the entry.
  uint64_t BlockCount() const {
    if ((flags & kFlagBlockCounts) != 0) {
      uint64_t sum = 0;
      for (uint64_t b : blockCounts) sum += b;
      return sum;
    }
    // Rounded up in unsigned arithmetic, so a size near the largest value a
    // record can carry does not overflow; a negative size keeps the signed
    // form, which cannot overflow.
    if (size >= 0) return (static_cast<uint64_t>(size) + 511) / 512;
    return static_cast<uint64_t>((size + 511) / 512);
  }

  template <class This, class Coder>
  static void EncodeFmt(This d, Coder& c, StatDataFormat fmt) {
    if ((fmt & (kFmtBlockCount | kFmtHead)) != 0) c % d->flags % d->wordB;
    if ((fmt & kFmtBlockCount) != 0) {
      if constexpr (std::is_same_v<Coder, Encoder>) {
        c % d->BlockCount();
      } else {
        uint64_t discarded = 0;
        c % discarded;
      }
    }
    if ((fmt & kFmtHead) != 0 && (fmt & kFmtBlockCount) == 0 && (d->flags & kFlagBlockCounts) != 0)
      c % d->blockCounts;
    const bool ns = (fmt & kFmtNsecs) != 0;
    c % d->timeA;
    if (ns) c % d->timeANsecs;
    c % d->timeD;
    if (ns) c % d->timeDNsecs;
    c % d->timeC;
    if (ns) c % d->timeCNsecs;
    c % d->timeB;
    if (ns) c % d->timeBNsecs;
    if ((fmt & kFmtNoSize) == 0) c % d->size % d->wordA % d->wordE;
    c % d->wordC % d->wordD;
    if ((fmt & kFmtHead) == 0) c % d->wordB;
  }
};
