// Runs sync message handlers as the UDP server would: the request decoded by
// a factory with the sync messages and the ack, from a chosen IPv4 source, the answers
// kept in a sink. The mgr gate admits 127.0.0.1. A fixture derives from it
// and installs its own sync context; the context is cleared at the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/sync/core_sync.h"
#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/sync_messages.h"
#include "net/message/net_message_factory.h"
#include "net/server/ack_msg_ex.h"
#include "support/capture_sink.h"
#include "support/inet_addr.h"

struct HandlerHarness {
  HandlerHarness() {
    gate.SetConfiguredAddrs("127.0.0.1");
    ProcessRegistry::Get().mgr_gate = &gate;
    RegisterSyncMessages(factory);
    // The answers the handlers send are acks; Sent() decodes them.
    RegisterDatagramHandlers(factory);
    buf.resize(1 << 16);
  }
  ~HandlerHarness() {
    ProcessRegistry::Get().mgr_gate = nullptr;
    ProcessRegistry::Get().sync_context = nullptr;
  }

  static sockaddr_in Addr(const char* ip) { return InetAddr(ip); }

  // Decodes a whole message and runs it; false when it did not decode to
  // `opcode`. A null `from` is a request without a sender address, as one
  // from a stream connection.
  bool Handle(char* wire, size_t len, uint16_t opcode, const sockaddr_in* from) {
    std::unique_ptr<NetMessage> in(factory.CreateMessage(wire, len));
    if (in == nullptr || in->opcode() != opcode) return false;
    NetMessage::RespCtx rc;
    rc.peer_addr = reinterpret_cast<const sockaddr*>(from);
    rc.sock = &sink;
    rc.send_buf = buf.data();
    rc.send_buf_size = static_cast<uint32_t>(buf.size());
    EXPECT_TRUE(in->Process(rc));
    return true;
  }

  // Sends `msg` through the codec as a datagram from `from` and runs it.
  void Deliver(const NetMessage& msg, const char* from) {
    std::vector<char> wire(msg.MeasureMessage());
    Encoder enc = msg.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
    ASSERT_FALSE(enc.Failed());
    sockaddr_in addr = Addr(from);
    EXPECT_TRUE(Handle(wire.data(), enc.length(), msg.opcode(), &addr));
  }

  // The i-th answer the handlers sent, decoded.
  std::unique_ptr<NetMessage> Sent(size_t i) {
    return std::unique_ptr<NetMessage>(factory.CreateMessage(sink.sent.at(i).data(), sink.sent.at(i).size()));
  }

  MgrGate gate;
  NetMessageFactory factory;
  CaptureSink sink;
  std::vector<char> buf;
};
