// One socket of a UDP server with its page-aligned 64 KiB buffers: datagrams
// are read into `recv_buf`, answers to them encoded in `send_buf`. Owned by
// its server. The server thread uses the buffers; senders use only `sock`,
// under the server's send mutex. As a response sink it sends answers back to
// the datagram's sender, none larger than `answer_limit` (set by the server
// per datagram), so an unknown sender cannot use the port as an amplifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/message/response_sink.h"
#include "net/sock/standard_socket.h"

class AbstractUDPServer;

class UdpSocket : public ResponseSink {
 public:
  static constexpr size_t kBufSize = 65536;

  // Takes ownership of `s`; the buffers are allocated by the server.
  UdpSocket(StandardSocket* s, AbstractUDPServer* owner) : sock(s), server(owner) {}
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Drops (and logs, at a bounded rate) an answer above `answer_limit`.
  void Sendto(const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) override;
  std::string ToStr() const override { return sock->peer_name; }

  StandardSocket* sock;
  char* send_buf = nullptr;
  char* recv_buf = nullptr;
  AbstractUDPServer* server;
  // The largest answer to the datagram in hand: its own size when its sender
  // is not known to the daemon, else no limit. Server thread only.
  size_t answer_limit = SIZE_MAX;
};
