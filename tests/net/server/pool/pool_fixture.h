// A peer node on a scripted loopback stand-in, with the pool environment
// reset around each test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "fake_peer/fake_peer.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "nodes/node.h"
#include "nodes/test_nics.h"

class RecordingDetector : public PoolNicDetector {
 public:
  void AddPoolToDetect(NodeConnPool* pool) override {
    std::lock_guard<std::mutex> lk(mu);
    pools.push_back(pool);
  }
  int DetectLocalNic(const std::list<NicAddress>&, NicAddress&) override { return local_down ? 1 : 0; }
  std::mutex mu;
  std::vector<NodeConnPool*> pools;
  bool local_down = false;
};

inline std::atomic<int64_t> g_test_now_ms{0};
inline int64_t TestNowMs() { return g_test_now_ms.load(); }

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.local_nics = std::make_shared<std::list<NicAddress>>(
        std::list<NicAddress>{TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 0, "lo")});
    env.sync_nics.reset();
    env.nic_detector = nullptr;
    env.settings.nr_conn_socks_pernode = 256;
    env.settings.conn_fallback_secs = 900;
    env.settings.conn_auth_value = 0;
    g_test_now_ms = 1000000;
    env.now_ms = &TestNowMs;
    peer = std::make_unique<fakepeer::FakePeer>();
    node = MakePeerNode({TestNic("127.0.0.1")});
  }
  void TearDown() override {
    node.reset();
    peer.reset();
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.nic_detector = nullptr;
    env.now_ms = &CoarseNowMs;
  }
  std::shared_ptr<Node> MakePeerNode(const std::list<NicAddress>& nics) {
    auto n = std::make_shared<Node>("peer", 5, 0, peer->port(), nics, nullptr);
    n->type = NODETYPE_Oss;
    {
      std::lock_guard<std::mutex> lk(n->mutex);
      n->version_text = "7.3.0.1";
    }
    return n;
  }
  Socket* Acquire(bool wait = true) {
    return node->conn_pool->AcquireSocket(nullptr, *NodeConnPoolEnv::Get().local_nics, wait);
  }
  static std::string Pong() { return fakepeer::FakePeer::Encode(MirrorPongMsg(0)); }

  std::unique_ptr<fakepeer::FakePeer> peer;
  std::shared_ptr<Node> node;
};
