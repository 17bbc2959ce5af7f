// Quota records of the protocol: the mgr's exceeded-quota notice (2077) and
// the exceeded-quota download (2079/2080), the project-quota query
// (2119/2120), and two answers only the shared response factory builds
// (2110, 2122). The daemon sends the requests and decodes the answers; the
// notice's handler belongs to the quota subsystem. A message object is used
// by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>

#include "common/zarn_err.h"
#include "net/message/abstract_net_message_factory.h"
#include "net/message/catalogue/list_ref.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

// Whose ids a quota record speaks of; i32 on the wire.
enum QuotaDataType : int32_t {
  QuotaDataType_NONE = 0,
  QuotaDataType_USER = 1,
  QuotaDataType_GROUP = 2,
};
// Which limit is exceeded; i32 on the wire.
enum QuotaLimitType : int32_t {
  QuotaLimitType_SIZE = 1,
  QuotaLimitType_INODE = 2,
};
const char* QuotaDataTypeToStr(int32_t t);

// Opcode 2077 (and the head of 2080): u16 pool id, i32 data type, i32 limit
// type, a collection of u32 ids; no alignment between fields.
class SetExceededQuotaMsg : public NetMessage {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetExceededQuota;
  SetExceededQuotaMsg() : NetMessage(kOpcode) {}

  uint16_t pool_id = 0;
  int32_t quota_data_type = QuotaDataType_NONE;
  int32_t limit_type = 0;
  ListRef<std::list<uint32_t>> ids;

  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* data, size_t length) override;

 protected:
  explicit SetExceededQuotaMsg(uint16_t op) : NetMessage(op) {}
  void EncodeFields(Encoder& enc) const;
  void DecodeFields(Decoder& dec);
};

// Opcode 2080: the notice's fields, then u32 result; NotSupported (29) means
// quota enforcement is off at the mgr.
class RequestExceededQuotaRespMsg : public SetExceededQuotaMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRequestExceededQuotaResp;
  RequestExceededQuotaRespMsg() : SetExceededQuotaMsg(kOpcode) {}

  uint32_t result = ZarnErr_InvalidArgument;

  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* data, size_t length) override;
};

// Opcode 2079: i32 data type, i32 limit type, u16 osd id, u16 0.
class RequestExceededQuotaMsg : public NetMessageEncDec<RequestExceededQuotaMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRequestExceededQuota;
  RequestExceededQuotaMsg(int32_t type = 0, int32_t limit = 0, uint16_t osd = 0)
      : NetMessageEncDec(kOpcode), quota_data_type(type), limit_type(limit), osd_id(osd) {}

  int32_t quota_data_type;
  int32_t limit_type;
  uint16_t osd_id;
  uint16_t reserved = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->quota_data_type % m->limit_type % m->osd_id % m->reserved;
  }
};

// Opcode 2119: u32 query type; type 0 adds u32 cnt, time, nid; types 2, 3
// and 4 add the mount path (unpadded string). The daemon sends type 5.
class ListProjectQuotaInfoMsg : public NetMessageEncDec<ListProjectQuotaInfoMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kListProjectQuotaInfo;
  static constexpr uint32_t kQueryExceededSpace = 5;
  explicit ListProjectQuotaInfoMsg(uint32_t type = 0) : NetMessageEncDec(kOpcode), query_type(type) {}
  uint16_t GetFeatureMask() const override { return 0xf; }
  std::string ToStr() const override;

  uint32_t query_type;
  uint32_t cnt = 0;
  uint32_t time = 0;
  uint32_t nid = 0;
  std::string mnt_path;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->query_type;
    if (m->query_type == 0) c % m->cnt % m->time % m->nid;
    if (m->query_type >= 2 && m->query_type <= 4) c % encdec::Str(m->mnt_path, 1);
  }
};

// One element of the record-list form of 2120, written in format `fmt`
// (bit 0x01 always, 0x02 ext words, 0x04 extra values, 0x08 a second
// tail_value, 0x10 tail value and flags).
struct ProjectQuotaData {
  std::array<uint64_t, 7> values{};
  std::array<uint64_t, 3> extra_values{};
  std::array<uint32_t, 3> words{};
  std::string text;
  std::array<uint32_t, 2> ext_words{};
  bool ext_flag = false;
  uint64_t tail_value = 0;
  std::array<bool, 2> tail_flags{};

