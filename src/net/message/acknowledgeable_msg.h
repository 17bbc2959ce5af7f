// Base of messages that the receiver acknowledges with an AckMsg carrying the
// same ack id. The ack id is a view (into the payload once decoded); where it
// stands in the payload belongs to each record. The prefix value is never
// written or read. Same threading as NetMessage.
#pragma once

#include <string_view>

#include "net/message/ack_msg.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"

class AcknowledgeableMsg : public NetMessage {
 public:
  using NetMessage::NetMessage;

  void SetAckId(std::string_view id) {
    ack_id = id.data() ? id.data() : "";
    ack_id_len = static_cast<uint32_t>(id.size());
  }
  std::string_view AckId() const { return {ack_id, ack_id_len}; }

  // Answers AckMsg with the ack id on the request's channel, unless the id is
  // empty (then nothing is sent). Returns whether an acknowledgement went out.
  bool AcknowledgeIfRequested(const RespCtx& ctx) const {
    if (ack_id_len == 0) return false;
    ctx.SendResponse(AckMsg(AckId()));
    return true;
  }

  const char* ack_id = "";
  uint32_t ack_id_len = 0;
};

// Codec base of an acknowledgeable record T: T's field list, nothing before.
template <class T>
class AcknowledgeableMsgEncDec : public AcknowledgeableMsg {
 public:
  using AcknowledgeableMsg::AcknowledgeableMsg;

  void EncodePayload(Encoder& enc) const override { T::Encode(static_cast<const T*>(this), enc); }
  bool DecodePayload(const char* data, size_t length) override {
    if (length > UINT32_MAX) return false;
    Decoder dec(data, static_cast<uint32_t>(length));
    T::Encode(static_cast<T*>(this), dec);
    return dec.Ok();
  }
};

// The refresh notices, whose payload is the ack id alone (u32 n, n bytes,
// NUL, no padding).
class AckIdNoticeMsg : public AcknowledgeableMsgEncDec<AckIdNoticeMsg> {
 public:
  using AcknowledgeableMsgEncDec::AcknowledgeableMsgEncDec;
  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % encdec::View(obj->ack_id, obj->ack_id_len, 1);
  }
};
