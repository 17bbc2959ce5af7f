// Handler of AckMsg (4003): hands the acknowledged id, with the address it
// came from, to the waiting room of the server that received it. Runs on the
// receiving thread (the UDP server for a datagram). Sends no answer.
#pragma once

#include "net/message/ack_msg.h"
#include "net/message/net_message_factory.h"

class AckCache;

class AckMsgEx : public AckMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // The application's waiting room, for acknowledgements that arrive over a
  // stream connection (a datagram's server names its own). Until it is set
  // such acks are ignored. Start-up only.
  static void SetConnectionAckCache(AckCache* cache);
};

// Start-up: makes AckMsgEx the handler of 4003.
void RegisterDatagramHandlers(NetMessageFactory& factory);
