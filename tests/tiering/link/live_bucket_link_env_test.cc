// The bucket-link operation's environment of the running daemon admits a
// request from the mgr the process gate knows or from an address of a known
// metadata server, and nobody else.
#include "tiering/link/live_bucket_link_env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <list>
#include <memory>

#include "cluster/sync/mgr_gate.h"
#include "common/process_registry.h"
#include "net/sock/node_type.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/test_nics.h"
#include "tiering/local_chunk_cache.h"

namespace {

// A datagram from `ip`.
struct Datagram {
  explicit Datagram(const char* ip) {
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &addr.sin_addr);
    ctx.peer_addr = reinterpret_cast<const sockaddr*>(&addr);
  }
  sockaddr_in addr{};
  NetMessage::RespCtx ctx;
};

TEST(LiveBucketLinkEnv, AdmitsTheMgrAndKnownMetadataServersOnly) {
  NodeStoreServers mds(NODETYPE_Mds, true);
  std::list<NicAddress> sync{TestNic("10.1.0.5")};
  auto node = std::make_shared<Node>("mds1", 5, 0, 0, std::list<NicAddress>{TestNic("10.0.0.5")}, &sync);
  node->type = NODETYPE_Mds;
  ASSERT_TRUE(mds.AddNode(node));
  tiering::LocalChunkCache cache{tiering::TieringEnv{}};
  std::unique_ptr<BucketLinkEnv> env = MakeLiveBucketLinkEnv(&cache, nullptr, nullptr, &mds);
  EXPECT_EQ(env->chunks, &cache);

  MgrGate gate;
  gate.SetConfiguredAddrs("10.0.0.9");
  struct Case {
    const char* from;
    bool gate_lent;
    bool admitted;
  } cases[] = {
      {"10.0.0.5", false, true}, {"10.1.0.5", false, true}, {"10.0.0.9", false, false},
      {"10.0.0.9", true, true},  {"10.0.0.6", true, false},
  };
  for (const Case& c : cases) {
    ProcessRegistry::Get().mgr_gate = c.gate_lent ? &gate : nullptr;
    Datagram d(c.from);
    EXPECT_EQ(env->from_link_requester(d.ctx), c.admitted) << c.from << " gate " << c.gate_lent;
  }
  ProcessRegistry::Get().mgr_gate = nullptr;

  // Without a node store only the mgr is a requester.
  std::unique_ptr<BucketLinkEnv> bare = MakeLiveBucketLinkEnv(nullptr, nullptr, nullptr, nullptr);
  Datagram from_mds("10.0.0.5");
  EXPECT_FALSE(bare->from_link_requester(from_mds.ctx));
}

}  // namespace
