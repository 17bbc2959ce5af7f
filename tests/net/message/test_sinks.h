// Real-socket stand-ins for the socket classes (not built yet): a stream
// socket pair and a UDP socket on loopback, each sending through the
// ResponseSink interface the way the socket classes will.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "net/message/response_sink.h"

class FdSink : public ResponseSink {
 public:
  explicit FdSink(int fd, std::string name = "test-peer") : fd_(fd), name_(std::move(name)) {}
  void Sendto(const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) override {
    ++calls;
    last_tolen = tolen;
    ssize_t n = ::sendto(fd_, buf, len, flags | MSG_NOSIGNAL, to, to ? tolen : 0);
    if (n < 0 || static_cast<size_t>(n) != len) throw std::runtime_error(std::string("send: ") + strerror(errno));
  }
  std::string ToStr() const override { return name_; }
  int calls = 0;
  socklen_t last_tolen = 0;

 private:
  int fd_;
  std::string name_;
};

// Both ends of a stream socket pair, closed on destruction.
struct StreamPair {
  StreamPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
  }
  ~StreamPair() {
    close(fds[0]);
    close(fds[1]);
  }
  // Reads what is waiting on the far end (one message at a time in tests).
  std::string Read(size_t max = 1 << 20) {
    std::string buf(max, '\0');
    ssize_t n = recv(fds[1], buf.data(), buf.size(), MSG_DONTWAIT);
    buf.resize(n > 0 ? n : 0);
    return buf;
  }
  int fds[2];
};
