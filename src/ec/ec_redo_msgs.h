// The records of the redo exchange between a group's master and its
// members: the prepared-write status query GetECRedoStatusMsg (2203) and
// its answer (2204), and the redo order ECRedoPrepareDataMsg (2205) and its
// answer (2206). The records own their strings and maps. Same threading as
// NetMessage.
//
// Payloads (little-endian; "str" is u32 length, bytes, NUL, zero padding to
// 4 counted from the length word; "key" the same without padding):
//   2203: [u32 prefix when msgFlags 0x2] str eid [str chunk_dir_path when 0x1]
//   2204: [prefix] u32 result, u8 need_redo, and with 0x1 and need_redo:
//         u32 N, N x (key, i64 status (low byte), i64 offset, i64 length),
//         then the 44 bytes of SettableFileAttribs
//   2205: [prefix] str eid, str chunk_dir_path, SettableFileAttribs,
//         u32 N, N x (key, u8 decision)
//   2206: [prefix] i32 result
// Maps are written in key order; a key that comes twice keeps its last
// value. A count, length or NUL that does not fit fails the decode.
#pragma once

#include <cstdint>
#include <string>

#include "ec/ec_prep_status_store.h"
#include "ec/ec_redo.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

namespace ecredo {

// The record map of a status answer.
void Code(Encoder& e, const ECPrepStatusRecordContents& m);
void Code(Decoder& d, ECPrepStatusRecordContents& m);
// The decision map of a redo order.
void Code(Encoder& e, const ECRedoOpMap& m);
void Code(Decoder& d, ECRedoOpMap& m);

}  // namespace ecredo

class GetECRedoStatusMsg : public NetMessageEncDec<GetECRedoStatusMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetECRedoStatus;
  // The extended form: the chunk dir path here, records and attributes in
  // the answer.
  static constexpr uint16_t kExtended = 0x1;

  GetECRedoStatusMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return kExtended; }
  // "(eid={} chunk_dir_path={})"
  std::string ToStr() const override;

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % encdec::Str(obj->eid, 4);
    if (obj->header.featureFlags & kExtended) c % encdec::Str(obj->chunk_dir_path, 4);
  }

  std::string eid;
  std::string chunk_dir_path;
};

class GetECRedoStatusRespMsg : public NetMessageEncDec<GetECRedoStatusRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetECRedoStatusResp;
  static constexpr uint16_t kExtended = 0x1;

  GetECRedoStatusRespMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t GetFeatureMask() const override { return kExtended; }

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->result % obj->need_redo;
    if ((obj->header.featureFlags & kExtended) && obj->need_redo) {
      ecredo::Code(c, obj->records);
      c % obj->attribs;
    }
  }

  uint32_t result = 0;  // a ZarnErr
  bool need_redo = false;
  ECPrepStatusRecordContents records;
  SettableFileAttribs attribs;
};

class ECRedoPrepareDataMsg : public NetMessageEncDec<ECRedoPrepareDataMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kECRedoPrepareData;

  ECRedoPrepareDataMsg() : NetMessageEncDec(kOpcode) {}

  // "(eid={} chunk_dir_path={})"
  std::string ToStr() const override;

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % encdec::Str(obj->eid, 4) % encdec::Str(obj->chunk_dir_path, 4) % obj->attribs;
    ecredo::Code(c, obj->redo_ops);
  }

  std::string eid;
  std::string chunk_dir_path;
  SettableFileAttribs attribs;
  ECRedoOpMap redo_ops;
};

class ECRedoPrepareDataRespMsg : public NetMessageEncDec<ECRedoPrepareDataRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kECRedoPrepareDataResp;

  ECRedoPrepareDataRespMsg() : NetMessageEncDec(kOpcode) {}

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->result;
  }

  int32_t result = 0;  // a ZarnErr
};
