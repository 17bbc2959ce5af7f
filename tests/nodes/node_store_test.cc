#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/server/node_conn_pool.h"
#include "nodes/node_store_clients.h"
#include "nodes/node_store_servers.h"
#include "nodes/test_nics.h"
#include "support/log_capture.h"

namespace {

std::shared_ptr<Node> MakeNode(const std::string& name, uint32_t id, bool master = false) {
  auto n = std::make_shared<Node>(name, id, 7000, 7001, std::list<NicAddress>{TestNic("10.0.0.1")}, nullptr);
  n->is_master = master;
  return n;
}

std::vector<uint32_t> Ids(const std::vector<std::shared_ptr<Node>>& v) {
  std::vector<uint32_t> out;
  for (auto& n : v) out.push_back(n->num_id);
  return out;
}

// The add rules: each case starts from a store holding mgr-or-oss nodes
// "a"=1 and "b"=3 (and a local node "me"=5 where asked).
TEST(NodeStoreServersTest, AddRules) {
  struct Case {
    const char* what;
    NodeType store;
    bool local;
    const char* name;
    uint32_t id;
    bool result;
    uint32_t out_id;
    std::vector<uint32_t> ids_after;
  } cases[] = {
      {"local id is skipped", NODETYPE_Oss, true, "x", 5, false, 5, {1, 3, 5}},
      {"new id is added", NODETYPE_Oss, false, "c", 9, true, 9, {1, 3, 9}},
      {"mgr without id gets the smallest free id", NODETYPE_Mgr, false, "c", 0, true, 2, {1, 2, 3}},
      {"free id skips the local node's id", NODETYPE_Mgr, true, "c", 0, true, 2, {1, 2, 3, 5}},
      {"mgr name already stored under another id", NODETYPE_Mgr, false, "a", 9, true, 1, {1, 3}},
      {"oss names are not unique", NODETYPE_Oss, false, "a", 9, true, 9, {1, 3, 9}},
      {"id stored under another name", NODETYPE_Oss, false, "zz", 3, false, 0, {1, 3}},
      {"same id and name updates in place", NODETYPE_Oss, false, "b", 3, false, 3, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeStoreServers store(c.store, true);
    if (c.local) store.SetLocalNode(std::make_shared<Node>("me", 5, 0));
    auto a = MakeNode("a", 1), b = MakeNode("b", 3);
    ASSERT_TRUE(store.AddNodeEx(a, nullptr));
    ASSERT_TRUE(store.AddNodeEx(b, nullptr));
    uint32_t out = 777;
    auto n = MakeNode(c.name, c.id);
    EXPECT_EQ(store.AddNodeEx(n, &out), c.result);
    EXPECT_EQ(out, c.out_id);
    EXPECT_EQ(Ids(store.RefAllNodes()).size(), c.ids_after.size());
    std::vector<uint32_t> got = Ids(store.RefAllNodes());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.ids_after);
    // A stored node is never replaced by the object given later.
    EXPECT_EQ(store.RefNode(1), a);
    EXPECT_EQ(store.RefNode(3), b);
    EXPECT_EQ(store.RefNode(3)->name, "b");
  }
}

TEST(NodeStoreServersTest, AddNodeRefusesIdZeroOutsideTheMgrStore) {
  NodeStoreServers oss(NODETYPE_Oss, false);
  EXPECT_FALSE(oss.AddNode(MakeNode("a", 0)));
  EXPECT_EQ(oss.GetSize(), 0u);
  NodeStoreServers mgr(NODETYPE_Mgr, true);
  EXPECT_TRUE(mgr.AddNode(MakeNode("a", 0)));
  EXPECT_TRUE(mgr.IsNodeActive(1));
}

TEST(NodeStoreServersTest, NewNodeTakesStoreTypeAndDirectFlag) {
  NodeStoreServers oss(NODETYPE_Oss, false);
  auto n = MakeNode("a", 4);
  ASSERT_TRUE(oss.AddNode(n));
  EXPECT_EQ(n->type, NODETYPE_Oss);
  EXPECT_FALSE(n->conn_pool->direct());
  EXPECT_TRUE(n->sync_pool->direct());
}

// The stop closes both pools of every stored node, so none takes a new
// exchange; idle pools have no socket to shut down.
TEST(NodeStoreServersTest, CloseForStopClosesBothPoolsOfEveryNode) {
  NodeStoreServers mgrs(NODETYPE_Mgr, true);
  auto a = MakeNode("a", 1), b = MakeNode("b", 2);
  ASSERT_TRUE(mgrs.AddNode(a));
  ASSERT_TRUE(mgrs.AddNode(b));
  EXPECT_EQ(mgrs.CloseForStop(), 0u);
  for (const auto& n : {a, b}) {
    EXPECT_TRUE(n->conn_pool->closed_for_stop()) << n->name;
    EXPECT_TRUE(n->sync_pool->closed_for_stop()) << n->name;
  }
}

TEST(NodeStoreServersTest, ReAddUpdatesInPlaceAndPostsMasterOnce) {
  LogCapture log;
  NodeStoreServers mgr(NODETYPE_Mgr, true);
  auto a = MakeNode("m", 1, false);
  ASSERT_TRUE(mgr.AddNode(a));
  EXPECT_FALSE(mgr.WaitForMgr(1));
  auto again = std::make_shared<Node>("m", 1, 7100, 7101, std::list<NicAddress>{TestNic("10.0.0.7")}, nullptr);
  again->is_master = true;
  {
    std::lock_guard<std::mutex> lk(again->mutex);
    again->version_text = "7.3.0.1";
  }
  EXPECT_FALSE(mgr.AddNode(again));
  EXPECT_TRUE(a->is_master.load());
  EXPECT_EQ(a->VersionText(), "7.3.0.1");
  EXPECT_EQ(a->GetPortUdp(), 7100);
  EXPECT_EQ(a->port_tcp(), 7101);
  EXPECT_EQ(a->conn_pool->nic_list().size(), 1u);
  EXPECT_TRUE(log.Contains("Update existing node name=m from=slave to=master"));
  EXPECT_TRUE(log.Contains("Master mgr is coming online name=m"));
  auto third = MakeNode("m", 1, true);
  EXPECT_FALSE(mgr.AddNode(third));
  size_t onlines = 0, changes = 0;
  for (const auto& l : log.Lines()) {
    onlines += l.find("Master mgr is coming online") != std::string::npos;
    changes += l.find("from=slave to=master") != std::string::npos;
  }
  EXPECT_EQ(onlines, 1u);
  EXPECT_EQ(changes, 1u);
  EXPECT_EQ(mgr.RefFirstNode(), a);
  EXPECT_TRUE(mgr.WaitForMgr(750));
}

TEST(NodeStoreServersTest, WaitForMgrWakesWhenAMasterComesOnline) {
  NodeStoreServers mgr(NODETYPE_Mgr, true);
  std::thread t([&] { mgr.AddNode(MakeNode("m", 2, true)); });
  EXPECT_TRUE(mgr.WaitForMgr(60000));
  t.join();
  NodeStoreServers empty(NODETYPE_Mgr, true);
  EXPECT_FALSE(empty.WaitForMgr(0));
  EXPECT_FALSE(empty.WaitForMgr(20));
}

TEST(NodeStoreServersTest, GenerateNodeIdGivesUpOnAFullStore) {
  NodeStoreServers oss(NODETYPE_Oss, false);
  for (uint32_t i = 1; i <= 65534; ++i)
    ASSERT_TRUE(oss.AddNodeEx(std::make_shared<Node>("n", i * 2, 0), nullptr));
  Node probe("new", 0, 0);
  EXPECT_EQ(oss.GenerateNodeID(probe), 0u);
  EXPECT_FALSE(oss.AddNodeEx(std::make_shared<Node>("new", 0, 0), nullptr));
}

TEST(NodeStoreServersTest, SyncNodesMergesInIdOrder) {
  NodeStoreServers oss(NODETYPE_Oss, false);
  auto local = std::make_shared<Node>("me", 5, 0);
  oss.SetLocalNode(local);
  for (uint32_t id : {1u, 3u, 7u}) oss.AddNode(MakeNode("n" + std::to_string(id), id));
  std::vector<std::shared_ptr<Node>> list{MakeNode("n3", 3), MakeNode("me", 5), MakeNode("n9", 9)};
  std::list<uint32_t> added, removed;
  oss.SyncNodes(list, added, removed, true, local.get());
  EXPECT_EQ(std::vector<uint32_t>(added.begin(), added.end()), (std::vector<uint32_t>{9}));
  EXPECT_EQ(std::vector<uint32_t>(removed.begin(), removed.end()), (std::vector<uint32_t>{1, 7}));
  EXPECT_EQ(Ids(oss.RefAllNodes()), (std::vector<uint32_t>{5, 3, 9}));
  EXPECT_EQ(oss.RefNode(5), local);

  // The same list again without updates: nothing reported, nothing changed.
  added.clear();
  removed.clear();
  auto before = oss.RefNode(3);
  oss.SyncNodes({MakeNode("n3", 3), MakeNode("n9", 9)}, added, removed, false, nullptr);
  EXPECT_TRUE(added.empty());
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(oss.RefNode(3), before);

  // An empty list removes everything but the local node.
  oss.SyncNodes({}, added, removed, true, nullptr);
  EXPECT_EQ(Ids(oss.RefAllNodes()), (std::vector<uint32_t>{5}));
}

TEST(NodeStoreServersTest, SetRootNodeIdRules) {
  struct Case {
    uint32_t start;
    bool start_mirrored;
    uint32_t id;
    bool force, mirrored;
    bool result;
    uint32_t root;
    bool root_mirrored;
  } cases[] = {
      {0, false, 0, false, false, false, 0, false}, {7, false, 0, false, false, false, 7, false},
      {7, false, 0, true, false, true, 0, false},   {7, false, 9, false, true, true, 9, true},
      {7, false, 9, false, false, false, 7, false}, {7, false, 9, true, false, true, 9, false},
      {7, true, 9, false, true, false, 7, true},    {0, false, 9, false, false, true, 9, false},
  };
  for (const auto& c : cases) {
    NodeStoreServers mds(NODETYPE_Mds, true);
    if (c.start) {
      ASSERT_TRUE(mds.SetRootNodeID(c.start, true, c.start_mirrored));
    }
    EXPECT_EQ(mds.SetRootNodeID(c.id, c.force, c.mirrored), c.result) << c.start << " " << c.id;
    EXPECT_EQ(mds.root_node_id(), c.root);
    EXPECT_EQ(mds.IsRootMirrored(), c.root_mirrored);
  }
}

class FakeOsdMap : public OsdMapperView {
 public:
  bool GetNodeId(uint16_t osd, uint32_t* node) const override {
    auto it = map.find(osd);
    if (it == map.end()) return false;
    *node = it->second;
    return true;
  }
  void UnmapByNodeID(uint32_t node) override {
    for (auto it = map.begin(); it != map.end();) it = it->second == node ? map.erase(it) : std::next(it);
  }
  std::map<uint16_t, uint32_t> map;
};

TEST(NodeStoreServersTest, RefNodeByOsdIdAndDelNodeUnmaps) {
  NodeStoreServers oss(NODETYPE_Oss, false);
  FakeOsdMap map;
  map.map = {{1, 10}, {2, 0}, {3, 11}, {4, 10}};
  oss.AttachOsdMapper(&map);
  oss.AddNode(MakeNode("a", 10));
  struct Case {
    uint16_t osd;
    ZarnErr err;
    bool found;
  } cases[] = {{1, ZarnErr_OK, true},
               {2, ZarnErr_UnknownOsd, false},
               {3, ZarnErr_UknownNode, false},
               {9, ZarnErr_UnknownOsd, false}};
  for (const auto& c : cases) {
    ZarnErr e = ZarnErr_InternalError;
    EXPECT_EQ(oss.RefNodeByOsdID(c.osd, &map, &e) != nullptr, c.found) << c.osd;
    EXPECT_EQ(e, c.err) << c.osd;
  }
  EXPECT_FALSE(oss.DelNode(99));
  EXPECT_TRUE(oss.DelNode(10));
  EXPECT_EQ(map.map.size(), 2u);
  EXPECT_EQ(oss.ToStr(42), "Unknown node: oss [ID: 42]");
}

TEST(NodeStoreServersTest, WalkOrderIncludesTheLocalNode) {
  NodeStoreServers oss(NODETYPE_Oss, false);
  oss.SetLocalNode(std::make_shared<Node>("me", 4, 0));
  for (uint32_t id : {2u, 6u}) oss.AddNode(MakeNode("n", id));
  EXPECT_EQ(Ids(oss.WalkNodes()), (std::vector<uint32_t>{2, 4, 6}));
  EXPECT_EQ(oss.GetSize(), 3u);
  EXPECT_FALSE(oss.RefNodesOffset(0, 10).end);
  NodeStoreServers mgr(NODETYPE_Mgr, true);
  mgr.AddNode(MakeNode("a", 1, false));
  mgr.AddNode(MakeNode("b", 2, true));
  EXPECT_EQ(mgr.RefFirstNode()->num_id, 2u);
}

// ---- client store ----

std::shared_ptr<Node> Client(const std::string& name, uint32_t id, const std::string& uuid) {
  auto n = MakeNode(name, id);
  n->type = NODETYPE_Client;
  n->client_uuid = uuid;
  return n;
}

TEST(NodeStoreClientsTest, AddRules) {
  std::vector<std::pair<uint32_t, std::string>> relabeled;
  NodeStoreHooks::Get().update_client_uuid = [&](uint32_t id, const std::string& u) {
    relabeled.push_back({id, u});
  };
  struct Case {
    const char* what;
    const char* name;
    uint32_t id;
    const char* uuid;
    bool result;
    uint32_t out_id;
    const char* uuid_after;  // of id 5
    size_t relabels;
  } cases[] = {
      {"id 0 is refused, out untouched", "c", 0, "u", false, 777, "u5", 0},
      {"new client", "c", 9, "u9", true, 9, "u5", 0},
      {"id under another name", "zz", 5, "bad", false, 0, "u5", 0},
      {"re-add with a new uuid", "c5", 5, "new", false, 5, "new", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relabeled.clear();
    NodeStoreClients store(true);
    auto stored = Client("c5", 5, "u5");
    ASSERT_TRUE(store.AddNode(stored));
    uint32_t out = 777;
    EXPECT_EQ(store.AddNodeEx(Client(c.name, c.id, c.uuid), &out), c.result);
    EXPECT_EQ(out, c.out_id);
    EXPECT_EQ(store.NodeId2ClientUuid(5), c.uuid_after);
    EXPECT_EQ(stored->client_uuid, c.uuid_after);
    EXPECT_EQ(store.RefNode(5), stored);
    EXPECT_EQ(relabeled.size(), c.relabels);
  }
  NodeStoreHooks::Get().update_client_uuid = nullptr;
}

TEST(NodeStoreClientsTest, IdZeroLogsTheRefusal) {
  LogCapture log;
  NodeStoreClients store(true);
  EXPECT_FALSE(store.AddNode(Client("c", 0, "")));
  EXPECT_TRUE(log.Contains("Failed to generate a new client id."));
}

TEST(NodeStoreClientsTest, Paging) {
  NodeStoreClients store(true);
  for (uint32_t id : {5u, 9u, 12u}) store.AddNode(Client("c" + std::to_string(id), id, "u"));
  struct Case {
    uint32_t after, count;
    std::vector<uint32_t> ids;
    bool end;
  } cases[] = {
      {12, 5, {}, true}, {5, 1, {9}, false}, {5, 2, {9, 12}, true}, {0, 0, {}, false}, {0, 10, {5, 9, 12}, true},
  };
  for (const auto& c : cases) {
    NodePage p = store.RefNodesOffset(c.after, c.count);
    EXPECT_EQ(Ids(p.nodes), c.ids) << c.after << "/" << c.count;
    EXPECT_EQ(p.end, c.end) << c.after << "/" << c.count;
  }
  EXPECT_EQ(store.RefLastNode()->num_id, 12u);
  EXPECT_EQ(store.RefFirstNode()->num_id, 5u);
  EXPECT_EQ(store.RefNextNode(store.RefFirstNode())->num_id, 9u);
}

TEST(NodeStoreClientsTest, DelNodeAndSync) {
  std::vector<uint32_t> deleted;
  NodeStoreHooks::Get().delete_stats_record = [&](uint32_t id) { deleted.push_back(id); };
  NodeStoreClients store(true);
  for (uint32_t id : {1u, 2u}) store.AddNode(Client("c" + std::to_string(id), id, "u" + std::to_string(id)));
  EXPECT_FALSE(store.DelNode(77));
  EXPECT_TRUE(deleted.empty());
  std::list<uint32_t> added, removed;
  store.SyncNodes({Client("c2", 2, "u2"), Client("c3", 3, "u3")}, added, removed, true, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(added.begin(), added.end()), (std::vector<uint32_t>{3}));
  EXPECT_EQ(std::vector<uint32_t>(removed.begin(), removed.end()), (std::vector<uint32_t>{1}));
  EXPECT_EQ(deleted, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(store.IsNodeActive(std::string("u3")));
  EXPECT_FALSE(store.IsNodeActive(std::string("u1")));
  EXPECT_EQ(store.NodeId2ClientUuid(1), "");
  store.SyncNodes({}, added, removed, true, nullptr);
  EXPECT_EQ(store.GetSize(), 0u);
  NodeStoreHooks::Get().delete_stats_record = nullptr;
}

}  // namespace
