#include "cluster/sync/oss_gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/socket_tk.h"
#include "net/message/response_sink.h"
#include "support/log_capture.h"

namespace {

IpAddr Ip(const char* text) {
  IpAddr a;
  EXPECT_TRUE(SocketTk::IpstrToAddr(text, &a)) << text;
  return a;
}

// A stream connection whose peer is `peer` (none when empty).
struct PeerSink : ResponseSink {
  explicit PeerSink(std::string p, bool local = false) : peer(std::move(p)), in_process(local) {}
  void Sendto(const void*, size_t, int, const sockaddr*, socklen_t) override {}
  std::string ToStr() const override { return "stream:" + peer; }
  bool PeerIp(IpAddr* out) const override {
    if (peer.empty()) return false;
    *out = Ip(peer.c_str());
    return true;
  }
  bool InProcess() const override { return in_process; }
  std::string peer;
  bool in_process = false;
};

// This daemon is node 3 at 10.0.0.3 (sync NIC 10.1.0.3); oss node 12 is at
// 10.0.0.12 and 10.1.0.12, node 14 at 10.0.0.14. Osd 5 is local, osd 7 is
// on node 12, osd 9 on node 14, osd 11 on node 20 that the store does not
// know, osd 13 on no node.
struct OssGateTest : ::testing::Test {
  OssGateTest() {
    nodes[3] = {Ip("10.0.0.3"), Ip("10.1.0.3")};
    nodes[12] = {Ip("10.0.0.12"), Ip("10.1.0.12")};
    nodes[14] = {Ip("10.0.0.14")};
    osd_nodes = {{5, 3}, {7, 12}, {9, 14}, {11, 20}};
    gate.SetLocalAddrs([this] { return nodes[3]; });
    gate.SetKnownOssAddrs([this] {
      std::vector<IpAddr> out;
      for (uint32_t id : {12u, 14u}) out.insert(out.end(), nodes[id].begin(), nodes[id].end());
      return out;
    });
    gate.SetNodeAddrs([this](uint32_t id) {
      auto it = nodes.find(id);
      return it == nodes.end() ? std::vector<IpAddr>() : it->second;
    });
    gate.SetNodeOfOsd([this](uint16_t osd) {
      auto it = osd_nodes.find(osd);
      return it == osd_nodes.end() ? 0u : it->second;
    });
  }

  // A request as a datagram from `from` (v4 or v6 text), or as a stream
  // request from that peer.
  NetMessage::RespCtx Datagram(const char* from) {
    std::memset(&storage, 0, sizeof(storage));
    if (std::strchr(from, ':') != nullptr) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, from, &in6->sin6_addr);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      inet_pton(AF_INET, from, &in->sin_addr);
    }
    NetMessage::RespCtx ctx;
    ctx.peer_addr = reinterpret_cast<const sockaddr*>(&storage);
    return ctx;
  }
  NetMessage::RespCtx Stream(const char* peer, bool in_process = false) {
    sink = std::make_unique<PeerSink>(peer, in_process);
    NetMessage::RespCtx ctx;
    ctx.sock = sink.get();
    return ctx;
  }

  std::map<uint32_t, std::vector<IpAddr>> nodes;
  std::map<uint16_t, uint32_t> osd_nodes;
  OssGate gate;
  sockaddr_storage storage{};
  std::unique_ptr<PeerSink> sink;
};

TEST_F(OssGateTest, SendersOfEachForm) {
  struct Case {
    const char* what;
    bool stream;
    const char* from;
    bool oss;
  } cases[] = {
      {"datagram from a known oss node", false, "10.0.0.12", true},
      {"datagram from its sync address", false, "10.1.0.12", true},
      {"datagram from this daemon", false, "10.0.0.3", true},
      {"datagram from this daemon's sync address", false, "10.1.0.3", true},
      {"datagram from an IPv4-mapped oss address", false, "::ffff:10.0.0.14", true},
      {"datagram from an unknown address", false, "127.0.0.3", false},
      {"stream from a known oss node", true, "10.0.0.14", true},
      {"stream from this daemon", true, "10.0.0.3", true},
      {"stream from an unknown peer", true, "10.0.0.99", false},
      {"stream whose peer is not known", true, "", false},
  };
  for (const auto& c : cases) {
    NetMessage::RespCtx ctx = c.stream ? Stream(c.from) : Datagram(c.from);
    EXPECT_EQ(gate.IsFromOss(ctx), c.oss) << c.what;
  }
  EXPECT_FALSE(gate.IsFromOss(NetMessage::RespCtx{})) << "no sender at all";
}

