// The metadata servers' answers that embed a stripe pattern: the entry
// information (2046), lookup-intent (2060) and open (3002) answers. They sit
// here, above the catalogue, because the pattern record is this library's.
// The daemon never asks for them; the shared answer table builds them so one
// arriving here decodes exactly. Same threading as NetMessage; a decoded
// lookup answer holds a view of its file text and must not outlive its
// receive buffer.
//
// Payloads after the optional u32 prefix, little-endian, no alignment
// (feature: header feature flag; response: a bit of responseFlags):
//   2046  i32 result, pattern, PathInfo, u16 shortValue, u8
//         hasOptionalValue, [hasOptionalValue] i32 optionalValue, i32 number,
//         u8 firstFlag, [feature 0x2] i64 firstValue, [0x4] u8 secondFlag,
//         [0x8] i64 secondValue, i32 secondNumber, firstText (align 1),
//         [0x8 and 0x20] secondText (align 1), i64 thirdValue, [0x10] i64
//         secondValue again (the later one is kept), [0x40] i64 fourthValue,
//         [0x80] i64 fifthValue. Mask 0xFE: 0x1 is refused.
//   2060  u32 responseFlags, i32 lookupResult, [response 0x10 or 0x08] i32
//         statResult and StatData (0x1011 under 0x10, else 0x11), [0x01]
//         i32 firstResult, [0x02] i32 secondResult, [0x04 or 0x200] i32
//         fileResult, fileText (align 4), pattern, PathInfo, [and 0x20] i64
//         fileValue, FileS3Info (0x400 full, 0x100 without size, 0x80 key
//         only, 0x40 bucket ids, the first that is set); then an EntryInfo
//         when lookupResult is 0 or 55 or secondResult is 0.
//   3002  i32 result, FileS3Info (feature 0x20 full, else 0x10 without
//         size), fileText (align 4), PathInfo, pattern, [feature 0x1] i64
//         extraValue, i64 value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "cluster/groups/stripe_pattern.h"
#include "common/chunk_path.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/chunk_s3_info.h"
#include "net/message/catalogue/entry_info.h"
#include "net/message/catalogue/record_ref.h"
#include "net/message/catalogue/stat_data.h"
#include "net/message/catalogue/stat_resp_msgs.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class AbstractNetMessageFactory;

// The pattern an answer carries: the sender's (not copied) or the one a
// decode made, which replaces and frees the one held before.
struct PatternRef {
  const StripePattern* ref = nullptr;
  std::unique_ptr<StripePattern> own;

  const StripePattern* get() const { return ref != nullptr ? ref : own.get(); }
};

// An answer without a pattern cannot be written: the encoder fails.
void CodePattern(Encoder& enc, const PatternRef& p);
void CodePattern(Decoder& dec, PatternRef& p);

inline void CodePathInfoRef(Encoder& enc, const RecordRef<PathInfo>& p) { CodePathInfo(&p.get(), enc); }
inline void CodePathInfoRef(Decoder& dec, RecordRef<PathInfo>& p) {
  p.ref = nullptr;
  CodePathInfo(&p.own, dec);
}

class GetEntryInfoRespMsg : public NetMessageEncDec<GetEntryInfoRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetEntryInfoResp;
  static constexpr uint16_t kFirstValue = 0x2;
  static constexpr uint16_t kSecondFlag = 0x4;
  static constexpr uint16_t kSecondGroup = 0x8;
  static constexpr uint16_t kSecondValueAgain = 0x10;
  static constexpr uint16_t kThirdGroup = 0x20;
  static constexpr uint16_t kFourthValue = 0x40;
  static constexpr uint16_t kFifthValue = 0x80;
  GetEntryInfoRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0xFE; }

  int32_t result = 0;
  PatternRef pattern;
  RecordRef<PathInfo> pathInfo;
  uint16_t shortValue = 0;
  bool hasOptionalValue = false;
  int32_t optionalValue = 0;
  int32_t number = 0;
  bool firstFlag = false;
  int64_t firstValue = 0;
  bool secondFlag = false;
  int64_t secondValue = -1;
  int32_t secondNumber = 0;
  std::string firstText;
  std::string secondText;
  int64_t thirdValue = 0;
  int64_t fourthValue = 0;
  int64_t fifthValue = -1;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    const uint16_t f = m->header.featureFlags;
    c % m->result;
    CodePattern(c, m->pattern);
    CodePathInfoRef(c, m->pathInfo);
    c % m->shortValue % m->hasOptionalValue;
    if (m->hasOptionalValue) c % m->optionalValue;
    c % m->number % m->firstFlag;
    if ((f & kFirstValue) != 0) c % m->firstValue;
    if ((f & kSecondFlag) != 0) c % m->secondFlag;
    if ((f & kSecondGroup) != 0) {
      c % m->secondValue % m->secondNumber % encdec::Str(m->firstText, 1);
      if ((f & kThirdGroup) != 0) c % encdec::Str(m->secondText, 1) % m->thirdValue;
    }
    if ((f & kSecondValueAgain) != 0) c % m->secondValue;
    if ((f & kFourthValue) != 0) c % m->fourthValue;
    if ((f & kFifthValue) != 0) c % m->fifthValue;
  }
};

