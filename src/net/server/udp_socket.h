// One socket of a UDP server with its page-aligned 64 KiB buffers: datagrams
// are read into `recv_buf`, answers to them encoded in `send_buf`. Owned by
// its server. The server thread uses the buffers; senders use only `sock`,
// under the server's send mutex. As a response sink it sends answers back to
// the datagram's sender.
#pragma once

#include <cstddef>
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

  void Sendto(const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) override {
    sock->Sendto(buf, len, flags, to, to ? tolen : 0);
  }
  std::string ToStr() const override { return sock->peer_name; }

  StandardSocket* sock;
  char* send_buf = nullptr;
  char* recv_buf = nullptr;
  AbstractUDPServer* server;
};
