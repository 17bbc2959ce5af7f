// Lets a handler answer through the socket its request arrived on: the
// message framework's narrow send interface over a Socket. Lives on the
// worker's stack for one request; used by that worker only.
#pragma once

#include "net/message/response_sink.h"
#include "net/sock/socket.h"

class SocketResponseSink : public ResponseSink {
 public:
  // `in_process`: the socket is the worker's end of an in-process pair.
  explicit SocketResponseSink(Socket* sock, bool in_process = false) : sock_(sock), in_process_(in_process) {}
  void Sendto(const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) override {
    sock_->Sendto(buf, len, flags, to, to ? tolen : 0);
  }
  std::string ToStr() const override { return sock_->ToStr(); }
  bool PeerIp(IpAddr* out) const override {
    *out = sock_->peer_addr;
    return out->IsValid();
  }
  bool InProcess() const override { return in_process_; }
  Socket* socket() const { return sock_; }

  // The socket behind a response context, or null when the context does not
  // come from a stream connection.
  static Socket* SocketOf(ResponseSink* sink) {
    auto* s = dynamic_cast<SocketResponseSink*>(sink);
    return s ? s->socket() : nullptr;
  }

 private:
  Socket* sock_;
  bool in_process_ = false;
};
