#include "net/sock/named_socket.h"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/err_text.h"

namespace {

IpAddr Broadcast4() {
  IpAddr a;
  a.type = IpAddrType_V4;
  a.scope_id = -1;
  memset(a.addr, 0xFF, 4);
  return a;
}

}  // namespace

NamedSocket::NamedSocket(std::string path, const std::list<NicAddress>& nics)
    : StandardSocket(AF_UNIX, SOCK_STREAM, 0, nics), path_(std::move(path)) {
  nic_type = NICADDRTYPE_NAMED;
}

NamedSocket::NamedSocket(int fd, const IpAddr& peer, std::string name, std::string path,
                         const std::list<NicAddress>& nics)
    : StandardSocket(fd, AF_UNIX, peer, std::move(name), nics), path_(std::move(path)) {
  nic_type = NICADDRTYPE_NAMED;
}

uint32_t NamedSocket::BuildAddr(struct sockaddr_storage* out) const {
  memset(out, 0, sizeof(*out));
  auto* sun = reinterpret_cast<sockaddr_un*>(out);
  // The path must fit with its terminating zero; never write past the field.
  if (path_.empty() || path_.size() >= sizeof(sun->sun_path))
    throw SocketException("Named socket path does not fit a local socket address: " + path_);
  sun->sun_family = static_cast<sa_family_t>(domain_);
  memcpy(sun->sun_path, path_.data(), path_.size());
  return sizeof(sockaddr_un);
}

void NamedSocket::BindToPath() {
  sockaddr_storage ss;
  uint32_t len = BuildAddr(&ss);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == -1)
    throw SocketException("Unable to bind to named socket: " + path_ + ". SysErr: " + ErrText());
  peer_name = "Listen(named socket: " + path_ + ")";
}

void NamedSocket::ConnectToPath() {
  sockaddr_storage ss;
  uint32_t len = BuildAddr(&ss);
  ConnectWithTimeout(reinterpret_cast<sockaddr*>(&ss), len, kConnectTimeoutMs, path_, true);
}

Socket* NamedSocket::Accept(struct sockaddr* addr, uint32_t* addrlen) {
  socklen_t l = *addrlen;
  int nfd = accept(fd_, addr, &l);
  if (nfd == -1) throw SocketException("Error during socket accept(): " + ErrText());
  *addrlen = l;
  try {
    return new NamedSocket(nfd, Broadcast4(), "localhost:" + path_, path_, local_nics);
  } catch (const SocketException&) {
    close(nfd);
    throw;
  }
}

int64_t NamedSocket::read(const void*, const void*, uint64_t, uint32_t, uint64_t, uint32_t) {
  throw SocketException("Named socket doesn't support gds");
}
int64_t NamedSocket::write(const void*, const void*, uint64_t, uint32_t, uint64_t, uint32_t) {
  throw SocketException("Named socket doesn't support gds");
}
int NamedSocket::readv(const char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*,
                        uint64_t) {
  throw SocketException("Named socket doesn't support gds");
}
int NamedSocket::writev(const char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*,
                         uint64_t) {
  throw SocketException("Named socket doesn't support gds");
}
