// An IPv4 socket address from its text, for tests that hand a handler or a
// socket a sender or a peer. The text must be a valid dotted address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

inline sockaddr_in InetAddr(const char* ip, uint16_t port = 9000) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}
