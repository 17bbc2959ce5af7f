#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "common/socket_tk.h"

TEST(SocketTkTest, ParseAndPrint) {
  struct Row {
    const char* text;
    bool ok;
    IpAddrType type;
    const char* endpoint80;
  } rows[] = {
      {"10.0.0.1", true, IpAddrType_V4, "10.0.0.1:80"},
      {"255.255.255.255", true, IpAddrType_V4, "255.255.255.255:80"},  // the longest text
      {"0.0.0.0", true, IpAddrType_V4, "0.0.0.0:80"},
      {"::ffff:192.0.2.99", true, IpAddrType_V6, "192.0.2.99:80"},
      {"::ffff:10.0.0.1", true, IpAddrType_V6, "10.0.0.1:80"},
      {"fe80::1", true, IpAddrType_V6, "fe80::1:80"},
      {"::1", true, IpAddrType_V6, "::1:80"},
      {"1.2.3", false, IpAddrType_None, "Unknown addr type"},
      {"10.0.0.256", false, IpAddrType_None, "Unknown addr type"},
      {"host", false, IpAddrType_None, "Unknown addr type"},
  };
  for (const auto& r : rows) {
    IpAddr a;
    EXPECT_EQ(SocketTk::IpstrToAddr(r.text, &a), r.ok) << r.text;
    EXPECT_EQ(a.type, r.type) << r.text;
    EXPECT_EQ(a.scope_id, -1);
    EXPECT_EQ(SocketTk::EndpointAddrToStr(a, 80), r.endpoint80) << r.text;
  }
  EXPECT_FALSE(SocketTk::IpstrToAddr("10.0.0.1", nullptr));
  IpAddr odd;
  odd.type = static_cast<IpAddrType>(2);
  EXPECT_EQ(SocketTk::EndpointAddrToStr(odd, 1), "Unknown addr type");
  IpAddr f;
  ASSERT_TRUE(SocketTk::IpstrToAddr("fe80::1", &f));
  EXPECT_EQ(SocketTk::EndpointAddrToStr(f, 8003), "fe80::1:8003");
  EXPECT_EQ(SocketTk::EndpointAddrToStr("h", 65535), "h:65535");
  EXPECT_THROW(SocketTk::EndpointAddrToStr(static_cast<const char*>(nullptr), 1), std::logic_error);
  in_addr v4;
  in6_addr v6;
  EXPECT_TRUE(SocketTk::Ipv4StrToAddr("1.2.3.4", &v4));
  EXPECT_FALSE(SocketTk::Ipv4StrToAddr("::1", &v4));
  EXPECT_FALSE(SocketTk::Ipv4StrToAddr("1.2.3.4", nullptr));
  EXPECT_TRUE(SocketTk::Ipv6StrToAddr("::1", &v6));
  EXPECT_FALSE(SocketTk::Ipv6StrToAddr("1.2.3.4", &v6));
}

TEST(SocketTkTest, SockaddrTexts) {
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  s6.sin6_port = htons(99);
  inet_pton(AF_INET6, "::1", &s6.sin6_addr);
  EXPECT_EQ(SocketTk::SockaddrToStr(reinterpret_cast<sockaddr*>(&s6)), "::1");
  inet_pton(AF_INET6, "::ffff:192.168.1.2", &s6.sin6_addr);
  EXPECT_EQ(SocketTk::SockaddrToStr(reinterpret_cast<sockaddr*>(&s6)), "192.168.1.2");
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = htons(99);
  inet_pton(AF_INET, "172.16.0.9", &s4.sin_addr);
  EXPECT_EQ(SocketTk::SockaddrToStr(reinterpret_cast<sockaddr*>(&s4)), "172.16.0.9");
}

TEST(SocketTkTest, LoopbackAndMapping) {
  struct Row {
    const char* text;
    bool loop;
  } rows[] = {
      {"127.0.0.1", true}, {"::1", true}, {"127.0.0.2", false}, {"::ffff:127.0.0.1", false}, {"10.0.0.1", false}};
  for (const auto& r : rows) {
    IpAddr a;
    ASSERT_TRUE(SocketTk::IpstrToAddr(r.text, &a));
    EXPECT_EQ(SocketTk::IsLoopbackAddr(a), r.loop) << r.text;
  }
  EXPECT_FALSE(SocketTk::IsLoopbackAddr(IpAddr{}));
  IpAddr v4;
  ASSERT_TRUE(SocketTk::IpstrToAddr("192.168.1.2", &v4));
  IpAddr m = SocketTk::Ipv4ToMappedIpv6(v4);
  EXPECT_EQ(m.type, IpAddrType_V6);
  EXPECT_EQ(m.scope_id, -1);
  IpAddr want;
  ASSERT_TRUE(SocketTk::IpstrToAddr("::ffff:192.168.1.2", &want));
  EXPECT_EQ(memcmp(m.addr, want.addr, 16), 0);
  EXPECT_EQ(SocketTk::IpAddrToStr(m), "192.168.1.2");
  in_addr raw;
  inet_pton(AF_INET, "192.168.1.2", &raw);
  in6_addr r6 = SocketTk::Ipv4ToMappedIpv6(raw);
  EXPECT_EQ(memcmp(r6.s6_addr, want.addr, 16), 0);
}

TEST(SocketTkTest, Ipv6OnlyLists) {
  EXPECT_FALSE(SocketTk::IsIpv6Only(""));
  EXPECT_TRUE(SocketTk::IsIpv6Only(","));
  EXPECT_TRUE(SocketTk::IsIpv6Only("fe80::1,::1"));
  EXPECT_FALSE(SocketTk::IsIpv6Only("fe80::1,10.0.0.1"));
}

TEST(SocketTkTest, LocalInterfaces) {
  EXPECT_FALSE(SocketTk::IsValidInterface("no-such-if0"));
  EXPECT_FALSE(SocketTk::IsValidInterface(""));
  // Longer than the kernel's name field: refused, never copied past it.
  EXPECT_FALSE(SocketTk::IsValidInterface(std::string(64, 'e')));
  std::string name = "stale";
  if (if_nametoindex("lo") != 0) {
    EXPECT_TRUE(SocketTk::GetInterfaceFromIPV4("127.0.0.1", name));
    EXPECT_EQ(name, "lo");
  }
  EXPECT_FALSE(SocketTk::GetInterfaceFromIPV4("203.0.113.77", name));
  EXPECT_EQ(name, "");
  name = "stale";
  EXPECT_FALSE(SocketTk::GetInterfaceFromIPV6("not-an-address", name));
  EXPECT_FALSE(SocketTk::GetInterfaceFromIPV6("2001:db8::77", name));
  EXPECT_EQ(name, "");
}
