// The typed requests of zarn-client beside its plain ones: the mgr's refresh
// notices with an ack id (1051, 1059, 1070, ...: --ack-id ID), the feature
// bits of the header (--features N, e.g. the ec and manual bits of 2157),
// and sending over UDP from the chosen source address (--udp; --bind picks
// the address, --port the daemon's port).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/message/net_message.h"
#include "tools/common/client_conn.h"

struct TypedOptions {
  bool has_ack = false;
  std::string ack_id;
  int features = -1;  // -1: the message's own
  bool udp = false;
};

// The notice with its ack id for --ack-id; null without one.
std::unique_ptr<NetMessage> BuildAckNotice(uint16_t opcode, const TypedOptions& o);

// Prints an answer as the tool does: header fields, the first i32, the
// payload in hex.
void PrintAnswer(const char* msg, size_t len);

// One datagram to the daemon and its answer printed; 0 when one came
// within `timeout_ms`, 1 otherwise.
int SendDatagram(const ClientConnOptions& conn, const NetMessage& m, int timeout_ms);
