// The daemon's UDP server "udpsrv" for its whole running life: heartbeats,
// acknowledgements and the short commands the mgr pushes over UDP. Owned by
// the application; HandleRequest runs on the server thread.
#pragma once

#include <cstdint>
#include <list>

#include "net/server/abstract_udp_server.h"

class UDPServer : public AbstractUDPServer {
 public:
  UDPServer(UdpServerHost* host, const UdpServerSettings& settings, NetFilter* net_filter,
            const std::list<NicAddress>& nics, AckCache* ack_cache, uint16_t port)
      : AbstractUDPServer("udpsrv", host, settings, net_filter, nics, ack_cache, port, false, 0, "") {}

  void HandleRequest(sockaddr* from, NetMessage* msg, UdpSocket* sock) override;

  // Whether the server runs `opcode`.
  static bool Serves(uint16_t opcode);
};
