// Answers of the metadata servers to their clients' namespace operations:
// the entry, result, locate, close, attribute, moved-file and listing
// answers. No flow of this daemon asks for them; the shared answer table
// builds them by opcode so that one arriving here decodes exactly, and
// nothing reads their fields. A message object is used by one thread; a
// decoded answer with a byte view must not outlive its receive buffer.
//
// Payloads after the optional u32 prefix, little-endian, no alignment:
//   result answers (2050, 2062)        i32 result
//   entry answers (2002, 2006, 2038, 2054)  i32 result, EntryInfo
//   2036 locate                        i32 result, EntryInfo, i32 depth
//   close answers (3004, 3040)         i32 result; feature 0x1: u8 flag,
//                                      i32 number, three strings (align 4)
//   2152 attribute                     i32 result, u32 n, n bytes (a view)
//   2042 moved file                    i32 result, u32 n, n bytes (a view);
//                                      feature 0x2: map u32 -> map u32 -> u32
//   2030 listing                       i64 listOffset, offsets (i64),
//                                      i32 result, types (u8), eids, names
//                                      (string collections); feature 0x1:
//                                      firstNumbers (u32), secondNumbers
//                                      (i32); feature 0x2: firstValues,
//                                      secondValues (i64)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "net/message/catalogue/entry_info.h"
#include "net/message/catalogue/list_ref.h"
#include "net/message/catalogue/record_ref.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

template <uint16_t Op>
class MdsResultRespMsg : public NetMessageEncDec<MdsResultRespMsg<Op>> {
 public:
  static constexpr uint16_t kOpcode = Op;
  MdsResultRespMsg() : NetMessageEncDec<MdsResultRespMsg<Op>>(kOpcode) {}

  int32_t result = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result;
  }
};
using SetDentryRespMsg = MdsResultRespMsg<OpCodes::kSetDentryResp>;
using MovingDentryInsertRespMsg = MdsResultRespMsg<OpCodes::kMovingDentryInsertResp>;

template <uint16_t Op>
class MdsEntryRespMsg : public NetMessageEncDec<MdsEntryRespMsg<Op>> {
 public:
  static constexpr uint16_t kOpcode = Op;
  MdsEntryRespMsg() : NetMessageEncDec<MdsEntryRespMsg<Op>>(kOpcode) {}

  int32_t result = 0;
  RecordRef<EntryInfo> entryInfo;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result;
    CodeRecord(c, m->entryInfo);
  }
};
using MkDirRespMsg = MdsEntryRespMsg<OpCodes::kMkDirResp>;
using MkFileRespMsg = MdsEntryRespMsg<OpCodes::kMkFileResp>;
using MkLocalDirRespMsg = MdsEntryRespMsg<OpCodes::kMkLocalDirResp>;
using MkFileWithPatternRespMsg = MdsEntryRespMsg<OpCodes::kMkFileWithPatternResp>;

class LocateOwnerMDSRespMsg : public NetMessageEncDec<LocateOwnerMDSRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kLocateOwnerMDSResp;
  LocateOwnerMDSRespMsg() : NetMessageEncDec(kOpcode) {}

  int32_t result = 0;
  RecordRef<EntryInfoWithDepth> entryInfo;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result;
    CodeRecord(c, m->entryInfo);
    if constexpr (std::is_same_v<Coder, Encoder>) {
      c % m->entryInfo.get().depth;
    } else {
      c % m->entryInfo.own.depth;
      if (c.Failed()) m->entryInfo.own.depth = 0;
    }
  }
};

template <uint16_t Op>
class MdsCloseRespMsg : public NetMessageEncDec<MdsCloseRespMsg<Op>> {
 public:
  static constexpr uint16_t kOpcode = Op;
  static constexpr uint16_t kDetails = 0x1;
  MdsCloseRespMsg() : NetMessageEncDec<MdsCloseRespMsg<Op>>(kOpcode) {}
  uint16_t GetFeatureMask() const override { return kDetails; }

  int32_t result = 0;
  bool flag = false;
  int32_t number = 0;
  std::string firstText;
  std::string secondText;
  std::string thirdText;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result;
    if ((m->header.featureFlags & kDetails) != 0)
      c % m->flag % m->number % encdec::Str(m->firstText, 4) % encdec::Str(m->secondText, 4) %
          encdec::Str(m->thirdText, 4);
  }
};
using CloseFileRespMsg = MdsCloseRespMsg<OpCodes::kCloseFileResp>;
using CleanupRespMsg = MdsCloseRespMsg<OpCodes::kCleanupResp>;

class GetMdsXAttrRespMsg : public NetMessageEncDec<GetMdsXAttrRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetMdsXattrResp;
  GetMdsXAttrRespMsg() : NetMessageEncDec(kOpcode) {}

  int32_t result = 0;
  ByteView value;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result;
    CodeByteView(c, m->value);
  }
};

class MovingFileInsertRespMsg : public NetMessageEncDec<MovingFileInsertRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMovingFileInsertResp;
  static constexpr uint16_t kNumberMap = 0x2;
  MovingFileInsertRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x3; }

  int32_t result = 0;
  ByteView blob;
  std::map<uint32_t, std::map<uint32_t, uint32_t>> numberMap;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result;
    CodeByteView(c, m->blob);
    if ((m->header.featureFlags & kNumberMap) != 0) c % m->numberMap;
  }
};

class ListDirFromOffsetRespMsg : public NetMessageEncDec<ListDirFromOffsetRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kListDirFromOffsetResp;
  static constexpr uint16_t kNumbers = 0x1;
  static constexpr uint16_t kValues = 0x2;
  ListDirFromOffsetRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x3; }

  int32_t result = 0;
  int64_t listOffset = 0;
  ListRef<std::vector<int64_t>> offsets;
  ListRef<std::vector<uint8_t>> types;
  ListRef<std::vector<std::string>> eids;
  ListRef<std::vector<std::string>> names;
  ListRef<std::vector<uint32_t>> firstNumbers;
  ListRef<std::vector<int32_t>> secondNumbers;
  ListRef<std::vector<int64_t>> firstValues;
  ListRef<std::vector<int64_t>> secondValues;

  // After the last list of a decode: the parallel lists must agree in
  // length, else the decode fails with the "Sanity check failed" line
  // (rate-limited per call site, no backtrace).
  static void EncodeCheck(ListDirFromOffsetRespMsg* m, Decoder& dec);

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    const uint16_t f = m->header.featureFlags;
    c % m->listOffset;
    CodeList(c, m->offsets);
    c % m->result;
    CodeList(c, m->types);
    CodeList(c, m->eids);
    CodeList(c, m->names);
    if ((f & kNumbers) != 0) {
      CodeList(c, m->firstNumbers);
      CodeList(c, m->secondNumbers);
    }
    if ((f & kValues) != 0) {
      CodeList(c, m->firstValues);
      CodeList(c, m->secondValues);
    }
    if constexpr (std::is_same_v<Coder, Decoder>) EncodeCheck(m, c);
  }
};
