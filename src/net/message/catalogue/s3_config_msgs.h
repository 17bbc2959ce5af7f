// The S3 configuration download (GetS3InfoMsg 1145 and its answer 1146),
// the bucket-state report (S3BucketStateMsg 1194) and two answers of the
// shared response factory that carry the same records (1152, 1154). The
// daemon only sends the requests and only decodes the answers; none has a
// handler. A message object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "net/message/abstract_net_message_factory.h"
#include "net/message/catalogue/list_ref.h"
#include "net/message/catalogue/s3_config_records.h"
#include "net/message/op_codes.h"
#include "net/message/simple_msgs.h"

// Opcode 1145: the header alone; the download asks with kFetchFeatures.
class GetS3InfoMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetS3Info;
  static constexpr uint16_t kFetchFeatures = 0x32;
  GetS3InfoMsg() : SimpleMsg(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x3f; }
};

// Opcode 1146. Full form: bucket ids, bucket configurations, tiering ids,
// full tiering configurations, link configurations, each a sized
// collection. Compact form (feature 0x2): tiering ids, compact tiering
// configurations, then a u32 collection of (link_id, default bucket id) per
// link, which a receiver drops; the other lists stay as they were.
class GetS3InfoRespMsg : public NetMessageEncDec<GetS3InfoRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetS3InfoResp;
  static constexpr uint16_t kFeatureCompact = 0x2;
  GetS3InfoRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x2; }

  ListRef<std::list<uint32_t>> bucketIds;
  ListRef<std::list<uint32_t>> tieringIds;
  ListRef<std::list<S3BucketCfg>> buckets;
  ListRef<std::list<S3TieringCfg>> tierings;
  ListRef<std::list<S3LinkCfg>> links;

  static void Encode(const GetS3InfoRespMsg* m, Encoder& enc);
  static void Encode(GetS3InfoRespMsg* m, Decoder& dec);
};

// Opcode 1194: u32 node id, u32 count, then (u32 bucket id, u8 state) per
// bucket in ascending id; a repeated id keeps its last state.
class S3BucketStateMsg : public NetMessageEncDec<S3BucketStateMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kS3BucketState;
  S3BucketStateMsg() : NetMessageEncDec(kOpcode) {}
  S3BucketStateMsg(uint32_t node, std::map<uint32_t, uint8_t> st)
      : NetMessageEncDec(kOpcode), nodeId(node), states(std::move(st)) {}
  std::string ToStr() const override;

  uint32_t nodeId = 0;
  std::map<uint32_t, uint8_t> states;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->nodeId % m->states;
  }
};

// Opcode 1152: u32 result; feature 0x1 a collection of S3BucketCfg; feature
// 0x2 a counted map from u32 to a string collection.
class S3BucketInfoRespMsg : public NetMessageEncDec<S3BucketInfoRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kBucketInfoResp;
  S3BucketInfoRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x3; }

  uint32_t result = 0;
  ListRef<std::list<S3BucketCfg>> buckets;
  ListRef<std::map<uint32_t, std::set<std::string>>> names;

  static void Encode(const S3BucketInfoRespMsg* m, Encoder& enc);
  static void Encode(S3BucketInfoRespMsg* m, Decoder& dec);
};

struct TieringEntry {
  uint32_t word = 0;
  uint64_t value_a = 0;
  uint64_t value_b = 0;
  bool operator==(const TieringEntry&) const = default;
  template <class This, class Coder>
  static void Encode(This e, Coder& c) {
    c % e->word % e->value_a % e->value_b;
  }
};

// Opcode 1154: u32 result; then in this order whatever the bit values:
// feature 0x2 u32 tinfo_value; 0x1 a collection of full S3TieringCfg; 0x4 a
// string collection and a counted collection of 20-byte TieringEntry.
class S3TieringInfoRespMsg : public NetMessageEncDec<S3TieringInfoRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kS3TieringInfoResp;
  S3TieringInfoRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x7; }

  uint32_t result = 0;
  uint32_t tinfo_value = 0;
  ListRef<std::list<S3TieringCfg>> tierings;
  ListRef<std::list<std::string>> texts;
  ListRef<std::list<TieringEntry>> entries;

  static void Encode(const S3TieringInfoRespMsg* m, Encoder& enc);
  static void Encode(S3TieringInfoRespMsg* m, Decoder& dec);
};

// Start-up: makes these classes the answers 1146, 1152 and 1154 of `f`.
void RegisterS3ConfigAnswers(AbstractNetMessageFactory& f);
