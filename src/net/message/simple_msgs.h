// The generic message shapes most plain messages derive from: no payload, one
// number, one text, or a number and a text. A message class adds only its
// opcode (and a handler its Process). Texts are views: after decoding they
// point into the received payload, and a sender points them at storage that
// lives until the message is encoded. Same threading as NetMessage.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/message/enc_dec.h"
#include "net/message/net_message.h"

// No payload, whatever msgFlags says; any payload is accepted and ignored.
class SimpleMsg : public NetMessage {
 public:
  explicit SimpleMsg(uint16_t opcode) : NetMessage(opcode) {}
  void EncodePayload(Encoder&) const override {}
  bool DecodePayload(const char*, size_t) override { return true; }
};

// [prefix u32] then one number; a payload too short for it gives false and
// value 0. Bytes after the number are ignored.
template <class T, class V>
class SimpleNumberMsg : public NetMessageEncDec<T> {
 public:
  explicit SimpleNumberMsg(uint16_t opcode, V v = 0) : NetMessageEncDec<T>(opcode), value(v) {}
  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->value;
  }
  bool DecodePayload(const char* data, size_t length) override {
    bool ok = NetMessageEncDec<T>::DecodePayload(data, length);
    if (!ok) value = 0;
    return ok;
  }
  V value;
};

class SimpleIntMsg : public SimpleNumberMsg<SimpleIntMsg, int32_t> {
 public:
  using SimpleNumberMsg::SimpleNumberMsg;
};

class SimpleInt64Msg : public SimpleNumberMsg<SimpleInt64Msg, int64_t> {
 public:
  using SimpleNumberMsg::SimpleNumberMsg;
};

class SimpleUInt16Msg : public SimpleNumberMsg<SimpleUInt16Msg, uint16_t> {
 public:
  using SimpleNumberMsg::SimpleNumberMsg;
};

// [prefix u32] u32 n, n bytes, one NUL; no padding.
class SimpleStringMsg : public NetMessageEncDec<SimpleStringMsg> {
 public:
  explicit SimpleStringMsg(uint16_t opcode, std::string_view t = {}) : NetMessageEncDec(opcode) { SetText(t); }
  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % encdec::View(obj->text, obj->text_len, 1);
  }
  void SetText(std::string_view t) {
    text = t.data() ? t.data() : "";
    text_len = static_cast<uint32_t>(t.size());
  }
  std::string_view Text() const { return {text, text_len}; }

  const char* text = "";
  uint32_t text_len = 0;
};

// [prefix u32] i32 value, then the text as in SimpleStringMsg.
class SimpleIntStringMsg : public NetMessageEncDec<SimpleIntStringMsg> {
 public:
  explicit SimpleIntStringMsg(uint16_t opcode, int32_t v = 0, std::string_view t = {})
      : NetMessageEncDec(opcode), value(v) {
    SetText(t);
  }
  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->value % encdec::View(obj->text, obj->text_len, 1);
  }
  bool DecodePayload(const char* data, size_t length) override {
    bool ok = NetMessageEncDec::DecodePayload(data, length);
    // The number stands when it was complete, even if the text was not.
    uint32_t start = HasPrefix() ? 4 : 0;
    if (!ok && (length < 4 || length < start + 4)) value = 0;
    return ok;
  }
  void SetText(std::string_view t) {
    text = t.data() ? t.data() : "";
    text_len = static_cast<uint32_t>(t.size());
  }
  std::string_view Text() const { return {text, text_len}; }

  int32_t value = 0;
  const char* text = "";
  uint32_t text_len = 0;
};
