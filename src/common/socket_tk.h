// Network address helpers: parse address texts into IpAddr, print addresses
// and endpoints as the logs and connection names show them, recognise
// loopback, map IPv4 into IPv6, and ask the kernel about local interfaces.
// Re-entrant and stateless; the interface queries open their own socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "common/ip_addr.h"

namespace SocketTk {

bool IpstrToAddr(const std::string& text, IpAddr* out);
bool Ipv4StrToAddr(const std::string& text, in_addr* out);
bool Ipv6StrToAddr(const std::string& text, in6_addr* out);

// The address without a port: dotted IPv4, an IPv4-mapped IPv6 as its IPv4,
// other IPv6 compressed without brackets; empty when it cannot be printed.
std::string IpAddrToStr(const IpAddr& addr);
// "<address>:<port>"; "Unknown addr type" for a record of any other type.
std::string EndpointAddrToStr(const IpAddr& addr, uint16_t port);
// Throws std::logic_error for a null text.
std::string EndpointAddrToStr(const char* addr, uint16_t port);
std::string SockaddrToStr(const struct sockaddr* sa);

bool IsLoopbackAddr(const IpAddr& addr);
IpAddr Ipv4ToMappedIpv6(const IpAddr& v4);
in6_addr Ipv4ToMappedIpv6(const in_addr& v4);

// True when the interface exists and its link is up. A name longer than the
// kernel's 15-character field names no interface.
bool IsValidInterface(const std::string& name);
bool GetInterfaceFromIPV4(const std::string& ip, std::string& name);
bool GetInterfaceFromIPV6(const std::string& ip, std::string& name);
bool IsIpv6Only(const std::string& list);

}  // namespace SocketTk
