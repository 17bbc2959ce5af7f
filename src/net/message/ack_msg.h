// Acknowledgement of an acknowledgeable message: its text is the ack id that
// it acknowledges. Same threading as NetMessage.
#pragma once

#include <string_view>

#include "net/message/op_codes.h"
#include "net/message/simple_msgs.h"

class AckMsg : public SimpleStringMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kAck;
  explicit AckMsg(std::string_view ack_id = {}) : SimpleStringMsg(kOpcode, ack_id) {}
};
