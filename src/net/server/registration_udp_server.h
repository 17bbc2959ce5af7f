// The short-lived UDP server "regudp" of start-up registration (and of the
// mgr-list refresh before the daemon's UDPServer exists): it runs only
// heartbeats and acknowledgements. Owned by whoever registers; destroyed
// when that is over. HandleRequest runs on the server thread.
#pragma once

#include <cstdint>
#include <list>

#include "net/server/abstract_udp_server.h"

class RegistrationUDPServer : public AbstractUDPServer {
 public:
  RegistrationUDPServer(UdpServerHost* host, const UdpServerSettings& settings, NetFilter* net_filter,
                        const std::list<NicAddress>& nics, AckCache* ack_cache, uint16_t port,
                        uint16_t exclusive_port)
      : AbstractUDPServer("regudp", host, settings, net_filter, nics, ack_cache, port, exclusive_port != 0, 0,
                          "") {}

  void HandleRequest(sockaddr* from, NetMessage* msg, UdpSocket* sock) override;
};
