// The resync's removal of chunk files (opcode 2091) and its answer (2092):
// a list of chunk paths relative to one osd directory goes in; the paths
// that were not removed come back. Same threading as NetMessage.
//
// Request payload (little-endian): [u32 prefix value when msgFlags 0x2],
//   u16 osd, string collection (u32 byte size including itself, u32 count,
//   each path NUL-terminated).
// Answer payload: [u32 prefix value], the string collection of the paths
//   that were not removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class RmChunkPathsMsg : public NetMessageEncDec<RmChunkPathsMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRmChunkPaths;

  static constexpr uint16_t kMirror = 0x1;
  static constexpr uint16_t kEC = 0x4;

  RmChunkPathsMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0x5; }

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->osd % obj->paths;
  }

  uint16_t osd = 0;
  std::vector<std::string> paths;
};

class RmChunkPathsRespMsg : public NetMessageEncDec<RmChunkPathsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRmChunkPathsResp;

  RmChunkPathsRespMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0x1; }

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->paths;
  }

  std::vector<std::string> paths;
};
