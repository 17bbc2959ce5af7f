// The NIC status dump through the lent environment over real node stores:
// who may ask, which stores each node type dumps, and the refusals.
#include "nic/nic_status_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/process_registry.h"
#include "net/message/net_message_factory.h"
#include "net/server/node_conn_pool.h"
#include "net/server/peer_nic_list.h"
#include "nic/nic_msgs.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/test_nics.h"
#include "support/capture_sink.h"

namespace {

struct NicStatus : ::testing::Test {
  NicStatus() {
    RegisterNicStatusHandler(factory);
    mgrs.AddNode(Broken("mgr1", 1));
    oss.AddNode(Broken("oss5", 5));
    oss.AddNode(Broken("oss6", 6));
    env = std::make_shared<NicStatusEnv>(
        NicStatusEnv{[this](const NetMessage::RespCtx&) { return member; }, &mgrs, nullptr, &oss});
    ProcessRegistry::Get().nic_status.store(env);
  }
  ~NicStatus() override { ProcessRegistry::Get().nic_status.withdraw(env.get()); }

  // A node with one path marked broken, one line of the dump.
  std::shared_ptr<Node> Broken(const std::string& name, uint32_t id) {
    auto n = std::make_shared<Node>(name, id, 7002, 7003, std::list<NicAddress>{TestNic("10.0.0.9")}, nullptr);
    std::shared_ptr<PeerNicList> peers = n->conn_pool->nic_list_ptr();
    peers->AddUnreachable(&peers->front(), &local);
    return n;
  }

  // What the answer to a dump of `node_type` held.
  struct Seen {
    int32_t result = -1;
    size_t mgr = 0, mds = 0, oss = 0;
  };
  Seen Dump(int32_t node_type) {
    DumpNicStatusMsg q;
    q.node_type = node_type;
    std::vector<char> wire(q.MeasureMessage());
    Encoder enc = q.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
    std::unique_ptr<NetMessage> in(factory.CreateMessage(wire.data(), enc.length()));
    EXPECT_NE(in, nullptr);
    if (in == nullptr) return {};
    Captured run = ProcessCaptured(*in);
    EXPECT_TRUE(run.processed);
    EXPECT_EQ(run.sent.size(), 1u);
    if (run.sent.empty()) return {};
    std::unique_ptr<NetMessage> out(factory.CreateMessage(run.sent[0].data(), run.sent[0].size()));
    auto* resp = dynamic_cast<DumpNicStatusRespMsg*>(out.get());
    if (resp == nullptr) {
      ADD_FAILURE() << "no status answer";
      return {};
    }
    return {resp->result, resp->mgr_status.size(), resp->mds_status.size(), resp->oss_status.size()};
  }

  NicAddress local = TestNic("10.0.0.100");
  NetMessageFactory factory;
  NodeStoreServers mgrs{NODETYPE_Mgr, false};
  NodeStoreServers oss{NODETYPE_Oss, false};
  bool member = true;
  std::shared_ptr<NicStatusEnv> env;
};

TEST_F(NicStatus, EachNodeTypeDumpsItsStoreAndZeroDumpsAll) {
  struct Row {
    int32_t type;
    size_t mgr, mds, oss;
  };
  // The mds store is not lent: it dumps as empty.
  const Row rows[] = {{0, 1, 0, 2}, {NODETYPE_Mgr, 1, 0, 0}, {NODETYPE_Mds, 0, 0, 0}, {NODETYPE_Oss, 0, 0, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    Seen resp = Dump(r.type);
    EXPECT_EQ(resp.result, ZarnErr_OK);
    EXPECT_EQ(resp.mgr, r.mgr);
    EXPECT_EQ(resp.mds, r.mds);
    EXPECT_EQ(resp.oss, r.oss);
  }
}

TEST_F(NicStatus, ASenderOutsideTheClusterAnUnknownTypeOrNoEnvironmentLearnNothing) {
  EXPECT_EQ(Dump(99).result, ZarnErr_InvalidArgument);
  member = false;
  Seen refused = Dump(0);
  EXPECT_EQ(refused.result, ZarnErr_PermissionDenied);
  EXPECT_EQ(refused.oss, 0u);
  member = true;
  ProcessRegistry::Get().nic_status.withdraw(env.get());
  EXPECT_EQ(Dump(0).result, ZarnErr_PermissionDenied);
}

}  // namespace
