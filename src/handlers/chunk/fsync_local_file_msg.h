// The chunk fsync request (opcode 3013): flush the chunk file that a client
// session holds open. The answer is FSyncLocalFileRespMsg (3014), a
// non-negative 64-bit result. Same threading as NetMessage.
//
// Payload (little-endian): [u32 prefix value when msgFlags 0x2], u32 sid,
//   str fh (u32 length, bytes, NUL, zero padding to 4), u16 osd.
#pragma once

#include <cstdint>
#include <string>

#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class FSyncLocalFileMsg : public NetMessageEncDec<FSyncLocalFileMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kFsyncLocalFile;

  static constexpr uint16_t kCheckOnly = 0x01;
  static constexpr uint16_t kCrashCheck = 0x02;
  static constexpr uint16_t kMirror = 0x04;
  static constexpr uint16_t kForwarded = 0x08;
  static constexpr uint16_t kStandby = 0x10;
  static constexpr uint16_t kEC = 0x20;

  FSyncLocalFileMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0x3f; }
  std::string ToStr() const override;

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->sid % encdec::Str(obj->fh, 4) % obj->osd;
  }

  uint32_t sid = 0;
  std::string fh;
  uint16_t osd = 0;
};
