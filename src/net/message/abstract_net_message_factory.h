// Turns received bytes into message objects. The opcode-to-class tables are
// filled at start-up (the constructors, then each subsystem registering its
// own classes) and only read afterwards, so CreateMessage may run on any
// number of threads at once; Register* must not race with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/message/net_message.h"
#include "net/message/net_message_header.h"

using NetMessageCreator = NetMessage* (*)();

template <class T>
NetMessage* MakeNetMessage() {
  return new T();
}

class AbstractNetMessageFactory {
 public:
  static constexpr size_t kNumOpcodes = 65536;

  AbstractNetMessageFactory();
  virtual ~AbstractNetMessageFactory() = default;
  AbstractNetMessageFactory(const AbstractNetMessageFactory&) = delete;
  AbstractNetMessageFactory& operator=(const AbstractNetMessageFactory&) = delete;

  // A new object for the opcode; a SimpleMsg with opcode 0 for an opcode
  // that no class serves. Never null.
  virtual NetMessage* CreateMessage(uint16_t opcode) = 0;
  // A new answer object for the opcode, or null (no log line).
  virtual NetMessage* CreateResponseMessage(uint16_t opcode);

  // A whole received message (header and payload). Always returns an object
  // owned by the caller; opcode 0 means rejected, the reason already logged.
  NetMessage* CreateMessage(char* buffer, size_t size);
  // A message whose header was already read; the payload follows it.
  NetMessage* CreateMessage(NetMessageHeader* header, char* payload, size_t size);

  // Start-up only: makes `make` the answer class of `opcode`, replacing the
  // class registered before.
  void RegisterResponse(uint16_t opcode, NetMessageCreator make) { responses_[opcode] = make; }

 private:
  std::unique_ptr<NetMessageCreator[]> responses_;
};
