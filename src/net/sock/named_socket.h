// Local stream socket addressed by a file-system path, for in-process
// connections. Behaves as StandardSocket except for binding, connecting and
// accepting, which use the path. One holder at a time; no locks.
#pragma once

#include <string>

#include "net/sock/standard_socket.h"

class NamedSocket : public StandardSocket {
 public:
  // A new unconnected AF_UNIX stream socket for `path`. A path that does not
  // fit a local socket address (107 bytes and its terminating zero) is
  // refused with SocketException.
  NamedSocket(std::string path, const std::list<NicAddress>& nics);
  NamedSocket(int fd, const IpAddr& peer, std::string peer_name, std::string path,
              const std::list<NicAddress>& nics);
  ~NamedSocket() override = default;

  void Connect(const char*, uint16_t) override { ConnectToPath(); }
  void Connect(const struct sockaddr*, uint32_t) override { ConnectToPath(); }
  using Socket::Connect;
  void BindToAddr(uint16_t) override { BindToPath(); }
  Socket* Accept(struct sockaddr* addr, uint32_t* addrlen) override;
  int64_t read(const void*, const void*, uint64_t, uint32_t, uint64_t, uint32_t) override;
  int64_t write(const void*, const void*, uint64_t, uint32_t, uint64_t, uint32_t) override;
  int readv(const char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*, uint64_t) override;
  int writev(const char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*, uint64_t) override;

  void BindToPath();
  void ConnectToPath();

  const std::string& path() const { return path_; }

  static constexpr int kConnectTimeoutMs = 5000;

 private:
  uint32_t BuildAddr(struct sockaddr_storage* out) const;

  std::string path_;
};
