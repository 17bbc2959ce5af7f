// The requests of erasure-coded resync between storage servers and the
// mgr's progress query: the attribute read (2207/2208) and write
// (2209/2210) of one chunk file, the start notice with parameters
// (9101/9102) and the statistics of one (master, peer) pair (2201/2202).
// Every payload is raw little-endian; a payload shorter than its record
// does not decode. A message object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "net/message/abstract_net_message_factory.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/simple_msgs.h"

// The three layout attributes of an erasure-coded chunk file.
namespace ec_xattr {
inline constexpr const char* kEof = "user.zarn.eof";
inline constexpr const char* kBlockSize = "user.zarn.blocksize";
inline constexpr const char* kStartIndex = "user.zarn.startindex";
}  // namespace ec_xattr

// Opcode 2207: u16 osd_id | u64 flags (0x1 eof, 0x2 block size, 0x4 start
// index) | str path (align 4), relative to the osd's ec tree.
class ECGetChunkFileXAttrMsg : public NetMessageEncDec<ECGetChunkFileXAttrMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kECGetChunkFileXAttr;
  static constexpr uint64_t kEof = 0x1;
  static constexpr uint64_t kBlockSize = 0x2;
  static constexpr uint64_t kStartIndex = 0x4;
  ECGetChunkFileXAttrMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t osd_id = 0;
  uint64_t flags = 0;
  std::string path;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->osd_id % m->flags % encdec::Str(m->path, 4);
  }
};

// Opcode 2208: i32 result | u32 count | count × (str key, str value), both
// unpadded, keys ascending. Values are decimal texts. A count the bytes
// left cannot hold fails the decode before any entry is built.
class ECGetChunkFileXAttrRespMsg : public NetMessageEncDec<ECGetChunkFileXAttrRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kECGetChunkFileXAttrResp;
  ECGetChunkFileXAttrRespMsg() : NetMessageEncDec(kOpcode) {}

  int32_t result = 0;
  std::map<std::string, std::string> xattrs;

  static void Encode(const ECGetChunkFileXAttrRespMsg* m, Encoder& enc);
  static void Encode(ECGetChunkFileXAttrRespMsg* m, Decoder& dec);
};

// Opcode 2209: u16 osd_id | u64 xattr_flags | str path (align 4) | i64 eof
// | i64 block_size | u32 start_index.
class ECSetChunkFileXAttrMsg : public NetMessageEncDec<ECSetChunkFileXAttrMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kECSetChunkFileXAttr;
  ECSetChunkFileXAttrMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t osd_id = 0;
  uint64_t xattr_flags = 0;
  std::string path;
  int64_t eof = 0;
  int64_t block_size = 0;
  uint32_t start_index = 0xFFFFFFFFu;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->osd_id % m->xattr_flags % encdec::Str(m->path, 4) % m->eof % m->block_size % m->start_index;
  }
};

// Opcode 2210: i32 ZarnErr.
class ECSetChunkFileXAttrRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kECSetChunkFileXAttrResp;
  explicit ECSetChunkFileXAttrRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

// Opcode 9101, 5 bytes: u16 osd_id (the receiver's osd to rebuild) | u16
// master_osd (the sender's) | u8 full.
class OsdECResyncStartedMsg : public NetMessageEncDec<OsdECResyncStartedMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kOsdECResyncStarted;
  OsdECResyncStartedMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t osd_id = 0;
  uint16_t master_osd = 0;
  uint8_t full = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->osd_id % m->master_osd % m->full;
  }
};

// Opcode 9102, 16 bytes: i32 result | u8 has_interrupted_resync | u16
// peer_osd_id | u8 is_fullresync | i64 resync_start_ts (the stored
// parameters; zeros without them).
class OsdECResyncStartedRespMsg : public NetMessageEncDec<OsdECResyncStartedRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kOsdECResyncStartedResp;
  OsdECResyncStartedRespMsg() : NetMessageEncDec(kOpcode) {}

  int32_t result = 0;
  uint8_t has_interrupted_resync = 0;
  uint16_t peer_osd_id = 0;
  uint8_t is_fullresync = 0;
  int64_t resync_start_ts = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result % m->has_interrupted_resync % m->peer_osd_id % m->is_fullresync % m->resync_start_ts;
  }
};

// Opcode 2201, 4 bytes: u16 local_osd (the master) | u16 peer_osd.
class GetOssECResyncStatsMsg : public NetMessageEncDec<GetOssECResyncStatsMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetOssECResyncStats;
  GetOssECResyncStatsMsg() : NetMessageEncDec(kOpcode) {}
  GetOssECResyncStatsMsg(uint16_t local, uint16_t peer) : NetMessageEncDec(kOpcode), local_osd(local), peer_osd(peer) {}

  uint16_t local_osd = 0;
  uint16_t peer_osd = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->local_osd % m->peer_osd;
  }
};

// The figures of one EC resync job (93 bytes on the wire: i32 status, three
// i64 times, eight u64 counts, i64 resync_start_ts, u8 is_fullresync).
struct OssECResyncJobStats {
  int32_t status = 0;
  int64_t start_time = 0;
  int64_t end_time = 0;
  uint64_t discovered_files = 0;
  uint64_t discovered_dirs = 0;
  uint64_t queued_files = 0;
  uint64_t queued_dirs = 0;
  uint64_t synced_files = 0;
  uint64_t synced_dirs = 0;
  uint64_t failed_files = 0;
  uint64_t failed_dirs = 0;
  int64_t resync_start_ts = 0;
  bool is_fullresync = false;

  template <class This, class Coder>
  static void Encode(This s, Coder& c) {
    c % s->status % s->start_time % s->end_time % s->discovered_files % s->discovered_dirs % s->queued_files %
        s->queued_dirs % s->synced_files % s->synced_dirs % s->failed_files % s->failed_dirs % s->resync_start_ts %
        s->is_fullresync;
  }
};

// Opcode 2202: the 93-byte record (133 bytes with the header).
class GetOssECResyncStatsRespMsg : public NetMessageEncDec<GetOssECResyncStatsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetOssECResyncStatsResp;
  static constexpr uint32_t kPayloadBytes = 93;
  GetOssECResyncStatsRespMsg() : NetMessageEncDec(kOpcode) {}

  OssECResyncJobStats stats;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->stats;
  }
};

// The answer classes of the four requests, for the response factory.
inline void RegisterECResyncAnswers(AbstractNetMessageFactory& f) {
  f.RegisterResponse(ECGetChunkFileXAttrRespMsg::kOpcode, &MakeNetMessage<ECGetChunkFileXAttrRespMsg>);
  f.RegisterResponse(ECSetChunkFileXAttrRespMsg::kOpcode, &MakeNetMessage<ECSetChunkFileXAttrRespMsg>);
  f.RegisterResponse(OsdECResyncStartedRespMsg::kOpcode, &MakeNetMessage<OsdECResyncStartedRespMsg>);
  f.RegisterResponse(GetOssECResyncStatsRespMsg::kOpcode, &MakeNetMessage<GetOssECResyncStatsRespMsg>);
}
