// Records of the resync messages between storage servers: the chunk data
// push (2083/2084), the start notice (2087/2088), the incremental chunk
// directory listing (2089/2090), the key-value family copy (2143/2144 and
// the raw packets that follow the request on its connection) and the
// statistics query of a mirror resync job (2093/2094). Payloads may begin
// with the framework's u32 prefix value (header flag 0x2); the fields below
// follow it, little-endian, with no padding between fixed fields. Same
// threading as NetMessage; a decoded message may point into its receive
// buffer.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/simple_msgs.h"

// One piece of one chunk file pushed into a local osd's replica or ec tree.
//   string path (align 4) | u16 osd_id | i64 offset | u32 len | u64 project_id
//   | u8 recreate | i64 trunc | u8 block_status
//   | [0x1: u32 mode | u32 uid | u32 gid | i64 mtime s | i64 mtime ns
//           | i64 atime s | i64 atime ns]
//   | len data bytes
//   | [0x200: u32 cache_block_size]
//   | [0x800: i64 pos | i64 osd_size | i64 block_size | u32 start_index]
//   | [0x1000: i64 s3chunk_size | u8 need_upload]
class ResyncLocalFileMsg : public NetMessageEncDec<ResyncLocalFileMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kResyncLocalFile;

  static constexpr uint16_t kHasAttrs = 0x1;
  static constexpr uint16_t kAttrsOnly = 0x2;
  static constexpr uint16_t kTruncate = 0x4;
  static constexpr uint16_t kSparse = 0x8;
  static constexpr uint16_t kFromIo = 0x10;
  static constexpr uint16_t kHasProjectId = 0x20;
  static constexpr uint16_t kSeekDirty = 0x40;
  static constexpr uint16_t kSeekClean = 0x80;
  static constexpr uint16_t kHasCacheBlockSize = 0x200;
  static constexpr uint16_t kEcTree = 0x400;
  static constexpr uint16_t kHasEcInfo = 0x800;
  static constexpr uint16_t kHasS3Meta = 0x1000;

  ResyncLocalFileMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x1FFF; }
  bool Has(uint16_t bit) const { return (header.featureFlags & bit) != 0; }
  std::string ToStr() const override;

  std::string path;
  uint16_t osd_id = 0;
  int64_t offset = 0;
  uint32_t len = 0;
  uint64_t project_id = 0;
  bool recreate = false;
  int64_t trunc = -1;
  uint8_t block_status = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t atime_sec = 0;
  int64_t atime_nsec = 0;
  // Sender: the bytes to copy; receiver: a view into the receive buffer.
  const char* data = nullptr;
  uint32_t cache_block_size = 0;
  int64_t pos = -1;
  int64_t osd_size = -1;
  int64_t block_size = -1;
  uint32_t start_index = 0;
  int64_t s3chunk_size = 0;
  bool need_upload = false;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % encdec::Str(m->path, 4) % m->osd_id % m->offset % m->len % m->project_id % m->recreate % m->trunc %
        m->block_status;
    if (m->Has(kHasAttrs))
      c % m->mode % m->uid % m->gid % m->mtime_sec % m->mtime_nsec % m->atime_sec % m->atime_nsec;
    if constexpr (std::is_same_v<Coder, Encoder>) {
      c.PutBlock(m->data, m->len);
    } else {
      m->data = c.Ok() ? c.data() + c.position() : nullptr;
      c.Advance(m->len);
    }
    if (m->Has(kHasCacheBlockSize)) c % m->cache_block_size;
    if (m->Has(kHasEcInfo)) c % m->pos % m->osd_size % m->block_size % m->start_index;
    if (m->Has(kHasS3Meta)) c % m->s3chunk_size % m->need_upload;
  }
};

// Opcode 2084: i32 ZarnErr of the push. (ResyncLocalFileRespMsg lives with
// the other plain answers in plain_resp_msgs.h.)

// The notice that a resync of one of the receiver's osds begins.
//   u16 osd_id | u8 reserved (ignored). Feature 0x1: the sender is an EC job.
class OssResyncStartedMsg : public NetMessageEncDec<OssResyncStartedMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kOssResyncStarted;
  static constexpr uint16_t kFromEC = 0x1;

  OssResyncStartedMsg() : NetMessageEncDec(kOpcode) {}
  explicit OssResyncStartedMsg(uint16_t osd) : NetMessageEncDec(kOpcode), osd_id(osd) {}
  uint16_t GetFeatureMask() const override { return kFromEC; }

  uint16_t osd_id = 0;
  bool reserved = false;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->osd_id % m->reserved;
  }
};