  bool operator==(const ProjectQuotaData&) const = default;

  template <class This, class Coder>
  static void EncodeFmt(This d, Coder& c, uint32_t fmt) {
    for (int i = 0; i < 5; ++i) c % d->values[i];
    if (fmt & 0x01) c % d->values[5] % d->values[6];
    if (fmt & 0x04)
      for (auto& v : d->extra_values) c % v;
    if (fmt & 0x10) c % d->tail_value % d->tail_flags[0] % d->tail_flags[1];
    for (auto& w : d->words) c % w;
    if (fmt & 0x02) c % d->ext_words[0] % d->ext_words[1] % d->ext_flag;
    if (fmt & 0x08) c % d->tail_value;
    c % encdec::Str(d->text, 4);
  }
};

// Opcode 2120: u32 query type, then the single-record form (type 0), the id
// form (types 5 and 6: a collection of u64 project ids) or the record-list
// form (any other type).
class ListProjectQuotaInfoRespMsg : public NetMessageEncDec<ListProjectQuotaInfoRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kListProjectQuotaInfoResp;
  ListProjectQuotaInfoRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0xf; }

  uint32_t query_type = 0;
  std::array<uint64_t, 7> values{};
  std::array<uint64_t, 3> extra_values{};
  std::array<uint32_t, 3> words{};
  std::string text;
  bool flag_a = false;
  bool flag_b = false;
  std::array<uint32_t, 2> ext_words{};
  bool ext_flag = false;
  uint64_t tail_value = 0;
  std::array<bool, 2> tail_flags{};
  uint64_t last_value = 0;
  ListRef<std::list<ProjectQuotaData>> records;
  ListRef<std::list<uint64_t>> project_ids;

  // The element format word for the record-list form.
  uint32_t RecordFormat() const;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->query_type;
    const uint16_t f = m->header.featureFlags;
    if (m->query_type == 0) {
      for (auto& v : m->values) c % v;
      for (auto& w : m->words) c % w;
      c % encdec::Str(m->text, 4);
      if (f & 0x1) c % m->ext_words[0] % m->ext_words[1] % m->ext_flag;
      if (f & 0x2)
        for (auto& v : m->extra_values) c % v;
      if (f & 0x4) c % m->tail_value % m->tail_flags[0] % m->tail_flags[1];
      if (f & 0x8) c % m->last_value;
    } else if (m->query_type == 5 || m->query_type == 6) {
      CodeList(c, m->project_ids);
    } else {
      c % m->flag_a % m->flag_b;
      CodeRecords(m, c);
    }
  }

 private:
  static void CodeRecords(const ListProjectQuotaInfoRespMsg* m, Encoder& enc);
  static void CodeRecords(ListProjectQuotaInfoRespMsg* m, Decoder& dec);
};

// Opcode 2110: four u64; the two in-memory members are never coded.
class GetDefaultQuotaRespMsg : public NetMessageEncDec<GetDefaultQuotaRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetDefaultQuotaResp;
  GetDefaultQuotaRespMsg() : NetMessageEncDec(kOpcode) {}
  std::shared_ptr<void> shared_ref;
  std::string note;
  std::array<uint64_t, 4> default_values{};
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    for (auto& v : m->default_values) c % v;
  }
};

// Opcode 2122: u32, u64, u32, unaligned.
class AddProjectQuotaInfoRespMsg : public NetMessageEncDec<AddProjectQuotaInfoRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kAddProjectQuotaInfoResp;
  AddProjectQuotaInfoRespMsg() : NetMessageEncDec(kOpcode) {}
  uint32_t word1 = 0;
  uint64_t value = 0;
  uint32_t word2 = 0;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->word1 % m->value % m->word2;
  }
};

// Start-up: makes these classes the answers 2080, 2110, 2120 and 2122 of `f`.
void RegisterQuotaAnswers(AbstractNetMessageFactory& f);
