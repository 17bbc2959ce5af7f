// The set-attributes request (opcode 2033): times, owner and group of one
// chunk file, sent to the osd (or the group master, which forwards it with
// bit 0x04). Same threading as NetMessage.
//
// Payload (little-endian; strings are u32 length, bytes, NUL, zero padding
// to 4 counted from the length word):
//   [u32 prefix when msgFlags 0x2]
//   i64 mtime, [i64 mtime ns when 0x08], i64 atime, [i64 atime ns when 0x08],
//   u32 valid_attrs, i32 mode, u32 user, u32 group, str eid,
//   u32 owner id, str parent entry id, u16 osd, u8 flag,
//   [i64 chunk_size when 0x40]
// A field the payload is too short for stays 0 (the decode does not fail);
// the id check then refuses a request that lost its chunk id.
#pragma once

#include <cstdint>
#include <string>

#include "common/chunk_path.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class SetLocalAttrMsg : public NetMessageEncDec<SetLocalAttrMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetLocalAttr;

  // Feature bits.
  static constexpr uint16_t kOwnerChange = 0x01;
  static constexpr uint16_t kMirror = 0x02;
  static constexpr uint16_t kForwarded = 0x04;
  static constexpr uint16_t kNsecs = 0x08;
  static constexpr uint16_t kStandby = 0x10;
  static constexpr uint16_t kTiered = 0x20;
  static constexpr uint16_t kChunkSize = 0x40;
  static constexpr uint16_t kEC = 0x80;

  // Valid-attribute bits.
  static constexpr uint32_t kSetUid = 0x02;
  static constexpr uint32_t kSetGid = 0x04;
  static constexpr uint32_t kSetMtime = 0x08;
  static constexpr uint32_t kSetAtime = 0x10;

  SetLocalAttrMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return 0xff; }
  std::string ToStr() const override;

  bool DecodePayload(const char* data, size_t length) override {
    (void)NetMessageEncDec::DecodePayload(data, length);  // a short payload leaves the defaults
    return true;
  }

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    const bool ns = (obj->header.featureFlags & kNsecs) != 0;
    c % obj->mtime_secs;
    if (ns) c % obj->mtime_nsecs;
    c % obj->atime_secs;
    if (ns) c % obj->atime_nsecs;
    c % obj->valid_attrs % obj->mode % obj->user % obj->group % encdec::Str(obj->eid, 4) %
        obj->path_info.ownerId % encdec::Str(obj->path_info.parentEntryId, 4) % obj->osd % obj->flag;
    if (obj->header.featureFlags & kChunkSize) c % obj->chunk_size;
  }

  int64_t mtime_secs = 0;
  int64_t mtime_nsecs = 0;
  int64_t atime_secs = 0;
  int64_t atime_nsecs = 0;
  uint32_t valid_attrs = 0;
  int32_t mode = 0;
  uint32_t user = 0;
  uint32_t group = 0;
  std::string eid;
  PathInfo path_info;
  uint16_t osd = 0;
  uint8_t flag = 0;
  int64_t chunk_size = 0;
};
