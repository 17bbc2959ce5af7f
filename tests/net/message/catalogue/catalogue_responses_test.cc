#include "net/message/catalogue/catalogue_responses.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/catalogue/pool_resp_msgs.h"
#include "net/message/catalogue/registration_msgs.h"
#include "net/message/catalogue/tiering_stat_msgs.h"
#include "net/message/net_message_factory.h"
#include "support/hex_bytes.h"

namespace {

TEST(CatalogueResponses, FactoryBuildsTheRealClassesOnlyAfterTheHook) {
  NetMessageFactory f;
  for (uint16_t op : CatalogueResponseOpcodes()) {
    std::unique_ptr<NetMessage> before(f.CreateResponseMessage(op));
    EXPECT_EQ(before, nullptr) << op;
  }
  RegisterCatalogueResponses(f);
  struct Case {
    uint16_t op;
    const std::type_info& type;
  } cases[] = {
      {1026, typeid(GetOsdMappingsRespMsg)},
      {1040, typeid(RegisterNodeRespMsg)},
      {1048, typeid(GetMirrorGroupsRespMsg)},
      {1050, typeid(GetOsdStatesRespMsg)},
      {1067, typeid(GetPoolRespMsg)},
      {1074, typeid(MapZonesRespMsg)},
      {1080, typeid(GetStandbyGroupsRespMsg)},
      {1215, typeid(GetECGroupsRespMsg)},
      {1166, typeid(ListTieringFileStatisticRespMsg)},
      {1170, typeid(ListS3TieringRecoverStatRespMsg)},
      {1183, typeid(S3TieringStatRespMsg)},
      {2180, typeid(GetS3TieringResyncDataRespMsg)},
      {1022, typeid(GetNodeCapacityPoolsRespMsg)},
      {1054, typeid(GetStatesAndMirrorGroupsRespMsg)},
  };
  for (auto& c : cases) {
    std::unique_ptr<NetMessage> m(f.CreateResponseMessage(c.op));
    ASSERT_NE(m, nullptr) << c.op;
    const NetMessage& made = *m;  // typeid of a plain reference: no call inside it
    EXPECT_EQ(typeid(made), c.type) << c.op;
    EXPECT_EQ(m->opcode(), c.op);
  }
}

TEST(CatalogueResponses, WholeReceivedAnswerDecodesIntoItsLists) {
  NetMessageFactory f;
  RegisterCatalogueResponses(f);
  std::list<uint16_t> osds{1, 2};
  std::list<uint32_t> nodes{5, 7};
  GetOsdMappingsRespMsg out(&osds, &nodes);
  std::vector<char> buf(4096);
  Encoder enc = out.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  ASSERT_FALSE(enc.Failed());
  uint32_t len = enc.length();
  std::unique_ptr<NetMessage> in(f.CreateMessage(buf.data(), len));
  auto* resp = dynamic_cast<GetOsdMappingsRespMsg*>(in.get());
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->osdIds.get(), osds);
  EXPECT_EQ(resp->nodeIds.get(), nodes);
}

}  // namespace
