// The 40-byte little-endian header in front of every message, and its parsed
// form. Layout (offset, width): 0 u32 msgLength, 4 u16 featureFlags,
// 6 u8 msgFlags, 7 u8 mirrorFlags, 8 8-byte tag "zarn404\0" (written, never
// checked), 16 u16 opcode, 18 u16 aux16, 20 u32 aux32, 24 u64 aux64a,
// 32 u64 aux64b. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class Encoder;

struct NetMessageHeader {
  static constexpr uint32_t kLength = 40;
  static constexpr char kTag[8] = {'z', 'a', 'r', 'n', '4', '0', '4', '\0'};
  // msgFlags of a new header.
  static constexpr uint8_t kFlagsDefault = 0x1;
  // msgFlags bit: the payload begins with the u32 prefix value.
  static constexpr uint8_t kFlagPrefix = 0x2;
  // The stream listener reads the same two msgFlags bits of the S3 requests
  // (TieringCheckClean, BucketLinkChunkOp) as their queue: S3 get or S3 put.
  static constexpr uint8_t kFlagS3Get = 0x1;
  static constexpr uint8_t kFlagS3Put = 0x2;
  // The bits of mirrorFlags a mirroring-capable class may carry.
  static constexpr uint8_t kMirrorFlagsMask = 0x7;

  uint32_t msgLength = 0;
  uint16_t featureFlags = 0;
  uint8_t msgFlags = kFlagsDefault;
  uint8_t mirrorFlags = 0;
  uint16_t opcode = 0;
  uint16_t aux16 = 0;
  uint32_t aux32 = 0xFFFFFFFF;
  uint64_t aux64a = 0;
  uint64_t aux64b = 0;

  // Reads the fields at their offsets (the tag is skipped); false when fewer
  // than 40 bytes are given. Nothing is validated here.
  static bool Parse(const char* buf, size_t size, NetMessageHeader* out);
  // Writes the 40 bytes in wire order.
  void Encode(Encoder& enc) const;
};
