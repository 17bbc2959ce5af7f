// Handlers of the channel set-up messages a connecting peer sends before its
// first request (set the channel indirect, authenticate, name itself), and the
// PeerInfo record. Each handler changes only the fields of the socket the
// message arrived on, sends no answer and keeps the connection. They run on
// the worker that holds that socket.
#pragma once

#include <cstdint>

#include "net/message/net_message_factory.h"
#include "net/message/op_codes.h"
#include "net/message/request_msgs.h"
#include "net/server/server_host.h"

class SetChannelDirectMsgEx : public SetChannelDirectMsg {
 public:
  bool Process(NetMessage::RespCtx& ctx) override;
};

// The value carried is a secret: ToStr never shows it.
class AuthenticateChannelMsgEx : public AuthenticateChannelMsg {
 public:
  bool Process(NetMessage::RespCtx& ctx) override;
  std::string ToStr() const override { return "NoMsgDetails"; }
};

// [prefix u32] u32 node_type, u32 node_id.
class PeerInfoMsg : public NetMessageEncDec<PeerInfoMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kPeerInfo;
  PeerInfoMsg(uint32_t type = 0, uint32_t id = 0) : NetMessageEncDec(kOpcode), node_type(type), node_id(id) {}
  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->node_type % obj->node_id;
  }
  bool DecodePayload(const char* data, size_t length) override {
    bool ok = NetMessageEncDec::DecodePayload(data, length);
    if (!ok) {
      // Fields the payload did not cover read as 0.
      size_t start = HasPrefix() ? 4 : 0;
      if (length < start + 4) node_type = 0;
      if (length < start + 8) node_id = 0;
    }
    return ok;
  }

  uint32_t node_type;
  uint32_t node_id;
};

class PeerInfoMsgEx : public PeerInfoMsg {
 public:
  bool Process(NetMessage::RespCtx& ctx) override;
};

// The configured connection-authentication value, compared in constant time.
bool ConnAuthMatches(uint64_t configured, uint64_t received);

// The handlers consult the host (configured value, client store) that the
// application lends through the process registry before any request is
// served. Without a host a 4007 cannot be checked, so it leaves the socket
// unauthenticated.
//
// Registers the three handlers in the request factory (start-up only).
void RegisterChannelSetupHandlers(NetMessageFactory* factory);
