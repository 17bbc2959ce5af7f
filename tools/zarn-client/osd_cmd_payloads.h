// Typed requests of the mgr's osd commands for zarn-client: the payload each
// opcode's handler decodes, built from the tool's words, and a datagram
// exchange for the commands the daemon also takes over UDP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class NetMessage;

struct OsdCmdArgs {
  uint16_t osd = 0;
  std::string path;  // --path (1127)
  std::string ack;  // --ack (1027)
  bool raw = false;  // --raw: feature bit 0x1 of 2031
};

// 1127 add, 1129 remove, 1135 down (osd form), 1137 up, 2031 stat, 1027
// unmap; null for any other opcode.
std::unique_ptr<NetMessage> BuildOsdCmd(uint16_t opcode, const OsdCmdArgs& args);

// Sends `msg` as one datagram to host:port from `bind` (empty: any) and
// waits up to `timeout_ms` for one datagram back; empty when none came.
std::vector<char> DatagramExchange(const NetMessage& msg, const std::string& host, uint16_t port,
                                   const std::string& bind, int timeout_ms);
