// The mgr's QoS list (2128), SLA figures (6010) and analysis figures (2136)
// answers with their element records. The daemon never asks for them; the
// shared answer table builds them so one arriving here decodes exactly.
// Same threading as NetMessage.
//
// Payloads after the optional u32 prefix, little-endian, no alignment:
//   2128  u32 kind; kind 0: 3 x u32 words, 7 x u64 values, text (align 4);
//         any other kind: a collection of QosData in format bit 0x1 of the
//         header's feature flags
//   6010  u32 word1, a collection of SlaData
//   2136  a collection of AnalysisData
// QosData: 3 x u32, 7 x u64, text (align 4), [format 0x1] text2 (align 4).
// SlaData: text, text2 (align 1), 7 x u64.
// AnalysisData: 3 x u32, values (a collection of u64), text (align 4).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

using QosDataFormat = uint32_t;

struct QosData {
  static constexpr QosDataFormat kFmtText2 = 0x1;

  std::array<uint32_t, 3> words{};
  std::array<uint64_t, 7> values{};
  std::string text;
  std::string text2;

  bool operator==(const QosData&) const = default;

  template <class This, class Coder>
  static void EncodeFmt(This d, Coder& c, QosDataFormat fmt) {
    for (auto& w : d->words) c % w;
    for (auto& v : d->values) c % v;
    c % encdec::Str(d->text, 4);
    if ((fmt & kFmtText2) != 0) c % encdec::Str(d->text2, 4);
  }
};

class ListQosInfoRespMsg : public NetMessageEncDec<ListQosInfoRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kListQosInfoResp;
  static constexpr uint16_t kText2 = 0x1;
  ListQosInfoRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return kText2; }

  uint32_t kind = 0;
  std::array<uint32_t, 3> words{};
  std::array<uint64_t, 7> values{};
  std::string text;
  std::vector<QosData> items;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->kind;
    if (m->kind == 0) {
      for (auto& w : m->words) c % w;
      for (auto& v : m->values) c % v;
      c % encdec::Str(m->text, 4);
      return;
    }
    const QosDataFormat fmt = (m->header.featureFlags & kText2) != 0 ? QosData::kFmtText2 : 0;
    if constexpr (std::is_same_v<Coder, Encoder>)
      c.template PutCollectionAs<true>(m->items.begin(), m->items.end(), fmt);
    else
      c.template GetCollectionAs<true>(m->items, fmt);
  }
};

struct SlaData {
  std::string text;
  std::string text2;
  std::array<uint64_t, 7> values{};

  bool operator==(const SlaData&) const = default;

  template <class This, class Coder>
  static void Encode(This d, Coder& c) {
    c % encdec::Str(d->text, 1) % encdec::Str(d->text2, 1);
    for (auto& v : d->values) c % v;
  }
};

class GetSlaDataRespMsg : public NetMessageEncDec<GetSlaDataRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetSlaDataResp;
  GetSlaDataRespMsg() : NetMessageEncDec(kOpcode) {}

  uint32_t word1 = 0;
  std::vector<SlaData> items;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->word1 % m->items;
  }
};

struct AnalysisData {
  std::array<uint32_t, 3> words{};
  // Twelve zeros in a new record; a decode replaces them by what travelled.
  std::vector<uint64_t> values = std::vector<uint64_t>(12, 0);
  std::string text;

  bool operator==(const AnalysisData&) const = default;

  template <class This, class Coder>
  static void Encode(This d, Coder& c) {
    for (auto& w : d->words) c % w;
    c % d->values % encdec::Str(d->text, 4);
  }
};

class GetAnalysisInfoRespMsg : public NetMessageEncDec<GetAnalysisInfoRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetAnalysisInfoResp;
  GetAnalysisInfoRespMsg() : NetMessageEncDec(kOpcode) {}

  std::vector<AnalysisData> items;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->items;
  }
};