// One page of a directory of a local osd's chunk trees.
//   string dir (align 4) | u16 osd | u8 is_mirror | i64 off | u32 max
//   | u8 skip_dirs | u8 allow_missing. Feature 0x1: the ec tree.
class ListChunkDirIncrementalMsg : public NetMessageEncDec<ListChunkDirIncrementalMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kListChunkDirIncremental;
  static constexpr uint16_t kIsEC = 0x1;

  ListChunkDirIncrementalMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return kIsEC; }
  std::string ToStr() const override;

  std::string dir;
  uint16_t osd = 0;
  bool is_mirror = false;
  int64_t off = 0;
  uint32_t max = 0;
  bool skip_dirs = false;
  bool allow_missing = false;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % encdec::Str(m->dir, 4) % m->osd % m->is_mirror % m->off % m->max % m->skip_dirs % m->allow_missing;
  }
};

// Entry types of a listing page.
enum ChunkDirEntryType : int32_t {
  kEntryUnknown = 0,
  kEntryDir = 1,
  kEntryFile = 2,
  kEntrySymlink = 3,
  kEntryBlockDev = 4,
  kEntryCharDev = 5,
  kEntryFifo = 6,
  kEntrySocket = 7,
};

//   i32 result | i64 next_offset | string collection names
//   | i32 collection types (u32 byte size incl. head, u32 count, values)
class ListChunkDirIncrementalRespMsg : public NetMessageEncDec<ListChunkDirIncrementalRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kListChunkDirIncrementalResp;

  ListChunkDirIncrementalRespMsg() : NetMessageEncDec(kOpcode) {}

  int32_t result = 0;
  int64_t next_offset = 0;
  std::vector<std::string> names;
  std::vector<int32_t> types;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result % m->next_offset % m->names % m->types;
  }
};

// The copy of one key-value family of the receiver's osd. The request is
// followed on its connection by KV packets (below), each acknowledged with
// a ResyncKVRespMsg, then the end marker and the final ResyncKVRespMsg.
//   i32 cf_type | [0x1: u16 osd_id]
class ResyncKVMsg : public NetMessageEncDec<ResyncKVMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kResyncKV;
  static constexpr uint16_t kHasOsd = 0x1;

  ResyncKVMsg() : NetMessageEncDec(kOpcode) {}
  ResyncKVMsg(int32_t cf, uint16_t osd) : NetMessageEncDec(kOpcode), cf_type(cf), osd_id(osd) {
    header.featureFlags = kHasOsd;
  }
  uint16_t GetFeatureMask() const override { return kHasOsd; }

  int32_t cf_type = 0;
  uint16_t osd_id = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->cf_type;
    if ((m->header.featureFlags & kHasOsd) != 0) c % m->osd_id;
  }
};

// A packet of the key-value stream, sent raw after ResyncKVMsg:
//   u32 L | L bytes: u32 B (collection size, these 8 bytes included)
//   | u32 C | C times (u32 n key, n bytes, NUL, u32 n value, n bytes, NUL).
// L = 0 is the end marker. The sender makes L equal to B; bytes after B
// inside L are ignored by the receiver.
namespace kv_packet {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Bytes of the collection of `items` (without the u32 L).
uint64_t CollectionSize(const Pairs& items);
// The whole packet (u32 L then the collection); empty when it would not fit
// in 32 bits.
std::string Build(const Pairs& items);
// Parses the L bytes after the length word. False, with `out` cleared, on
// any violation: B or C missing, a length or NUL outside the packet, a
// missing NUL, or B differing from the size the C pairs take.
bool Parse(const char* buf, uint32_t len, Pairs* out);

}  // namespace kv_packet

// The statistics of one osd's mirror resync job, as the 2094 answer carries
// them (117 bytes: i32 status, fourteen i64, u8 is_fullresync).
struct OssResyncJobStats {
  int32_t status = 0;
  int64_t start_time = 0;
  int64_t end_time = 0;
  int64_t discovered_files = 0;
  int64_t discovered_dirs = 0;
  int64_t queued_files = 0;
  int64_t queued_dirs = 0;
  int64_t synced_files = 0;
  int64_t synced_dirs = 0;
  int64_t failed_files = 0;
  int64_t failed_dirs = 0;
  int64_t kv_fetched = 0;
  int64_t kv_synced = 0;
  int64_t kv_failed = 0;
  int64_t resync_start_ts = 0;
  bool is_fullresync = false;

  template <class This, class Coder>
  static void Encode(This s, Coder& c) {
    c % s->status % s->start_time % s->end_time % s->discovered_files % s->discovered_dirs % s->queued_files %
        s->queued_dirs % s->synced_files % s->synced_dirs % s->failed_files % s->failed_dirs % s->kv_fetched %
        s->kv_synced % s->kv_failed % s->resync_start_ts % s->is_fullresync;
  }
};

// Opcode 2093 (GetOssResyncStatsMsg, one u16 osd) lives in request_msgs.h.
class GetOssResyncStatsRespMsg : public NetMessageEncDec<GetOssResyncStatsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetOssResyncStatsResp;
  static constexpr uint32_t kPayloadBytes = 117;

  GetOssResyncStatsRespMsg() : NetMessageEncDec(kOpcode) {}

  OssResyncJobStats stats;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->stats;
  }
};