TEST_F(OssGateTest, PartnerFormNamesOnlyTheNodeOfTheOsd) {
  struct Case {
    const char* what;
    uint16_t osd;
    const char* from;
    bool admitted;
  } cases[] = {
      {"the node of the osd", 7, "10.0.0.12", true},
      {"that node's sync address", 7, "10.1.0.12", true},
      {"another oss node", 7, "10.0.0.14", false},
      {"this daemon for a remote osd", 7, "10.0.0.3", false},
      {"this daemon for a local osd", 5, "10.0.0.3", true},
      {"a remote node for a local osd", 5, "10.0.0.12", false},
      {"an osd whose node the store does not know", 11, "10.0.0.12", false},
      {"an osd on no node", 13, "10.0.0.12", false},
      {"an unknown sender", 9, "127.0.0.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate.IsFromNodeOfOsd(Datagram(c.from), c.osd), c.admitted) << c.what;
    EXPECT_EQ(gate.IsFromNodeOfOsd(Stream(c.from), c.osd), c.admitted) << c.what << " (stream)";
  }
}

// This daemon's own local node pool: its pairs show a loopback peer that is
// none of the daemon's addresses, and only this process holds their other
// end. A plain stream from the same loopback address stays refused.
TEST_F(OssGateTest, InProcessConnectionsComeFromThisDaemon) {
  EXPECT_TRUE(gate.IsFromOss(Stream("127.0.0.1", true)));
  EXPECT_FALSE(gate.IsFromOss(Stream("127.0.0.1")));
  EXPECT_TRUE(gate.IsFromNodeOfOsd(Stream("127.0.0.1", true), 5)) << "a local osd";
  EXPECT_FALSE(gate.IsFromNodeOfOsd(Stream("127.0.0.1", true), 7)) << "a remote osd";
  EXPECT_FALSE(gate.IsFromNodeOfOsd(Stream("127.0.0.1", true), 13)) << "an osd on no node";
  EXPECT_FALSE(gate.IsFromNodeOfOsd(Stream("127.0.0.1"), 5));
}

// The node map changes after the gate is set up: each check asks afresh.
TEST_F(OssGateTest, ChecksFollowTheStores) {
  EXPECT_FALSE(gate.IsFromOss(Datagram("10.0.0.15")));
  nodes[14].push_back(Ip("10.0.0.15"));
  EXPECT_TRUE(gate.IsFromOss(Datagram("10.0.0.15")));
  osd_nodes[7] = 14;
  EXPECT_FALSE(gate.IsFromNodeOfOsd(Datagram("10.0.0.12"), 7));
  EXPECT_TRUE(gate.IsFromNodeOfOsd(Datagram("10.0.0.15"), 7));
}

TEST_F(OssGateTest, RefusalsAreLoggedWithTheRequester) {
  LogCapture log(LogDbg);
  EXPECT_TRUE(gate.Admit(Stream("10.0.0.12"), "SetOsdConsistencyStatesMsg"));
  EXPECT_FALSE(log.Contains("Refused"));
  EXPECT_FALSE(gate.Admit(Stream("10.0.0.99"), "SetOsdConsistencyStatesMsg"));
  EXPECT_TRUE(
      log.Contains("Refused oss request from a sender that is not an oss node. "
                   "msg=SetOsdConsistencyStatesMsg from=stream:10.0.0.99"));
}

TEST(OssGateInstance, NoGateLentRefusesAll) {
  ASSERT_EQ(OssGate::Instance(), nullptr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  NetMessage::RespCtx ctx;
  ctx.peer_addr = reinterpret_cast<const sockaddr*>(&a);
  EXPECT_FALSE(OssGate::IsFromOssByInstance(ctx));
  EXPECT_FALSE(OssGate::AdmitByInstance(ctx, "X"));

  OssGate gate;
  gate.SetLocalAddrs([] {
    IpAddr lo;
    SocketTk::IpstrToAddr("127.0.0.1", &lo);
    return std::vector<IpAddr>{lo};
  });
  ProcessRegistry::Get().oss_gate = &gate;
  EXPECT_TRUE(OssGate::IsFromOssByInstance(ctx));
  EXPECT_TRUE(OssGate::AdmitByInstance(ctx, "X"));
  ProcessRegistry::Get().oss_gate = nullptr;
}

}  // namespace
