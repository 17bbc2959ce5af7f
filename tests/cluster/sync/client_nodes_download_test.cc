// The paged client download over a scripted mgr: the offsets it asks with,
// the feature bits, the order of the result and the bounds on a mgr that
// never ends its list.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cluster/sync/client_nodes_download.h"
#include "cluster/sync/fake_mgr.h"
#include "nodes/node.h"

namespace {

struct PagingMgr : FakeMgr {
  std::vector<uint32_t> clients;
  size_t page = 2;
  bool never_last = false;  // empty pages, never marked last
  bool stuck = false;  // every page repeats the first one
  int fail_at = -1;  // the call that fails
  std::vector<uint32_t> offsets;
  std::vector<uint16_t> features;

  MgrCall FetchNodesPage(uint32_t type, uint16_t f, uint32_t offset, uint32_t max_count, bool,
                         std::vector<std::shared_ptr<Node>>* nodes, bool* last, ZarnErr* err) override {
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(max_count, NodesTk::kClientPageSize);
    if (static_cast<int>(offsets.size()) == fail_at) {
      *err = ZarnErr_RpcSendFailed;
      offsets.push_back(offset);
      return MgrCall::Failed;
    }
    offsets.push_back(offset);
    features.push_back(f);
    nodes->clear();
    if (never_last) {
      *last = false;
      return MgrCall::Ok;
    }
    size_t i = 0;
    while (i < clients.size() && !stuck && clients[i] <= offset && offset != 0) ++i;
    size_t end = std::min(clients.size(), i + page);
    for (size_t k = i; k < end; ++k) nodes->push_back(std::make_shared<Node>("c", clients[k], 0));
    *last = stuck ? false : end == clients.size();
    return MgrCall::Ok;
  }
};

std::vector<uint32_t> Ids(const std::vector<std::shared_ptr<Node>>& v) {
  std::vector<uint32_t> out;
  for (const auto& n : v) out.push_back(n->num_id);
  return out;
}

TEST(ClientNodesDownload, PagesFollowTheLastIdOfThePageBefore) {
  PagingMgr mgr;
  mgr.clients = {11, 12, 20, 31, 40};
  std::vector<std::shared_ptr<Node>> nodes;
  ASSERT_EQ(NodesTk::FetchClientNodesOffset(mgr, true, nodes, true, true, true), ZarnErr_OK);
  EXPECT_EQ(Ids(nodes), (std::vector<uint32_t>{11, 12, 20, 31, 40}));
  EXPECT_EQ(mgr.offsets, (std::vector<uint32_t>{0, 12, 31}));
  for (uint16_t f : mgr.features) EXPECT_EQ(f, 0x277);
}

TEST(ClientNodesDownload, FeatureBitsFollowTheArguments) {
  struct Case {
    bool no_nics, attrs, ident;
    uint16_t bits;
  } cases[] = {{false, false, false, 0x17},
               {true, false, false, 0x37},
               {false, true, false, 0x57},
               {false, false, true, 0x217},
               {true, true, true, 0x277}};
  for (const Case& c : cases) {
    PagingMgr mgr;
    mgr.clients = {1};
    std::vector<std::shared_ptr<Node>> nodes;
    ASSERT_EQ(NodesTk::FetchClientNodesOffset(mgr, true, nodes, c.no_nics, c.attrs, c.ident), ZarnErr_OK);
    ASSERT_EQ(mgr.features.size(), 1u);
    EXPECT_EQ(mgr.features[0], c.bits);
  }
}

TEST(ClientNodesDownload, FailuresLeaveTheCallersListAlone) {
  struct Case {
    const char* what;
    bool never_last, stuck;
    int fail_at;
    size_t max_calls;
  } cases[] = {
      {"empty pages never marked last", true, false, -1, 1},
      {"pages that do not move on", false, true, -1, 2},
      {"a failed second page", false, false, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PagingMgr mgr;
    mgr.clients = {5, 6, 7, 8, 9};
    mgr.never_last = c.never_last;
    mgr.stuck = c.stuck;
    mgr.fail_at = c.fail_at;
    std::vector<std::shared_ptr<Node>> nodes{std::make_shared<Node>("kept", 99, 0)};
    EXPECT_NE(NodesTk::FetchClientNodesOffset(mgr, true, nodes, true, true, true), ZarnErr_OK);
    EXPECT_EQ(Ids(nodes), std::vector<uint32_t>{99});
    EXPECT_LE(mgr.offsets.size(), c.max_calls);
  }
  // A mgr with more pages than the bound allows.
  PagingMgr big;
  for (uint32_t i = 1; i <= 10; ++i) big.clients.push_back(i);
  std::vector<std::shared_ptr<Node>> nodes;
  EXPECT_EQ(NodesTk::FetchClientNodesOffset(big, true, nodes, true, true, true, 3), ZarnErr_InternalError);
  EXPECT_EQ(big.offsets.size(), 3u);
  EXPECT_TRUE(nodes.empty());
}

TEST(ClientNodesDownload, AnEmptyListIsASuccess) {
  PagingMgr mgr;
  std::vector<std::shared_ptr<Node>> nodes{std::make_shared<Node>("old", 3, 0)};
  EXPECT_EQ(NodesTk::FetchClientNodesOffset(mgr, true, nodes, true, true, true), ZarnErr_OK);
  EXPECT_TRUE(nodes.empty());
}

}  // namespace