class LookupIntentRespMsg : public NetMessageEncDec<LookupIntentRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kLookupResp;
  // Response flags.
  static constexpr uint32_t kFirstResult = 0x01;
  static constexpr uint32_t kSecondResult = 0x02;
  static constexpr uint32_t kFile = 0x04;
  static constexpr uint32_t kStat = 0x08;
  static constexpr uint32_t kStatNsecs = 0x10;
  static constexpr uint32_t kFileValue = 0x20;
  static constexpr uint32_t kS3BucketIds = 0x40;
  static constexpr uint32_t kS3KeyOnly = 0x80;
  static constexpr uint32_t kS3NoSize = 0x100;
  static constexpr uint32_t kFileToo = 0x200;
  static constexpr uint32_t kS3Full = 0x400;
  LookupIntentRespMsg() : NetMessageEncDec(kOpcode) {}

  uint32_t responseFlags = 0;
  int32_t lookupResult = 1;
  int32_t statResult = 0;
  StatData statData;
  int32_t firstResult = 0;
  int32_t secondResult = 1;
  int32_t fileResult = 0;
  const char* fileText = "";
  uint32_t fileTextLen = 0;
  PatternRef pattern;
  RecordRef<PathInfo> pathInfo;
  int64_t fileValue = 0;
  FileS3Info s3Info;
  // Attached by a sender whose answer meets the entry rule; a decode that
  // read an entry points it at entryStorage.
  const EntryInfo* entryInfo = nullptr;
  EntryInfo entryStorage;

  bool CarriesEntry() const {
    return lookupResult == ZarnErr_OK || secondResult == ZarnErr_OK || lookupResult == ZarnErr_RofFile;
  }
  static FileS3InfoForm S3Form(uint32_t rf) {
    if ((rf & kS3Full) != 0) return FileS3InfoForm::Full;
    if ((rf & kS3NoSize) != 0) return FileS3InfoForm::NoSize;
    if ((rf & kS3KeyOnly) != 0) return FileS3InfoForm::KeyOnly;
    if ((rf & kS3BucketIds) != 0) return FileS3InfoForm::BucketIds;
    return FileS3InfoForm::None;
  }

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->responseFlags % m->lookupResult;
    const uint32_t rf = m->responseFlags;
    if ((rf & (kStat | kStatNsecs)) != 0) {
      c % m->statResult;
      StatData::EncodeFmt(&m->statData, c, (rf & kStatNsecs) != 0 ? StatData::kFmtLong : StatData::kFmtShort);
    }
    if ((rf & kFirstResult) != 0) c % m->firstResult;
    if ((rf & kSecondResult) != 0) c % m->secondResult;
    if ((rf & (kFile | kFileToo)) != 0) {
      c % m->fileResult % encdec::View(m->fileText, m->fileTextLen, 4);
      CodePattern(c, m->pattern);
      CodePathInfoRef(c, m->pathInfo);
      if ((rf & kFileValue) != 0) c % m->fileValue;
      CodeFileS3Info(&m->s3Info, c, S3Form(rf));
    }
    if (!m->CarriesEntry()) return;
    if constexpr (std::is_same_v<Coder, Encoder>) {
      if (m->entryInfo != nullptr) c % *m->entryInfo;
    } else {
      c % m->entryStorage;
      m->entryInfo = &m->entryStorage;
    }
  }
};

class OpenFileRespMsg : public NetMessageEncDec<OpenFileRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kOpenFileResp;
  static constexpr uint16_t kExtraValue = 0x1;
  static constexpr uint16_t kS3NoSize = 0x10;
  static constexpr uint16_t kS3Full = 0x20;
  OpenFileRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x3F; }

  int32_t result = 0;
  FileS3Info s3Info;
  std::string fileText;
  PathInfo pathInfo;
  PatternRef pattern;
  int64_t extraValue = 0;
  int64_t value = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    const uint16_t f = m->header.featureFlags;
    c % m->result;
    const FileS3InfoForm form = (f & kS3Full) != 0     ? FileS3InfoForm::Full
                                : (f & kS3NoSize) != 0 ? FileS3InfoForm::NoSize
                                                       : FileS3InfoForm::None;
    CodeFileS3Info(&m->s3Info, c, form);
    c % encdec::Str(m->fileText, 4);
    CodePathInfo(&m->pathInfo, c);
    CodePattern(c, m->pattern);
    if ((f & kExtraValue) != 0) c % m->extraValue;
    c % m->value;
  }
};

// Start-up: makes these classes the answers 2046, 2060 and 3002 of `f`.
void RegisterPatternAnswers(AbstractNetMessageFactory& f);
