// The NIC messages on the wire: the 52-byte records of the state report as
// bytes, round trips of the status dump, and the payloads that must fail.
#include "nic/nic_msgs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/server/peer_nic_list.h"
#include "nodes/test_nics.h"

namespace {

std::string Payload(const NetMessage& m) {
  std::vector<char> buf(4096);
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  return std::string(buf.data(), enc.length());
}

TEST(NicMsgs, StateReportBytes) {
  PublishNicsStatesMsg m;
  m.node_id = 0x0102;
  m.node_type = 2;
  NicAddress a = TestNic("10.0.0.5", NICADDRTYPE_STANDARD, 1, "eth0");
  a.mark = 7;
  SetNicProtocol(a, 2);
  m.nics.push_back(a);
  m.sync_nics.push_back(TestNic("fd00::1", NICADDRTYPE_RDMA, 0, "ib0"));
  const std::string p = Payload(m);
  ASSERT_EQ(p.size(), 4u + 4 + 4 + 52 + 4 + 52);
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, p.data() + at, 4);
    return v;
  };
  EXPECT_EQ(u32(0), 0x0102u);
  EXPECT_EQ(u32(4), 2u);
  EXPECT_EQ(u32(8), 1u);
  const size_t r = 12;
  EXPECT_EQ(u32(r), 7u);  // mark
  EXPECT_EQ(p[r + 4], 0);  // family IPv4
  EXPECT_EQ(std::string(p.data() + r + 8, 4), std::string("\x0a\x00\x00\x05", 4));
  EXPECT_EQ(std::string(p.data() + r + 12, 12), std::string(12, '\0'));
  EXPECT_STREQ(p.data() + r + 24, "eth0");
  EXPECT_EQ(p[r + 40], 0);  // type
  EXPECT_EQ(u32(r + 44), 1u);  // state
  EXPECT_EQ(u32(r + 48), 2u);  // protocol
  EXPECT_EQ(u32(r + 52), 1u);  // sync count
  EXPECT_EQ(p[r + 56 + 4], 1);  // family IPv6
  EXPECT_EQ(p[r + 56 + 40], 1);  // rdma

  PublishNicsStatesMsg d;
  ASSERT_TRUE(d.DecodePayload(p.data(), p.size()));
  ASSERT_EQ(d.nics.size(), 1u);
  EXPECT_EQ(d.nics.front().scope, 0xFFFFFFFFu);
  EXPECT_EQ(NicStateOf(d.nics.front()), 1u);
  EXPECT_EQ(NicProtocolOf(d.nics.front()), 2u);
  EXPECT_FALSE(d.DecodePayload(p.data(), p.size() - 1));
}

TEST(NicMsgs, ShortPayloadsFail) {
  RefreshNicsStatesMsg r;
  const char four[4] = {2, 0, 0, 0};
  for (size_t n = 0; n < 4; n++) {
    EXPECT_FALSE(r.DecodePayload(four, n)) << n;
    EXPECT_EQ(r.node_type, 0);
  }
  const char five[5] = {4, 0, 0, 0, 9};
  ASSERT_TRUE(r.DecodePayload(five, 5));  // bytes after the first 4 are ignored
  EXPECT_EQ(r.node_type, 4);
  EXPECT_TRUE(r.AckId().empty());

  DumpNicStatusMsg q;
  EXPECT_FALSE(q.DecodePayload("", 0));
  const char ff = static_cast<char>(0xFF);
  ASSERT_TRUE(q.DecodePayload(&ff, 1));
  EXPECT_EQ(q.node_type, -1);
}

TEST(NicMsgs, StatusDumpRoundTrip) {
  DumpNicStatusRespMsg m;
  m.result = 20;
  m.local_nics.push_back(TestNic("10.0.0.1"));
  DumpNicStatusData d;
  d.node_id = 4464;
  d.is_sync = true;
  d.nic_type = 1;
  d.ip = "fd00::2";
  d.unreachable_peers = {{"::", 90}, {"10.0.0.1", 0}};
  m.oss_status.push_back(d);
  m.mgr_status.push_back(DumpNicStatusData{});
  const std::string p = Payload(m);
  DumpNicStatusRespMsg r;
  ASSERT_TRUE(r.DecodePayload(p.data(), p.size()));
  EXPECT_EQ(r.result, 20);
  EXPECT_EQ(r.local_nics.size(), 1u);
  EXPECT_TRUE(r.sync_nics.empty());
  ASSERT_EQ(r.oss_status.size(), 1u);
  EXPECT_EQ(r.oss_status[0].node_id, 4464);
  EXPECT_TRUE(r.oss_status[0].is_sync);
  EXPECT_EQ(r.oss_status[0].ip, "fd00::2");
  ASSERT_EQ(r.oss_status[0].unreachable_peers.size(), 2u);
  EXPECT_EQ(r.oss_status[0].unreachable_peers[0].local, "::");
  EXPECT_EQ(r.oss_status[0].unreachable_peers[0].secs, 90u);
  EXPECT_EQ(r.mgr_status.size(), 1u);
  // Cut anywhere, or with a collection size that lies, it fails.
  for (size_t n : {p.size() - 1, p.size() - 9, size_t{60}}) EXPECT_FALSE(r.DecodePayload(p.data(), n)) << n;
  std::string bad = p;
  const size_t coll = 4 + 52 + 4 + 4;  // the mgr collection's size word
  bad[coll] = static_cast<char>(bad[coll] + 1);
  EXPECT_FALSE(r.DecodePayload(bad.data(), bad.size()));
}

}  // namespace
