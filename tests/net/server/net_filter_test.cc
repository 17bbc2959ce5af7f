#include "net/server/net_filter.h"

#include <gtest/gtest.h>

#include "common/socket_tk.h"
#include "support/log_capture.h"

namespace {

IpAddr A(const char* t) {
  IpAddr a;
  EXPECT_TRUE(SocketTk::IpstrToAddr(t, &a)) << t;
  return a;
}

}  // namespace

TEST(NetFilterTest, MembershipTable) {
  struct Case {
    std::list<std::string> lines;
    const char* addr;
    bool contained;
  } cases[] = {
      {{"10.0.0.0/8"}, "10.255.1.2", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "::ffff:10.1.2.3", true},
      {{"0.0.0.0/0"}, "fd00::1", false},
      {{"fd00::/64"}, "fd00::1", true},
      {{"fd00::/64"}, "fd00:0:0:1::1", false},
      {{"fd00::/60"}, "fd00:0:0:f::1", true},
      {{"fd00::/60"}, "fd00:0:0:10::1", false},
      {{"10.1.2.3/32"}, "10.1.2.3", true},
      {{"10.1.2.3/32"}, "10.1.2.4", false},
      {{"fd00::5/128"}, "fd00::5", true},
      {{}, "127.0.0.1", true},
      {{}, "::1", true},
      {{}, "10.0.0.1", false},
      {{"192.168.0.0/16"}, "::ffff:192.168.4.4", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.addr);
    NetFilter f;
    f.ParsefilterList(c.lines);
    EXPECT_EQ(f.IsContained(A(c.addr)), c.contained);
  }
}

TEST(NetFilterTest, MalformedLinesAreDropped) {
  NetFilter f;
  f.ParsefilterList({"10.1.2.3", "abc/8", "192.168.1.0/24"});
  ASSERT_EQ(f.GetNumFilterEntries(), 1u);
  EXPECT_EQ(SocketTk::IpAddrToStr(f.entries()[0].net), "192.168.1.0");
  EXPECT_EQ(f.entries()[0].prefix, 24);
}

// A prefix wider than the address used to be stored modulo 256 and shift
// past the address width; it is refused with a WARN.
TEST(NetFilterTest, PrefixWiderThanAddressIsRefused) {
  LogCapture log(LogWarn);
  NetFilter f;
  f.ParsefilterList({"10.0.0.0/300", "10.0.0.0/33", "fd00::/129", "fd00::/128", "10.0.0.0/x"});
  ASSERT_EQ(f.GetNumFilterEntries(), 1u);
  EXPECT_EQ(f.entries()[0].prefix, 128);
  EXPECT_FALSE(f.IsContained(A("10.0.0.1")));
  EXPECT_TRUE(log.Contains("prefix wider than its address")) << log.Text();
}
