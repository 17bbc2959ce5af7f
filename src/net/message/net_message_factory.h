// The daemon's one message factory: answer classes first, then the handler
// of each served request opcode. A subsystem adds its handler with one
// RegisterRequest line in its own start-up code.
// Thread rules as AbstractNetMessageFactory.
#pragma once

#include "net/message/abstract_net_message_factory.h"

class NetMessageFactory : public AbstractNetMessageFactory {
 public:
  NetMessageFactory();
  using AbstractNetMessageFactory::CreateMessage;
  NetMessage* CreateMessage(uint16_t opcode) override;

  // Start-up only: makes `make` the handler class of `opcode`.
  void RegisterRequest(uint16_t opcode, NetMessageCreator make) { requests_[opcode] = make; }

 private:
  std::unique_ptr<NetMessageCreator[]> requests_;
};
