// The chunk unlink request (opcode 2011): delete one chunk file on the local
// osd and on the slave or members of its group. The answer is
// UnlinkLocalFileRespMsg (2012), a bare result. Same threading as NetMessage.
//
// Payload (little-endian; strings are u32 length, bytes, NUL, zero padding
// to 4 counted from the length word):
//   [u32 prefix value when msgFlags 0x2]
//   str eid, u32 owner id, str parent entry id, u16 osd,
//   [u8 tiered: 0x08], [i64 value, u8 flag: 0x10, carried only],
//   [i64 chunk size of the reset tiering metadata: 0x40]
#pragma once

#include <cstdint>
#include <string>

#include "common/chunk_path.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class UnlinkLocalFileMsg : public NetMessageEncDec<UnlinkLocalFileMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kUnlinkLocalFile;

  static constexpr uint16_t kMirror = 0x01;
  static constexpr uint16_t kForwarded = 0x02;
  static constexpr uint16_t kStandby = 0x04;
  static constexpr uint16_t kTiered = 0x08;
  static constexpr uint16_t kCarried = 0x10;
  static constexpr uint16_t kEC = 0x20;
  static constexpr uint16_t kMetaReset = 0x40;

  UnlinkLocalFileMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0x7f; }
  std::string ToStr() const override;

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    uint16_t f = obj->header.featureFlags;
    c % encdec::Str(obj->eid, 4) % obj->path_info.ownerId % encdec::Str(obj->path_info.parentEntryId, 4) %
        obj->osd;
    if (f & kTiered) c % obj->tiered;
    if (f & kCarried) c % obj->carried_value % obj->carried_flag;
    if (f & kMetaReset) c % obj->meta_chunk_size;
  }

  std::string eid;
  PathInfo path_info;
  uint16_t osd = 0;
  uint8_t tiered = 0;
  int64_t carried_value = 0;
  uint8_t carried_flag = 0;
  int64_t meta_chunk_size = -1;
};
