// The narrow view of a connection that answering a request needs: send one
// whole buffer, on the connection or to a datagram address, and name the peer
// for logs. The socket classes implement it; a context borrows it for one
// request and is used by the one thread that runs the handler.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends all `len` bytes in one call, to `to` when it is set, else on the
  // connected socket; failures are thrown (the socket exception family).
  virtual void Sendto(const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) = 0;
  // The requester's name in log lines.
  virtual std::string ToStr() const = 0;
};
