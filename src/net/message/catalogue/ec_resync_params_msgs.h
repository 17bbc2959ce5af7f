// The erasure-coded master's request that this node set or clear the
// resyncing parameters of one of its osds (9103) and its answer (9104). A
// message object is used by one thread at a time.
#pragma once

#include <cstdint>

#include "net/message/abstract_net_message_factory.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/simple_msgs.h"

// Opcode 9103, 14 bytes raw: u16 osd (the receiver's, whose parameters
// change), u16 master osd (the sender's), u8 clean-up, u8 full resync, i64
// resync start time. A shorter payload does not decode.
class OsdECResyncParamsSettingMsg : public NetMessageEncDec<OsdECResyncParamsSettingMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kOsdECResyncParamsSetting;
  OsdECResyncParamsSettingMsg() : NetMessageEncDec(kOpcode) {}

  uint16_t osd = 0;
  uint16_t master_osd = 0;
  uint8_t is_cleanup = 0;
  uint8_t is_fullresync = 0;
  int64_t resync_start_ts = 0;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->osd % m->master_osd % m->is_cleanup % m->is_fullresync % m->resync_start_ts;
  }
};

// Opcode 9104: i32 ZarnErr, 0 or IoError.
class OsdECResyncParamsSettingRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kOsdECResyncParamsSettingResp;
  explicit OsdECResyncParamsSettingRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

inline void RegisterECResyncParamsAnswers(AbstractNetMessageFactory& f) {
  f.RegisterResponse(OsdECResyncParamsSettingRespMsg::kOpcode, &MakeNetMessage<OsdECResyncParamsSettingRespMsg>);
}
