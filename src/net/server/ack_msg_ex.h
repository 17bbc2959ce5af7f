// Handler of AckMsg (4003): hands the acknowledged id, with the address it
// came from, to the waiting room of the server that received it. Runs on the
// receiving thread (the UDP server for a datagram). Sends no answer. An ack
// over a stream connection goes to the application's waiting room, lent
// through the process registry; while none is lent such acks are ignored.
#pragma once

#include "net/message/ack_msg.h"
#include "net/message/net_message_factory.h"

class AckCache;
class Socket;

// Counts a served acknowledgement of a stream connection in the
// application's operation counters, which sit above this layer. Set and
// cleared by the application; while none is set nothing is counted.
class AckCountHook {
 public:
  virtual ~AckCountHook() = default;
  virtual void CountAck(Socket* conn, uint32_t uid) = 0;
};
void SetAckCountHook(AckCountHook* hook);
// Empties the slot only when it still holds `hook`.
void ClearAckCountHook(AckCountHook* hook);

class AckMsgEx : public AckMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

// Start-up: makes AckMsgEx the handler of 4003.
void RegisterDatagramHandlers(NetMessageFactory& factory);
