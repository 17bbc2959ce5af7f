// The set-project-id request (opcode 2175): the file system's project id of
// one chunk file; the answer is SetLocalProjectIDRespMsg (2176, the result).
// Same threading as NetMessage.
//
// Payload (little-endian): [u32 prefix when msgFlags 0x2], str eid (no
// padding), u16 osd, u32 owner id, str parent entry id (padded to 4),
// i64 proj. A field the payload is too short for stays 0 or empty (the
// decode does not fail).
#pragma once

#include <cstdint>
#include <string>

#include "common/chunk_path.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class SetLocalProjectIDMsg : public NetMessageEncDec<SetLocalProjectIDMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetLocalProjectID;

  // Feature bits.
  static constexpr uint16_t kMirror = 0x01;
  static constexpr uint16_t kForwarded = 0x02;
  static constexpr uint16_t kStandby = 0x04;
  static constexpr uint16_t kEC = 0x08;

  SetLocalProjectIDMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0x0f; }
  std::string ToStr() const override;

  bool DecodePayload(const char* data, size_t length) override {
    (void)NetMessageEncDec::DecodePayload(data, length);  // a short payload leaves the defaults
    return true;
  }

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % encdec::Str(obj->eid, 1) % obj->osd % obj->path_info.ownerId %
        encdec::Str(obj->path_info.parentEntryId, 4) % obj->proj;
  }

  std::string eid;
  uint16_t osd = 0;
  PathInfo path_info;
  int64_t proj = 0;
};
