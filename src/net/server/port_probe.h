// Whether the daemon's listening ports can be bound, asked before anything
// else of the start-up is done: each probe binds its port the way its server
// will (the connection acceptor's TCP socket; the UDP server's socket on the
// any-address) and lets it go again at once. A later bind can still lose a
// race for the port; the probe only tells a taken port early, in words.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace port_probe {

// "" when `port` can be bound and listened on now; else the socket's failure
// ("Unable to bind to port: 7002. SysErr: Address already in use").
std::string Stream(uint16_t port);
// The same for a datagram socket on the any-address.
std::string Datagram(uint16_t port);

}  // namespace port_probe
