// The bucket-link records as the mgr sends them: one link (s3link::BucketLink,
// versioned by its first field), one entry of its history
// (s3link::LinkHistory), and two answers of the shared response factory that
// carry them (2184, 2190). The daemon only decodes and re-encodes them; no
// request of its own waits for either answer, and its own bucket-link chunk
// operation (2187) uses none of them. A message object is used by one thread
// at a time.
//
// Strings are unpadded (alignment 1). An "enum" field is one byte on the
// wire and a u32 in memory: the low byte goes out, the byte read is widened.
// A "flag" is one byte, 0 or 1 going out, any non-zero byte read as true.
//
// LinkHistory: u8 hist_kind, str hist_text_1, str hist_text_2,
//   u64 hist_u64_1..6, u32 hist_u32.
// BucketLink (a field marked vN is present when link_version > N-1, i.e. the
//   version is at least N):
//   u32 link_version, u32 blink_u32_1, str blink_str_1, u8 blink_u8_1,
//   flag blink_flag_1, u32 blink_u32_2, u32 blink_u32_3, u8 blink_u8_3,
//   str blink_str_2, str blink_str_3, u8 blink_u8_4, [v6 flag blink_flag_2],
//   u32 blink_u32_4, u8 blink_u8_6, str blink_str_4, str blink_str_5,
//   u8 blink_u8_7, str blink_str_6, [v6 u8 blink_u8_8], enum blink_enum_1,
//   enum blink_enum_2, str blink_str_7, flag blink_flag_3, u8 blink_u8_10,
//   u64 blink_u64_1..3, str blink_str_8, [v3 u64 blink_u64_4],
//   u64 blink_u64_5..8, [v2 LinkHistory history], [v4 u64 blink_u64_9,
//   str blink_str_9], [v6 flag blink_flag_4].
// 2184 payload: u32 link, i32 err, str msg, u32 count then (u32 key,
//   BucketLink) per link in ascending key order, [feature 0x2: sized
//   collection of LinkHistory], [feature 0x10: u32 op_value].
// 2190 payload: i32 err, [feature 0x1: EntryInfo]; `msg` stays local.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "net/message/abstract_net_message_factory.h"
#include "net/message/catalogue/entry_info.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

namespace s3link {

struct LinkHistory {
  uint8_t hist_kind = 0;
  std::string hist_text_1;
  std::string hist_text_2 = "--";
  uint64_t hist_u64_1 = 0;
  uint64_t hist_u64_2 = 0;
  uint64_t hist_u64_3 = 0;
  uint64_t hist_u64_4 = 0;
  uint64_t hist_u64_5 = 0;
  uint64_t hist_u64_6 = 0;
  uint32_t hist_u32 = 0;

  template <class This, class Coder>
  static void Encode(This h, Coder& c) {
    using encdec::Str;
    c % h->hist_kind % Str(h->hist_text_1, 1) % Str(h->hist_text_2, 1) % h->hist_u64_1 % h->hist_u64_2 %
        h->hist_u64_3 % h->hist_u64_4 % h->hist_u64_5 % h->hist_u64_6 % h->hist_u32;
  }
};

struct BucketLink {
  // The highest layout this format knows; a new link has it.
  static constexpr uint32_t kVersion = 6;

  // Members never on the wire; a decoded link keeps them as they were.
  uint64_t blink_lead_1 = 0;
  uint64_t blink_lead_2 = 0;
  uint32_t blink_local_1 = 16;
  uint32_t blink_local_2 = 16;
  uint32_t blink_local_3 = 0;
  uint32_t blink_local_4 = 0;
  std::string blink_local_str_1;
  std::string blink_local_str_2;

  uint32_t link_version = kVersion;
  uint32_t blink_u32_1 = 0;
  std::string blink_str_1;
  uint8_t blink_u8_1 = 0;
  bool blink_flag_1 = false;
  uint32_t blink_u32_2 = 0;
  uint32_t blink_u32_3 = 0;
  uint8_t blink_u8_3 = 1;
  std::string blink_str_2;
  std::string blink_str_3;
  uint8_t blink_u8_4 = 1;
  bool blink_flag_2 = false;
  uint32_t blink_u32_4 = 0;
  uint8_t blink_u8_6 = 3;
  std::string blink_str_4;
  std::string blink_str_5;
  uint8_t blink_u8_7 = 1;
  std::string blink_str_6;
  uint8_t blink_u8_8 = 0;
  uint32_t blink_enum_1 = 0;
  uint32_t blink_enum_2 = 0;
  std::string blink_str_7;
  bool blink_flag_3 = false;
  uint8_t blink_u8_10 = 2;
  uint64_t blink_u64_1 = 0;
  uint64_t blink_u64_2 = 0;
  uint64_t blink_u64_3 = 0;
  std::string blink_str_8;
  uint64_t blink_u64_4 = 0;
  uint64_t blink_u64_5 = 0;
  uint64_t blink_u64_6 = 0;
  uint64_t blink_u64_7 = 0;
  uint64_t blink_u64_8 = 0;
  LinkHistory history;
  uint64_t blink_u64_9 = 0;
  std::string blink_str_9;
  bool blink_flag_4 = false;

  // Encoding tests the record's own version; decoding the version it has
  // just read (the first field).
  static void Encode(const BucketLink* l, Encoder& c);
  static void Encode(BucketLink* l, Decoder& c);
};

class BucketLinkOpRespMsg : public NetMessageEncDec<BucketLinkOpRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kBucketLinkOpResp;
  static constexpr uint16_t kFeatureHistories = 0x2;
  static constexpr uint16_t kFeatureOpValue = 0x10;

  BucketLinkOpRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x12; }
  // "(link={} err={} msg='{}' links={})" with the number of links.
  std::string ToStr() const override;

  uint32_t link = 0;
  int32_t err = 0;
  std::string msg;
  std::map<uint32_t, BucketLink> links;
  std::deque<LinkHistory> histories;
  uint32_t op_value = 0;

  static void Encode(const BucketLinkOpRespMsg* m, Encoder& c);
  static void Encode(BucketLinkOpRespMsg* m, Decoder& c);
};

class BucketLinkFileOpRespMsg : public NetMessageEncDec<BucketLinkFileOpRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kBucketLinkFileOpResp;
  static constexpr uint16_t kFeatureEntry = 0x1;

  BucketLinkFileOpRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x1; }
  // "(err={} msg={})".
  std::string ToStr() const override;

  int32_t err = 0;
  std::string msg;  // never on the wire
  // Encoding reads the entry through `entry`; decoding fills `own_entry`
  // and points `entry` at it.
  const EntryInfo* entry = &own_entry;
  EntryInfo own_entry;

  static void Encode(const BucketLinkFileOpRespMsg* m, Encoder& c);
  static void Encode(BucketLinkFileOpRespMsg* m, Decoder& c);
};

}  // namespace s3link

// Makes the two answers the factory's classes for their opcodes (part of the
// catalogue's start-up hook).
void RegisterBucketLinkAnswers(AbstractNetMessageFactory& f);
