#include "nodes/node_list_resp_msgs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/message/encoder.h"
#include "net/message/net_message_factory.h"
#include "net/server/node_conn_pool.h"
#include "nodes/test_nics.h"

namespace {

std::string Payload(const NetMessage& m) {
  Encoder measure;
  m.EncodePayload(measure);
  std::string out(measure.length(), '\0');
  Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  return out;
}

std::shared_ptr<Node> MakeNode(const char* name, uint32_t id, const char* ip) {
  auto n = std::make_shared<Node>(name, id, 7002, 7003, std::list<NicAddress>{TestNic(ip)}, nullptr);
  n->type = NODETYPE_Oss;
  n->version_code = 0x04070300;
  n->version_text = "7.3.0.1";
  return n;
}

TEST(NodeListRespTest, EmptyNodesAnswerBytes) {
  NodeVec none;
  GetNodesRespMsg m(&none, 0x01020304, true);
  const char want[] = {0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(Payload(m), std::string(want, sizeof(want)));

  // The trailing boolean follows only with feature bit 0x10.
  m.header.featureFlags = 0x10;
  m.trailing_flag = true;
  EXPECT_EQ(Payload(m), std::string(want, sizeof(want)) + "\x01");

  GetNodesRespMsg d;
  std::string w(want, sizeof(want));
  ASSERT_TRUE(d.DecodePayload(w.data(), w.size()));
  EXPECT_TRUE(d.nodes.empty());
  EXPECT_EQ(d.root_id, 0x01020304u);
  EXPECT_TRUE(d.root_mirrored);
}

TEST(NodeListRespTest, NodesRoundTripWithFeatureBits) {
  NodeVec two{MakeNode("oss1", 7, "10.0.0.5"), MakeNode("oss2", 8, "10.0.0.6")};
  for (uint16_t flags : {0x0, 0x87, 0x187, 0x3f7}) {
    GetNodesRespMsg m(&two, 3, false);
    m.header.featureFlags = flags;
    std::string w = Payload(m);
    GetNodesRespMsg d;
    d.header.featureFlags = flags;
    ASSERT_TRUE(d.DecodePayload(w.data(), w.size())) << flags;
    ASSERT_EQ(d.nodes.size(), 2u);
    EXPECT_EQ(d.nodes[0]->name, "oss1");
    EXPECT_EQ(d.nodes[1]->num_id, 8u);
    EXPECT_EQ(d.nodes[1]->port_tcp(), 7003);
    EXPECT_EQ(d.nodes[1]->VersionText(), (flags & 0x4) ? "7.3.0.1" : "");
    EXPECT_EQ(d.root_id, 3u);
    EXPECT_FALSE(d.root_mirrored);
    EXPECT_EQ(&d.GetNodeList(), &d.nodes);
  }
}

TEST(NodeListRespTest, TruncatedAnswersFail) {
  NodeVec two{MakeNode("oss1", 7, "10.0.0.5"), MakeNode("oss2", 8, "10.0.0.6")};
  GetNodesRespMsg m(&two, 3, true);
  std::string w = Payload(m);
  // Every cut short of the whole payload fails, inside a record or in the tail.
  for (size_t cut : {size_t{0}, size_t{4}, size_t{8}, size_t{20}, w.size() - 5, w.size() - 1}) {
    GetNodesRespMsg d;
    EXPECT_FALSE(d.DecodePayload(w.data(), cut)) << cut;
  }
  // A huge count with one record's bytes stops at the first missing record.
  std::string big = w;
  uint32_t huge = 0xFFFFFFFF;
  std::memcpy(big.data(), &huge, 4);
  GetNodesRespMsg d;
  EXPECT_FALSE(d.DecodePayload(big.data(), big.size()));
  EXPECT_EQ(d.nodes.size(), 2u);

  GetVersionRespMsg v(&two);
  std::string vw = Payload(v);
  GetVersionRespMsg vd;
  EXPECT_FALSE(vd.DecodePayload(vw.data(), vw.size() - 1));
}

TEST(NodeListRespTest, VersionAnswerFeatureRemoval) {
  NodeVec one{MakeNode("oss1", 7, "10.0.0.5")};
  struct Case {
    void (NetMessage::*remove)();
    uint16_t left;
  } cases[] = {{&NetMessage::RemoveIpv6Flag, 0x6},
               {&NetMessage::RemoveSyncNicFlag, 0x5},
               {&NetMessage::RemoveVersionInfo, 0x3}};
  for (const auto& c : cases) {
    GetVersionRespMsg m(&one);
    m.header.featureFlags = 0x7;
    NetMessage& base = m;
    (base.*c.remove)();
    EXPECT_EQ(m.header.featureFlags, c.left);
  }
  // Without the version bit the text is gone from the record.
  GetVersionRespMsg m(&one);
  m.header.featureFlags = 0x7;
  m.RemoveVersionInfo();
  std::string w = Payload(m);
  GetVersionRespMsg d;
  d.header.featureFlags = m.header.featureFlags;
  ASSERT_TRUE(d.DecodePayload(w.data(), w.size()));
  ASSERT_EQ(d.nodes.size(), 1u);
  EXPECT_EQ(d.nodes[0]->VersionText(), "");
  EXPECT_EQ(d.nodes[0]->version_code, 0x04070300u);
}

TEST(NodeListRespTest, RegisteredInFactory) {
  NetMessageFactory f;
  RegisterNodeListResponses(f);
  std::unique_ptr<NetMessage> a(f.CreateResponseMessage(1018));
  std::unique_ptr<NetMessage> b(f.CreateResponseMessage(1116));
  ASSERT_NE(dynamic_cast<GetNodesRespMsg*>(a.get()), nullptr);
  ASSERT_NE(dynamic_cast<GetVersionRespMsg*>(b.get()), nullptr);
  EXPECT_EQ(a->GetFeatureMask(), 0x3ff);
  EXPECT_EQ(b->GetFeatureMask(), 0x7);
}

}  // namespace
