// Records of chunk migration between storage servers: the mgr's order to
// push one chunk (9003, answered by MigrateChunkFileRespMsg 9004), one
// pushed piece of a chunk (9005, answered by MigrateLocalFileRespMsg 9006)
// and the answer of the migration progress query (2212; the query 2211 is
// MigrateOsdInfoMsg, without payload). Payloads may begin with the
// framework's u32 prefix value (header flag 0x2); the fields below follow
// it, little-endian, with no padding between fixed fields. Same threading
// as NetMessage; a decoded piece points into its receive buffer.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/chunk_path.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

// The order to push one chunk from the osds of `from_id` to `to_id`.
//   string eid (align 1) | u16 from_id | u16 to_id | u32 user_id
//   | u32 group_id | i32 path owner | string parent entry id (align 4)
//   | i64 ec_block_size | i32 ec_start_index
// The layout bits are tested in the order kPlain, kMirror, kEC; none of
// them (kStandby or no bit at all) is a standby push.
class MigrateChunkFileMsg : public NetMessageEncDec<MigrateChunkFileMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMigrateChunkFile;
  static constexpr uint16_t kPlain = 0x1;
  static constexpr uint16_t kMirror = 0x2;
  static constexpr uint16_t kStandby = 0x4;
  static constexpr uint16_t kEC = 0x8;
  static constexpr uint16_t kFeatureMask = 0xF;

  enum class Layout { kPlain, kMirror, kEC, kStandby };

  MigrateChunkFileMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  bool Has(uint16_t bit) const { return (header.featureFlags & bit) != 0; }
  Layout layout() const {
    if (Has(kPlain)) return Layout::kPlain;
    if (Has(kMirror)) return Layout::kMirror;
    if (Has(kEC)) return Layout::kEC;
    return Layout::kStandby;
  }

  std::string eid;
  uint16_t from_id = 0;
  uint16_t to_id = 0;
  uint32_t user_id = 0;
  uint32_t group_id = 0;
  PathInfo path_info;
  int64_t ec_block_size = 0;
  int32_t ec_start_index = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % encdec::Str(m->eid, 1) % m->from_id % m->to_id % m->user_id % m->group_id % m->path_info.ownerId %
        encdec::Str(m->path_info.parentEntryId, 4) % m->ec_block_size % m->ec_start_index;
  }
};

// One piece of a chunk (or only its attributes) for the target osd.
//   string chunk_path (align 4) | u16 from_id | u16 to_id | i64 offset
//   | u32 length | i64 project_id | u32 user_id | u32 group_id
//   | [0x10: u32 mode | u32 owner_uid | u32 owner_gid | i64 mtime s
//           | i64 mtime ns | i64 atime s | i64 atime ns] (44 bytes)
//   | length data bytes
// The receiver takes kPlain, then kMirror, then kEC for the layout, else
// standby.
class MigrateLocalFileMsg : public NetMessageEncDec<MigrateLocalFileMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMigrateLocalFile;
  static constexpr uint16_t kPlain = 0x1;
  static constexpr uint16_t kMirror = 0x2;
  static constexpr uint16_t kStandby = 0x4;
  static constexpr uint16_t kForwarded = 0x8;
  static constexpr uint16_t kHasAttrs = 0x10;
  static constexpr uint16_t kAttrsOnly = 0x20;
  static constexpr uint16_t kEndOfFile = 0x40;
  static constexpr uint16_t kSparse = 0x80;
  static constexpr uint16_t kProjectId = 0x100;
  static constexpr uint16_t kEC = 0x2000;
  static constexpr uint16_t kFeatureMask = 0x21FF;

  MigrateLocalFileMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  bool Has(uint16_t bit) const { return (header.featureFlags & bit) != 0; }
  std::string ToStr() const override;

  std::string chunk_path;
  uint16_t from_id = 0;
  uint16_t to_id = 0;
  int64_t offset = 0;
  uint32_t length = 0;
  int64_t project_id = 0;
  uint32_t user_id = 0;
  uint32_t group_id = 0;
  uint32_t mode = 0;
  uint32_t owner_uid = 0;
  uint32_t owner_gid = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t atime_sec = 0;
  int64_t atime_nsec = 0;
  // Sender: the bytes to copy; receiver: a view into the receive buffer.
  const char* data = nullptr;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % encdec::Str(m->chunk_path, 4) % m->from_id % m->to_id % m->offset % m->length % m->project_id %
        m->user_id % m->group_id;
    if (m->Has(kHasAttrs))
      c % m->mode % m->owner_uid % m->owner_gid % m->mtime_sec % m->mtime_nsec % m->atime_sec % m->atime_nsec;
    if constexpr (std::is_same_v<Coder, Encoder>) {
      c.PutBlock(m->data, m->length);
    } else {
      m->data = c.Ok() ? c.data() + c.position() : nullptr;
      c.Advance(m->length);
    }
  }
};

// The remaining bytes of migrations per osd.
//   collection of u16 osd ids | collection of i64 remaining bytes
// (each collection: u32 byte size counting its 8-byte head, u32 count, the
// elements). The encoder writes the vectors the two pointers name (the
// handler's own); the decoder fills the owned ones.
class MigrateOsdInfoRespMsg : public NetMessageEncDec<MigrateOsdInfoRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMigrateOsdInfoResp;

  MigrateOsdInfoRespMsg() : NetMessageEncDec(kOpcode) {}
  MigrateOsdInfoRespMsg(const std::vector<uint16_t>* ids, const std::vector<int64_t>* remaining)
      : NetMessageEncDec(kOpcode), osd_ids_ref(ids), remaining_ref(remaining) {}

  std::vector<uint16_t> osd_ids;
  std::vector<int64_t> remaining;
  const std::vector<uint16_t>* osd_ids_ref = &osd_ids;
  const std::vector<int64_t>* remaining_ref = &remaining;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    if constexpr (std::is_same_v<Coder, Encoder>)
      c % *m->osd_ids_ref % *m->remaining_ref;
    else
      c % m->osd_ids % m->remaining;
  }
};
