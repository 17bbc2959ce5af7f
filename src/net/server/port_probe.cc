#include "net/server/port_probe.h"

#include <sys/socket.h>

#include <list>

#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"

namespace port_probe {

std::string Stream(uint16_t port) {
  try {
    // As ConnAcceptor::InitTcpSock binds it.
    StandardSocket s(AF_INET6, SOCK_STREAM, 0, std::list<NicAddress>{});
    s.SetSoReuseAddr(true);
    s.Bind(port);
    s.Listen();
  } catch (const SocketException& e) {
    return e.what();
  }
  return "";
}

std::string Datagram(uint16_t port) {
  try {
    // As AbstractUDPServer::InitSock binds it without multi-channel.
    StandardSocket s(AF_INET6, SOCK_DGRAM, 0, std::list<NicAddress>{});
    s.SetSoReuseAddr(true);
    IpAddr any;
    any.type = IpAddrType_V6;
    s.Bind(any, port);
  } catch (const SocketException& e) {
    return e.what();
  }
  return "";
}

}  // namespace port_probe
