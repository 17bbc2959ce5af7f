// The configuration values the UDP servers read: per-network sockets and the
// receive buffer size (shared with TCP). The application fills one before it
// builds a server; the server copies it at construction. Plain value.
#pragma once

#include <cstdint>

struct UdpServerSettings {
  // One socket per tcp NIC instead of one IPv6 wildcard socket.
  bool enable_multi_channel = false;
  // SO_RCVBUF of every UDP socket.
  uint32_t tcp_buf_size = 4194304;
};
