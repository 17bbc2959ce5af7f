// Handler of AckMsg (4003): hands the acknowledged id, with the address it
// came from, to the waiting room of the server that received it. Runs on the
// receiving thread (the UDP server for a datagram). Sends no answer.
#pragma once

#include "common/ip_addr.h"
#include "net/message/ack_msg.h"
#include "net/message/net_message_factory.h"
#include "net/message/response_sink.h"

class AckCache;

class AckMsgEx : public AckMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // An acknowledgement over a stream connection needs the application's
  // waiting room and the connection's peer address, which only the
  // connection layer knows; until both are given such acks are ignored.
  // Start-up only.
  using PeerAddrOf = bool (*)(const ResponseSink* sink, IpAddr* out);
  static void SetConnectionAckSource(AckCache* cache, PeerAddrOf peer_addr_of);
};

// Start-up: makes AckMsgEx the handler of 4003.
void RegisterDatagramHandlers(NetMessageFactory& factory);
