// The erasure-coded migrate write (9007): one range of a migrated chunk's
// logical bytes for an erasure-coded group. The migration source sends it
// to the group's master followed by `cnt` raw bytes; the master sends each
// slave the same record with kSlave set as the head of its share, followed
// by `lcnt` bytes. The master answers ECMigrateWriteRespMsg (9008, `cnt` or
// a negated ZarnErr); slaves answer with 8-byte words. It carries the
// fields of the erasure-coded write (`access_flags` is the wire's open
// flags) and two bytes more. The record owns its strings. Same threading
// as NetMessage.
//
// Payload (little-endian, no alignment between fields; strings are u32
// length, bytes, NUL, zero padding to 4 counted from the length word):
//   [u32 prefix when msgFlags 0x2]
//   u32 session_id, str fh, u16 osd, u32 start_index,
//   u32 path owner id, str path parent entry id, u32 open_flags,
//   u32 block_size, i64 off, i64 cnt
//   [u32 user_id, u32 group_id when 0x4] [u64 project_id when 0x8]
//   [i64 loff, i64 lcnt, str task_id when 0x1]
//   [u64 count, u32 tag, u64 key, count × (u64, u64, u64) when 0x20]
//   [bucket(10) i32 ons3 i32 link i32 strip str key str etag i64 s3size
//    i64 s3off when 0x80] [u32 width when 0x100]
//   u8 truncate, u8 sparse
// A buffer list of more than GdsInfo::kMaxBuffers entries keeps its count
// but no entry is written or read, so both sides stay in step and the
// handler can refuse it. A payload that ends before `sparse` fails.
#pragma once

#include <cstdint>
#include <string>

#include "ec/ec_write_chunk_msg.h"

class ECMigrateWriteMsg : public ECWriteChunkMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kECMigrateWrite;
  // Feature bits beyond the erasure-coded write's names.
  static constexpr uint16_t kNoWrite = 0x002;
  static constexpr uint16_t kInternal = 0x010;
  static constexpr uint16_t kMigrateFeatureMask = 0x17f;

  ECMigrateWriteMsg() : ECWriteChunkMsg(kOpcode) {}

  uint16_t GetFeatureMask() const override { return kMigrateFeatureMask; }
  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* data, size_t length) override;

  // The fields of either record class that carries this payload.
  template <class This, class Coder>
  static void Code(This obj, Coder& c) {
    const uint16_t f = obj->header.featureFlags;
    c % obj->session_id % encdec::Str(obj->fh, 4) % obj->osd % obj->start_index % obj->path_info.ownerId %
        encdec::Str(obj->path_info.parentEntryId, 4) % obj->access_flags % obj->block_size % obj->off % obj->cnt;
    if (f & kQuotaIds) c % obj->user_id % obj->group_id;
    if (f & kProject) c % obj->project_id;
    if (f & kSlave) c % obj->loff % obj->lcnt % encdec::Str(obj->task_id, 4);
    if (f & kGds) {
      auto& g = obj->gds;
      c % g.dma_count % g.tag % g.key;
      if (g.dma_count <= GdsInfo::kMaxBuffers)
        for (uint64_t i = 0; i < g.dma_count; ++i) c % g.gds_first[i] % g.gds_second[i] % g.gds_third[i];
    }
    if (f & kS3) {
      auto& s3i = obj->s3.s3i;
      c % s3i.buckets % s3i.ons3 % s3i.link % s3i.strip % encdec::Str(s3i.key, 4) % encdec::Str(s3i.etag, 4) %
          s3i.s3size % obj->s3.s3off;
    }
    if (f & kWidth) c % obj->width;
    c % obj->truncate % obj->sparse;
  }

  bool truncate = false;
  bool sparse = false;
};
