// Cidr ids of the configured networks and the lookup of an address's cidr,
// over a table built from the networks' subnet texts.
#include <gtest/gtest.h>

#include "app/cidr_table.h"
#include "common/socket_tk.h"

namespace {

CidrTable Table(const CidrTable::PlaneMap& planes) {
  CidrTable t;
  t.Load(planes);
  return t;
}

std::string Query(const CidrTable& t, const char* text) {
  IpAddr a;
  EXPECT_TRUE(SocketTk::IpstrToAddr(text, &a)) << text;
  return t.QueryByIp(a);
}

TEST(CidrTable, IdsFollowTheNameOrder) {
  CidrTable t = Table({{"beta", {"10.2.0.0/16", ""}}, {"alpha", {"10.1.0.0/16", ""}}});
  EXPECT_EQ(t.Count(), 2);
  EXPECT_EQ(t.ToId("alpha"), 0);
  EXPECT_EQ(t.ToId("beta"), 1);
  EXPECT_EQ(t.ToId("gamma"), -1);
  EXPECT_EQ(t.IdToName(1), "beta");
  EXPECT_EQ(t.IdToName(2), "");
  EXPECT_EQ(t.IdToName(-1), "");
  EXPECT_TRUE(t.Contains("alpha"));
  EXPECT_FALSE(t.Contains("gamma"));
}

TEST(CidrTable, AddressesFindTheirCidr) {
  CidrTable t = Table({{"alpha", {"10.1.0.0/16", "fd00:1::/32"}},
                       {"beta", {"10.2.0.0/16", ""}},
                       {"delta", {"10.3.0.0/20", "::ffff:10.4.0.0/112"}},
                       {"gamma", {"", ""}}});
  struct {
    const char* addr;
    const char* cidr;
  } cases[] = {
      {"10.1.2.3", "alpha"},
      {"10.2.200.1", "beta"},
      {"::ffff:10.1.2.3", "alpha"},  // IPv4-mapped, against an IPv4 subnet
      {"fd00:1:abcd::5", "alpha"},
      {"fd00:2::5", "gamma"},  // in no subnet
      {"10.3.15.255", "delta"},  // the last address inside a /20
      {"::ffff:10.4.0.9", "delta"},  // IPv4-mapped, against a mapped IPv6 subnet
      {"127.0.0.1", "alpha"},  // loopback: the first cidr
      {"::1", "alpha"},
      {"10.3.16.0", "gamma"},  // just past the /20: a cidr without subnets takes the rest
      {"192.168.1.1", "gamma"},
  };
  for (const auto& c : cases) EXPECT_EQ(Query(t, c.addr), c.cidr) << c.addr;
}

TEST(CidrTable, NoMatchAndNoCatchAllFindsNothing) {
  CidrTable t = Table({{"alpha", {"10.1.0.0/16", ""}}, {"beta", {"", "fd00:1::/32"}}});
  EXPECT_EQ(Query(t, "10.9.0.1"), "");
  EXPECT_EQ(Query(t, "fd00:2::1"), "");
  EXPECT_EQ(Query(t, "10.1.255.255"), "alpha");
}

TEST(CidrTable, BadSubnetTextsAreDroppedAndTheCidrKeepsItsId) {
  CidrTable t = Table({{"alpha", {"10.1.0.0", "not-an-address/64"}}, {"beta", {"10.2.0.0/8", ""}}});
  EXPECT_EQ(t.ToId("alpha"), 0);
  EXPECT_EQ(t.ToId("beta"), 1);
  // alpha has no valid subnet left, so it accepts every address.
  EXPECT_EQ(Query(t, "10.2.0.1"), "alpha");
}

TEST(CidrTable, NoCidrConfigured) {
  CidrTable t = Table({});
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(Query(t, "10.1.2.3"), "");
  EXPECT_EQ(t.IdToName(0), "");
}

}  // namespace
