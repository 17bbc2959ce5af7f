// The statistics answers on the wire: byte fixtures of the node information
// answer (processor count before the clock), the 52-byte statistics element
// and the monitoring poll's osd and 44-byte NIC records; round trips; and
// the decoders' refusals of short or overlong payloads.
#include "stats/stats_msgs.h"

#include <gtest/gtest.h>

#include "common/socket_tk.h"
#include "support/hex_bytes.h"

namespace {

template <class M>
std::string Payload(const M& m) {
  std::string buf(4096, '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  buf.resize(enc.length());
  return buf;
}

HighResolutionStats Sample(uint64_t t, uint32_t reqs) {
  HighResolutionStats s;
  s.reserved = t;
  s.busy_workers = 2;
  s.pending_works = 3;
  s.bytes_written = 4;
  s.bytes_read = 5;
  s.net_bytes_sent = 6;
  s.net_bytes_received = 7;
  s.work_reqs = reqs;
  return s;
}

}  // namespace

TEST(StatsMsgs, NodeInfoAnswerCarriesTheCountBeforeTheClock) {
  GetNodeInfoRespMsg m;
  m.node_name = "oss1";
  m.node_num_id = 7;
  m.cpu_model = "X";
  m.cpu_count = 4;
  m.cpu_mhz = 2394;
  m.mem_total = 100;
  m.mem_free = 50;
  m.log_path = "/var/log/zarn-oss.log";
  const std::string want =
      Bytes().str("oss1").u32(7).str("X").u32(4).u32(2394).u32(100).u32(50).str("/var/log/zarn-oss.log").b;
  ASSERT_EQ(Payload(m), want);
  GetNodeInfoRespMsg back;
  ASSERT_TRUE(back.DecodePayload(want.data(), want.size()));
  EXPECT_EQ(back.cpu_count, 4);
  EXPECT_EQ(back.cpu_mhz, 2394);
  EXPECT_EQ(back.log_path, m.log_path);
  EXPECT_FALSE(back.DecodePayload(want.data(), want.size() - 1));
}

TEST(StatsMsgs, HighResAnswerListsAndStatus) {
  GetHighResStatsRespMsg m;
  m.header.featureFlags = 0x5;
  m.lists[0] = {Sample(2000, 9), Sample(1000, 8)};
  m.lists[3] = {Sample(2000, 1)};
  m.status = 20;
  const std::string p = Payload(m);
  Bytes elem;
  elem.u32(2).u64(2000).u32(2).u32(3).u64(4).u64(5).u64(6).u64(7).u32(9);
  ASSERT_EQ(p.substr(0, 4 + 52), elem.b);
  ASSERT_EQ(p.size(), 4 + 2 * 52 + 4 + 4 + 4 + 52 + 4u);
  GetHighResStatsRespMsg back;
  back.header.featureFlags = 0x5;
  ASSERT_TRUE(back.DecodePayload(p.data(), p.size()));
  ASSERT_EQ(back.lists[0].size(), 2u);
  EXPECT_EQ(back.lists[0].back().work_reqs, 8u);
  EXPECT_EQ(back.lists[3].size(), 1u);
  EXPECT_EQ(back.status, 20);
  // Without 0x1 only group 0; a count beyond the bytes fails before any
  // element is made.
  GetHighResStatsRespMsg plain;
  const std::string huge = Bytes().u32(0x10000000).b;
  EXPECT_FALSE(plain.DecodePayload(huge.data(), huge.size()));
}

TEST(StatsMsgs, RequestPayloadsAndNetworkNames) {
  GetHighResStatsMsg m;
  m.header.featureFlags = 0x1;
  m.since = 77;
  m.cidrs = " a, ,b,a,,";
  const std::string p = Payload(m);
  EXPECT_EQ(p, Bytes().u64(77).str(" a, ,b,a,,").b);
  EXPECT_EQ(m.GetcidrStrSet(), (std::set<std::string>{"a", "b"}));
  m.cidrs = ",, ,";
  EXPECT_TRUE(m.GetcidrStrSet().empty());
  GetClientStatsMsg c;
  c.header.featureFlags = 0x2;
  c.cursor = "k";
  c.second = "zz";
  // Strings of the client query are padded to four bytes.
  EXPECT_EQ(Payload(c), Bytes().str("k").zeros(2).str("zz").zeros(1).b);
  GetClientStatsMsg short_one;
  short_one.header.featureFlags = 0x2;
  const std::string only_cursor = Bytes().str("k").zeros(2).b;
  EXPECT_FALSE(short_one.DecodePayload(only_cursor.data(), only_cursor.size()));
}

TEST(StatsMsgs, OssDataAnswerRoundTripsWithTheExtendedNicForm) {
  RequestOssDataRespMsg m;
  m.header.featureFlags = 0x1;
  m.node_name = "n";
  m.node_num_id = 3;
  NicAddress v6;
  v6.name = "eth1";
  SocketTk::IpstrToAddr("fd00::5", &v6.ip);
  m.nics = {v6};
  m.general_works = 4;
  m.direct_works = 1;
  m.total_space = 300;
  m.free_space = 100;
  m.session_count = 2;
  HighResStatsList stats = {Sample(5, 1)};
  std::list<OssDataOsdInfo> osds(1);
  osds.front().osd_id = 9;
  osds.front().path = "/d";
  osds.front().total_space = 300;
  m.stats_ref = &stats;
  m.osd_infos_ref = &osds;
  const std::string p = Payload(m);
  // name, id, NIC count and one 44-byte record, works, space, sessions,
  // one 52-byte sample, one osd (path padded to four bytes).
  EXPECT_EQ(p.size(), 6 + 4 + 4 + 44 + 8 + 16 + 4 + 4 + 52 + 4 + (2 + 8 + 32 + 1u));
  RequestOssDataRespMsg back;
  back.header.featureFlags = 0x1;
  ASSERT_TRUE(back.DecodePayload(p.data(), p.size()));
  ASSERT_EQ(back.nics.size(), 1u);
  EXPECT_EQ(back.nics.front().ip.type, IpAddrType_V6);
  EXPECT_EQ(back.nics.front().name, "eth1");
  EXPECT_EQ(back.own.stats.size(), 1u);
  ASSERT_EQ(back.own.osd_infos.size(), 1u);
  EXPECT_EQ(back.own.osd_infos.front().path, "/d");
  EXPECT_EQ(back.own.osd_infos.front().state, 2u);
  EXPECT_EQ(back.session_count, 2u);
  EXPECT_FALSE(back.DecodePayload(p.data(), p.size() - 1));
}
