// The erasure-coded chunk write request (opcode 3046); its answer is
// ECWriteChunkRespMsg (3047, request_msgs.h: `cnt` or a negated ZarnErr).
// A client sends it to the node of the group's master osd; the master sends
// the same record with kSlave set as the head of each slave's share, and
// the data follows the record on the connection (`cnt` bytes from a client,
// `lcnt` from a master). The record owns its strings. Same threading as
// NetMessage.
//
// Payload (little-endian, no alignment between fields; strings are u32
// length, bytes, NUL, zero padding to 4 counted from the length word):
//   [u32 prefix when msgFlags 0x2]
//   u32 session_id, str fh, u16 osd, u32 start_index,
//   u32 path owner id, str path parent entry id, u32 access_flags,
//   u32 block_size, i64 off, i64 cnt
//   [u32 user_id, u32 group_id when 0x4] [u64 project_id when 0x8]
//   [i64 loff, i64 lcnt, str task_id when 0x1] [gds when 0x20]
//   [bucket(10) i32 ons3 i32 link i32 strip str key str etag i64 s3size
//    i64 s3off when 0x80] [u32 width when 0x100]
// A buffer list of more than GdsInfo::kMaxBuffers entries fails the
// decode, like a short payload.
#pragma once

#include <cstdint>
#include <string>

#include "common/chunk_path.h"
#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/catalogue/gds_info.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class ECWriteChunkMsg : public NetMessageEncDec<ECWriteChunkMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kECWriteChunk;

  // Feature bits: kSlave marks a master's head (loff, lcnt, task_id);
  // kTierBypass changes no chunk data, only the end of file; kQuotaIds and
  // kProject carry the quota ids; kNoLocks: the sender holds session and
  // locks; kGds: the data is pulled from the client's buffers; kFastCommit:
  // a slave writes at once, without commit words; kS3 and kWidth carry the
  // tiering fields.
  static constexpr uint16_t kSlave = 0x001;
  static constexpr uint16_t kTierBypass = 0x002;
  static constexpr uint16_t kQuotaIds = 0x004;
  static constexpr uint16_t kProject = 0x008;
  static constexpr uint16_t kNoLocks = 0x010;
  static constexpr uint16_t kGds = 0x020;
  static constexpr uint16_t kFastCommit = 0x040;
  static constexpr uint16_t kS3 = 0x080;
  static constexpr uint16_t kWidth = 0x100;
  static constexpr uint16_t kFeatureMask = 0x1ff;

  // Access bits of `access_flags`.
  static constexpr uint32_t kWriteIntent = 0x2;
  static constexpr uint32_t kReadWriteIntent = 0x4;
  static constexpr uint32_t kDirectIO = 0x20;
  static constexpr uint32_t kSyncIO = 0x40;

  ECWriteChunkMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "(fh={} off={} cnt={} loff={} lcnt={} osd={} block_size={} s3={} flags={})"
  std::string ToStr() const override;

  bool Has(uint16_t bit) const { return (header.featureFlags & bit) != 0; }

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    const uint16_t f = obj->header.featureFlags;
    c % obj->session_id % encdec::Str(obj->fh, 4) % obj->osd % obj->start_index % obj->path_info.ownerId %
        encdec::Str(obj->path_info.parentEntryId, 4) % obj->access_flags % obj->block_size % obj->off % obj->cnt;
    if (f & kQuotaIds) c % obj->user_id % obj->group_id;
    if (f & kProject) c % obj->project_id;
    if (f & kSlave) c % obj->loff % obj->lcnt % encdec::Str(obj->task_id, 4);
    if (f & kGds) c % obj->gds;
    if (f & kS3) {
      auto& s3i = obj->s3.s3i;
      c % s3i.buckets % s3i.ons3 % s3i.link % s3i.strip % encdec::Str(s3i.key, 4) % encdec::Str(s3i.etag, 4) %
          s3i.s3size % obj->s3.s3off;
    }
    if (f & kWidth) c % obj->width;
  }

  uint32_t session_id = 0;
  std::string fh;
  uint16_t osd = 0;  // client: the EC group id; slave head: the slave's osd id
  uint32_t start_index = 0;
  PathInfo path_info;
  uint32_t access_flags = 0;
  uint32_t block_size = 0;
  int64_t off = 0;
  int64_t cnt = 0;
  uint32_t user_id = 0;
  uint32_t group_id = 0;
  uint64_t project_id = 0;
  int64_t loff = 0;
  int64_t lcnt = 0;
  std::string task_id;
  GdsInfo gds;
  ChunkS3Info s3;
  uint32_t width = 0;

 protected:
  // Records that carry these fields under another opcode (and code them
  // themselves).
  explicit ECWriteChunkMsg(uint16_t opcode) : NetMessageEncDec(opcode) {}
};
