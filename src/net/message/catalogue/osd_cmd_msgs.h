// The mgr's commands on this node's osds (add, remove, up, unmap), the stat
// of one osd's file system that any peer may ask, and the two notices this
// daemon sends the master mgr when an osd joins (1131) or leaves (1133).
// Integers little-endian after the 40-byte header; records on
// NetMessageEncDec read the prefix value first when header flag 0x2 says so.
// A message object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "net/message/acknowledgeable_msg.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/plain_resp_msgs.h"

// Opcode 2032: the result (a ZarnErr) and four figures, no padding (36 bytes).
// Fields a short payload does not reach stay 0, and the decode fails.
class StatOsdPathRespMsg : public NetMessageEncDec<StatOsdPathRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kStatOsdPathResp;
  StatOsdPathRespMsg() : NetMessageEncDec(kOpcode) {}

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result % m->size_total % m->size_free % m->inodes_total % m->inodes_free;
  }

  uint32_t result = 0;
  int64_t size_total = 0;
  int64_t size_free = 0;
  int64_t inodes_total = 0;
  int64_t inodes_free = 0;
};

// Opcode 1127: the directory to bring into service as a new osd (a string
// field padded to 4 counted from its start).
class AddOsdMsg : public NetMessageEncDec<AddOsdMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kAddOsd;
  AddOsdMsg() : NetMessageEncDec(kOpcode) {}
  explicit AddOsdMsg(std::string p) : NetMessageEncDec(kOpcode), path(std::move(p)) {}

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % encdec::Str(m->path, 4);
  }

  std::string path;
};

// Opcodes 1129 (remove), 1133 (unregister at the mgr) and 1137 (up): one u16.
template <uint16_t Op, class Self>
class OsdIdRecordMsg : public NetMessageEncDec<Self> {
 public:
  static constexpr uint16_t kOpcode = Op;
  explicit OsdIdRecordMsg(uint16_t id = 0) : NetMessageEncDec<Self>(Op), osd_id(id) {}

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->osd_id;
  }

  uint16_t osd_id = 0;
};

class RmOsdMsg : public OsdIdRecordMsg<OpCodes::kRmOsd, RmOsdMsg> {
 public:
  using OsdIdRecordMsg::OsdIdRecordMsg;
};

class UnregisterOldOsdMsg : public OsdIdRecordMsg<OpCodes::kUnregisterOldOsd, UnregisterOldOsdMsg> {
 public:
  using OsdIdRecordMsg::OsdIdRecordMsg;
};

class UpOsdMsg : public OsdIdRecordMsg<OpCodes::kUpOsd, UpOsdMsg> {
 public:
  using OsdIdRecordMsg::OsdIdRecordMsg;
};

// Opcode 1131: a new osd of this node, with the zone and pool its directory
// names (10 bytes without the prefix). Fields a short payload does not reach
// read as 0.
class RegisterNewOsdMsg : public NetMessageEncDec<RegisterNewOsdMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRegisterNewOsd;
  RegisterNewOsdMsg() : NetMessageEncDec(kOpcode) {}

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->node_id % m->osd_id % m->zone_id % m->pool_id;
  }
  bool DecodePayload(const char* data, size_t length) override {
    node_id = 0;
    osd_id = zone_id = pool_id = 0;
    (void)NetMessageEncDec::DecodePayload(data, length);  // a short payload leaves the zeros
    return true;
  }

  uint32_t node_id = 0;
  uint16_t osd_id = 0;
  uint16_t zone_id = 0;
  uint16_t pool_id = 0;
};

// Opcode 1027: the osd, then the ack id (u32 length, bytes, NUL, no
// padding); no prefix value whatever the header says. The ack id is a view
// into the received buffer.
class UnmapOsdMsg : public AcknowledgeableMsgEncDec<UnmapOsdMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kUnmapOsd;
  explicit UnmapOsdMsg(uint16_t osd = 0) : AcknowledgeableMsgEncDec(kOpcode), osd_id(osd) {}

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->osd_id % encdec::View(m->ack_id, m->ack_id_len, 1);
  }

  uint16_t osd_id = 0;
};
