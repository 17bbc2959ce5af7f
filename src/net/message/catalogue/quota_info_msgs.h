// The mgr's usage queries: user and group usage summed over chosen osds
// (2097 -> 2098) and project usage of one osd or group (2125 -> 2126, which
// a mirror master also sends to its slave), with the QuotaData record and
// its operator texts. Layouts are written once, in the Encode functions
// below. A message object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <sstream>

#include "cluster/maps/etcd_fwd.h"
#include "common/project_quota_data_used.h"
#include "net/message/catalogue/list_ref.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

// The usage of one uid or gid.
struct QuotaData {
  uint32_t id = 0;
  int32_t type = QuotaDataType_NONE;
  uint64_t size = 0;
  uint64_t inodes = 0;
  bool valid = false;

  bool operator==(const QuotaData&) const = default;

  // Operator texts; every line ends with a newline and a flush.
  // "ID: <id> size: <size> inodes: <inodes>" per record, in list order.
  static void QuotaDataListToStr(const std::list<QuotaData>& list, std::ostringstream* out);
  // "<n> used quota for <type> IDs: ", then the records in ascending id.
  static void QuotaDataMapToStr(const std::map<uint32_t, QuotaData>& map, int32_t type, std::ostringstream* out);
  // "Quota data of <n> osds.", then per osd "Used quota for <type> IDs on
  // osd: <osd>" and its map as above.
  static void QuotaDataMapForOsdToStr(const std::map<uint16_t, std::map<uint32_t, QuotaData>>& map, int32_t type,
                                      std::ostringstream* out);

  // A per-osd map as one etcd record (layout in src/quota/quota_data_record.h)
  // under the handle's quota_data_key_a (`firstKey`) or quota_data_key_b;
  // defined in the quota library. Answer 0, 1, 8, 35 or 38.
  static int SaveQuotaDataMapForOsdToETCD(const std::map<uint16_t, std::map<uint32_t, QuotaData>>& map,
                                          std::shared_ptr<etcd::ETCDClient> handle, bool firstKey);
  static int LoadQuotaDataMapForOsdFromETCD(std::map<uint16_t, std::map<uint32_t, QuotaData>>& map,
                                            std::shared_ptr<etcd::ETCDClient> handle, bool firstKey);

  // 25 bytes on the wire: u64 size, u64 inodes, u32 id, i32 type, u8 valid.
  static constexpr uint32_t kWireSize = 25;
  template <class This, class Coder>
  static void Encode(This d, Coder& c) {
    c % d->size % d->inodes % d->id % d->type % d->valid;
  }
};

// "user", "group", or the empty text.
const char* QuotaDataTypeText(int32_t type);

enum QuotaQueryType : int32_t {
  QuotaQueryType_SINGLE_ID = 1,
  QuotaQueryType_ID_RANGE = 2,
  QuotaQueryType_ID_LIST = 3,
};

enum QuotaTargetSelection : int32_t {
  QuotaTargetSelection_ALL = 0,
  QuotaTargetSelection_SINGLE = 1,
  QuotaTargetSelection_SINGLE_ALIAS = 2,
};

// Opcode 2097: i32 query type, i32 data type; type 2 adds u32 first and u32
// last, type 3 a collection of u32 ids, type 1 u32 id (kept in
// id_range_start); then i32 target selection, u16 osd, u16 extra id.
class GetQuotaInfoMsg : public NetMessageEncDec<GetQuotaInfoMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetQuotaInfo;
  GetQuotaInfoMsg() : NetMessageEncDec(kOpcode) {}

  int32_t query_type = QuotaQueryType_SINGLE_ID;
  int32_t type = QuotaDataType_USER;
  uint32_t id_range_start = 0;
  uint32_t id_range_end = 0;
  ListRef<std::list<uint32_t>> id_list;
  int32_t target_selection = QuotaTargetSelection_ALL;
  uint16_t target_osd_id = 0;
  uint16_t extra_target_id = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->query_type % m->type;
    if (m->query_type == QuotaQueryType_ID_RANGE) c % m->id_range_start % m->id_range_end;
    if (m->query_type == QuotaQueryType_ID_LIST) CodeList(c, m->id_list);
    if (m->query_type == QuotaQueryType_SINGLE_ID) c % m->id_range_start;
    c % m->target_selection % m->target_osd_id % m->extra_target_id;
  }
};

