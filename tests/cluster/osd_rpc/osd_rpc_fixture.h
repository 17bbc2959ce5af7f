// Real maps, stores and pools around scripted peers: each peer a
// tools/fake_peer process standing in for one storage node that holds some
// osds, entered in the node store and the osd map.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/osd_rpc/msg_lib_osd.h"
#include "net/message/encoder.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/socket.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/test_nics.h"
#include "support/process/fake_peer_process.h"
#include "support/test_dir.h"

// The map as the daemon fills it, plus a record that its checks refuse.
class ECMapperWithBadRecords : public ECMapper {
 public:
  void PutUnchecked(uint16_t id, ECGroup g) { PutUncheckedUnlocked(id, std::move(g)); }
};

class OsdRpcTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kPing = MirrorPingMsg::kOpcode;
  static constexpr uint16_t kPong = MirrorPongMsg::kOpcode;

  void SetUp() override {
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.local_nics = std::make_shared<std::list<NicAddress>>(
        std::list<NicAddress>{TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 0, "lo")});
    env.sync_nics.reset();
    env.nic_detector = nullptr;
    env.settings.nr_conn_socks_pernode = 256;
    env.settings.conn_fallback_secs = 900;
    env.settings.conn_auth_value = 0;
  }
  void TearDown() override { env_pool_limit(256); }

  static void env_pool_limit(uint32_t n) { NodeConnPoolEnv::Get().settings.nr_conn_socks_pernode = n; }

  // Starts a peer as node `node_id` holding `osds`, scripted by `args`.
  FakePeerProcess& AddPeer(uint32_t node_id, const std::vector<uint16_t>& osds, std::vector<std::string> args,
                           const char* version = "7.3.0.1.20260101.abc") {
    std::string sub = dir / ("peer" + std::to_string(node_id));
    ::mkdir(sub.c_str(), 0755);
    auto p = std::make_unique<FakePeerProcess>(ZARN_FAKE_PEER_BIN, sub, args);
    EXPECT_TRUE(p->ready());
    auto n = std::make_shared<Node>("peer" + std::to_string(node_id), node_id, 0, p->port(),
                                    std::list<NicAddress>{TestNic("127.0.0.1")}, nullptr);
    n->type = NODETYPE_Oss;
    {
      std::lock_guard<std::mutex> lk(n->mutex);
      n->version_text = version;
    }
    EXPECT_TRUE(nodes.AddNode(n));
    for (uint16_t o : osds) {
      bool existed = false;
      EXPECT_EQ(osd_map.MapOsd(o, node_id, 0, &existed).first, ZarnErr_OK);
    }
    FakePeerProcess& ref = *p;
    peers[node_id] = std::move(p);
    return ref;
  }

  void SetStates(const std::map<uint16_t, CombinedOsdState>& st) {
    std::list<uint16_t> ids;
    std::list<uint8_t> reach, cons;
    for (auto& [id, s] : st) {
      ids.push_back(id);
      reach.push_back(static_cast<uint8_t>(s.reachState));
      cons.push_back(static_cast<uint8_t>(s.consistencyState));
    }
    ASSERT_TRUE(states.SyncStatesFromLists(ids, reach, cons, false));
  }

  ReqRespOsd Target(uint16_t id) {
    ReqRespOsd t;
    t.id = id;
    t.osd_mapper = &osd_map;
    t.oss_nodes = &nodes;
    return t;
  }

  // The pings a peer received, in order.
  static std::vector<FakePeerProcess::Line> Pings(const FakePeerProcess& p) {
    std::vector<FakePeerProcess::Line> out;
    for (auto& l : p.Lines("req"))
      if (l.f.at("op") == kPing) out.push_back(l);
    return out;
  }

  TestDir dir;
  NodeStoreServers nodes{NODETYPE_Oss, true};
  OsdMapper osd_map;
  ECMapperWithBadRecords ec;
  MirrorMapper mirror;
  OsdStateStore states{2};
  std::map<uint32_t, std::unique_ptr<FakePeerProcess>> peers;
};

// A ping whose answer waits at most `ms`.
struct PingArgs {
  explicit PingArgs(int ms) {
    args.req = &ping;
    args.resp_op = MirrorPongMsg::kOpcode;
    args.timeout = RpcTimeoutCfg{ms, false, true};
  }
  MirrorPingMsg ping;
  ReqRespArgs args;
};

// A request followed by `count` bytes of data on the stream, in the layout
// of a chunk write's first fields (off, count, flags), which the fake peer
// reads the count from.
class DataReq : public NetMessage {
 public:
  explicit DataReq(int64_t n) : NetMessage(3009), count(n) {}
  void EncodePayload(Encoder& enc) const override { enc % int64_t{0} % count % uint32_t{0}; }
  bool DecodePayload(const char*, size_t) override { return true; }
  int64_t count;
};

// The after-send hook of a DataReq: pushes the std::string at `arg`.
inline ZarnErr PushData(Socket* sock, uint64_t arg) {
  const auto* data = reinterpret_cast<const std::string*>(arg);
  sock->Send(data->data(), data->size(), 0);
  return ZarnErr_OK;
}

inline int32_t PongValue(const ReqRespArgs& a) {
  return a.resp_msg ? static_cast<const MirrorPongMsg*>(a.resp_msg)->value : -1;
}
