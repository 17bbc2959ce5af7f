// The narrow view of a connection that answering a request needs: send one
// whole buffer, on the connection or to a datagram address, and name the peer
// for logs. The socket classes implement it; a context borrows it for one
// request and is used by the one thread that runs the handler.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

#include "common/ip_addr.h"

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends all `len` bytes in one call, to `to` when it is set, else on the
  // connected socket; failures are thrown (the socket exception family).
  virtual void Sendto(const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) = 0;
  // The requester's name in log lines.
  virtual std::string ToStr() const = 0;
  // The connected peer's address, so a handler can tell who sent a request
  // that came without a datagram source; false when unknown.
  virtual bool PeerIp(IpAddr* out) const {
    (void)out;
    return false;
  }
  // True for a connection of this process's own local node pool: nobody
  // outside the process can reach its other end.
  virtual bool InProcess() const { return false; }
};