// Opcode 2098: i32 inode support, u32 count, count 25-byte records (a bare
// count, no collection head). No error field: a failed id is left out.
class GetQuotaInfoRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetQuotaInfoResp;
  GetQuotaInfoRespMsg() : NetMessage(kOpcode) {}

  int32_t quota_inode_support = 0;
  ListRef<std::list<QuotaData>> records;

  // Payload bytes of an answer with `n` records (without a prefix value).
  static uint64_t PayloadSize(uint64_t n) { return 8 + n * QuotaData::kWireSize; }

  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* data, size_t length) override;
};

// One record of 2126 in the layout the answer's feature bits name:
// project_id, used_count, then 0x2 reserved_used, reserved_count; 0x4
// local_used, s3_used, mixed_used; 0x8 reserved_used, reserved_count,
// s3_used; none of the three: reserved_used, reserved_count.
struct ProjectQuotaRecord : ProjectQuotaDataUsed {
  ProjectQuotaRecord() = default;
  explicit ProjectQuotaRecord(const ProjectQuotaDataUsed& u) : ProjectQuotaDataUsed(u) {}

  template <class This, class Coder>
  static void EncodeFmt(This d, Coder& c, uint16_t bits) {
    c % d->project_id % d->used_count;
    if (bits & 0x2) c % d->reserved_used % d->reserved_count;
    if (bits & 0x4) c % d->local_used % d->s3_used % d->mixed_used;
    if (bits & 0x8) c % d->reserved_used % d->reserved_count % d->s3_used;
    if ((bits & 0xE) == 0) c % d->reserved_used % d->reserved_count;
  }
};

// Opcode 2125, feature mask 0x1f (see kMirror ...): u16 id, a collection of
// u64 project ids, and with 0x10 an i32 multiplier.
class GetProjectQuotaDataMsg : public NetMessageEncDec<GetProjectQuotaDataMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetProjectQuotaData;
  // `id` is a mirror group (its master asked; with kSlave its slave, and no
  // further forward).
  static constexpr uint16_t kMirror = 0x1;
  static constexpr uint16_t kStandby = 0x4;
  static constexpr uint16_t kSlave = 0x8;
  static constexpr uint16_t kEC = 0x10;
  GetProjectQuotaDataMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x1f; }

  uint16_t id = 0;
  ListRef<std::list<uint64_t>> project_ids;
  int32_t multiplier = 1;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->id;
    CodeList(c, m->project_ids);
    if (m->header.featureFlags & kEC) c % m->multiplier;
  }
};

// Opcode 2126, feature mask 0xf: i32 result (0, or 1 on failure), then a
// collection of records in the layout of the header's bits. This daemon
// answers with bits 0x4: 40-byte records.
class GetProjectQuotaDataRespMsg : public NetMessageEncDec<GetProjectQuotaDataRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetProjectQuotaDataResp;
  static constexpr uint16_t kLocalFigures = 0x4;
  GetProjectQuotaDataRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0xf; }

  int32_t result = 0;
  std::list<ProjectQuotaRecord> records;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result;
    CodeRecords(m, c);
  }

 private:
  static void CodeRecords(const GetProjectQuotaDataRespMsg* m, Encoder& enc);
  static void CodeRecords(GetProjectQuotaDataRespMsg* m, Decoder& dec);
};

// Start-up: makes 2098 and 2126 answers of `f`.
void RegisterQuotaInfoAnswers(AbstractNetMessageFactory& f);
