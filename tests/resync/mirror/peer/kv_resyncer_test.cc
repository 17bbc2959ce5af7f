// The key-value family copy end to end in one process: the sender streams
// a real store's family through the request library (node store, osd map,
// connection pool) to the real receiving handler behind a loopback
// listener, which writes into another real store. Shows the batching in key
// order, the bounded batch limit, the held KV-sync lock, a refusal, and the
// bounded waits on a peer that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "cluster/maps/osd_mapper.h"
#include "common/ip_addr.h"
#include "common/socket_tk.h"
#include "net/server/node_conn_pool_env.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/test_nics.h"
#include "resync/mirror/kv_column_family_resyncer.h"
#include "resync/mirror/peer/peer_server.h"

namespace {

constexpr uint16_t kMasterOsd = 5;
constexpr uint32_t kMirrorNode = 42;

// A loopback listener whose connections are served by the peer's factory
// (or, with `silent`, accepted and never answered).
class Listener {
 public:
  Listener(PeerServer& peer, bool silent) : peer_(peer), silent_(silent) {
    IpAddr lo;
    SocketTk::IpstrToAddr("127.0.0.1", &lo);
    sock_.Bind(lo, 0);
    sock_.Listen();
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(sock_.GetFD(), reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Listener() {
    stop_ = true;
    // A connection of our own wakes the accept.
    try {
      StandardSocket wake(AF_INET, SOCK_STREAM, 0, {});
      IpAddr lo;
      SocketTk::IpstrToAddr("127.0.0.1", &lo);
      wake.Connect(lo, port_);
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lk(mu_);
      if (current_ != nullptr) ::shutdown(current_->GetFD(), SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  std::atomic<int> connections{0};

 private:
  void Loop() {
    std::vector<char> recv(4 << 20), send(1 << 20);
    while (!stop_) {
      sockaddr_storage from;
      uint32_t fl = sizeof(from);
      std::unique_ptr<Socket> conn;
      try {
        conn.reset(sock_.Accept(reinterpret_cast<sockaddr*>(&from), &fl));
      } catch (const std::exception&) {
        return;
      }
      if (!conn || stop_) return;
      ++connections;
      if (silent_) {
        held_.push_back(std::move(conn));
        continue;
      }
      ServeBuffers bufs{recv.data(), static_cast<uint32_t>(recv.size()), send.data(),
                        static_cast<uint32_t>(send.size()), nullptr};
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        current_ = conn.get();
      }
      while (ServeOneRequest(*conn, peer_.factory, bufs, 10000) == ServeResult::kHandled) {
      }
      std::lock_guard lk(mu_);
      current_ = nullptr;
    }
  }

  PeerServer& peer_;
  bool silent_;
  StandardSocket sock_{AF_INET, SOCK_STREAM, 0, {}};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Socket* current_ = nullptr;
  std::vector<std::unique_ptr<Socket>> held_;
  std::thread thread_;
};

struct SenderSide {
  explicit SenderSide(PeerServer& peer) {
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.local_nics = std::make_shared<std::list<NicAddress>>(
        std::list<NicAddress>{TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 0, "lo")});
    env.sync_nics.reset();
    env.nic_detector = nullptr;
    env.settings.conn_auth_value = 0;
    kv = std::make_shared<OsdKV>(kMasterOsd, &peer.stores);
    ConfigureTestKV(*kv, peer.dir / "master-kv");
    EXPECT_EQ(kv->OpenDB(), ZarnErr_OK);
    peer.stores.kvs[kMasterOsd] = kv;
  }
  void Serve(uint16_t port) {
    auto n = std::make_shared<Node>("mirror", kMirrorNode, 0, port, std::list<NicAddress>{TestNic("127.0.0.1")},
                                    nullptr);
    n->type = NODETYPE_Oss;
    ASSERT_TRUE(nodes.AddNode(n));
    bool existed = false;
    ASSERT_EQ(osd_map.MapOsd(kOsd, kMirrorNode, 0, &existed).first, ZarnErr_OK);
  }
  KVResyncerEnv Env(int64_t batch, int ack_ms = 120000) {
    KVResyncerEnv e;
    e.osd_mapper = &osd_map;
    e.oss_nodes = &nodes;
    e.sync_batch_size = [this, batch] {
      ++batches_asked;
      return batch;
    };
    e.ack_wait_ms = ack_ms;
    return e;
  }
  std::shared_ptr<OsdKV> kv;
  NodeStoreServers nodes{NODETYPE_Oss, true};
  OsdMapper osd_map;
  std::atomic<int> batches_asked{0};
};

std::string Key(int i) {
  char b[16];
  snprintf(b, sizeof(b), "k%05d", i);
  return b;
}

TEST(KVColumnFamilyResyncer, CopiesTheFamilyInBatchesAndKeepsTheMirrorsOwnKeys) {
  PeerServer peer;
  SenderSide a(peer);
  Listener l(peer, false);
  a.Serve(l.port());
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(a.kv->Put(kv::kS3Quota, Key(i), "v" + std::to_string(i)), ZarnErr_OK);
  ASSERT_EQ(a.kv->Put(kv::kChunkState, "other-family", "x"), ZarnErr_OK);
  ASSERT_EQ(peer.kv().Put(kv::kS3Quota, "own", "mine"), ZarnErr_OK);

  KVColumnFamilyResyncer r(kv::kS3Quota, kMasterOsd, a.Env(1000));
  r.DoSync(kOsd);
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.fetched(), 3000u);
  EXPECT_EQ(r.synced(), 3000u);
  // 500 pairs per batch: six full ones, then GetBatch reports no more.
  EXPECT_EQ(a.batches_asked.load(), 6);
  for (int i : {0, 499, 500, 2999}) {
    std::string v;
    ASSERT_EQ(peer.kv().Get(kv::kS3Quota, Key(i), &v), ZarnErr_OK) << i;
    EXPECT_EQ(v, "v" + std::to_string(i));
  }
  std::string v;
  EXPECT_EQ(peer.kv().Get(kv::kS3Quota, "own", &v), ZarnErr_OK);
  EXPECT_NE(peer.kv().Get(kv::kChunkState, "other-family", &v), ZarnErr_OK);
  // The lock is free again.
  EXPECT_TRUE(a.kv->resync_lock_.try_lock());
  a.kv->resync_lock_.unlock();

  // A second run clears the flag and adds to the counters; a batch size of
  // 0 still moves the cursor one pair at a time.
  KVColumnFamilyResyncer one(kv::kS3Quota, kMasterOsd, a.Env(0));
  ASSERT_EQ(a.kv->DeleteAll(kv::kS3Quota), ZarnErr_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(a.kv->Put(kv::kS3Quota, "z" + std::to_string(i), "1"), ZarnErr_OK);
  one.DoSync(kOsd);
  EXPECT_FALSE(one.failed());
  EXPECT_EQ(one.synced(), 3u);
  EXPECT_EQ(KVColumnFamilyResyncer::BatchLimit(-5), 1u);
  EXPECT_EQ(KVColumnFamilyResyncer::BatchLimit(1), 1u);
  EXPECT_EQ(KVColumnFamilyResyncer::BatchLimit(200000), 100000u);
}

TEST(KVColumnFamilyResyncer, HoldsTheSyncLockForTheWholeCopy) {
  PeerServer peer;
  SenderSide a(peer);
  Listener l(peer, false);
  a.Serve(l.port());
  for (int i = 0; i < 50; ++i) ASSERT_EQ(a.kv->Put(kv::kS3Quota, Key(i), "v"), ZarnErr_OK);
  std::atomic<int> seen_locked{0};
  KVResyncerEnv env = a.Env(2);
  // Asked before every batch, while the copy runs: a reader (an unlink of
  // the osd) cannot get in.
  env.sync_batch_size = [&] {
    if (!a.kv->resync_lock_.try_lock_shared()) {
      ++seen_locked;
    } else {
      a.kv->resync_lock_.unlock_shared();
    }
    return int64_t{2};
  };
  KVColumnFamilyResyncer r(kv::kS3Quota, kMasterOsd, env);
  r.DoSync(kOsd);
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(seen_locked.load(), 50);
}

TEST(KVColumnFamilyResyncer, RefusedAndSilentPeersEndTheCopyWithTheFlagSet) {
  using namespace std::chrono;
  {
    PeerServer peer;
    SenderSide a(peer);
    Listener l(peer, false);
    a.Serve(l.port());
    ASSERT_EQ(a.kv->Put(kv::kS3Quota, "k", "v"), ZarnErr_OK);
    peer.from_master = false;
    KVColumnFamilyResyncer r(kv::kS3Quota, kMasterOsd, a.Env(10));
    EXPECT_EQ(r.ResyncStart(kOsd), ZarnErr_PermissionDenied);
    r.DoSync(kOsd);
    EXPECT_TRUE(r.failed());
    std::string v;
    EXPECT_NE(peer.kv().Get(kv::kS3Quota, "k", &v), ZarnErr_OK);
  }
  {
    PeerServer peer;
    SenderSide a(peer);
    Listener l(peer, true);
    a.Serve(l.port());
    ASSERT_EQ(a.kv->Put(kv::kS3Quota, "k", "v"), ZarnErr_OK);
    KVColumnFamilyResyncer r(kv::kS3Quota, kMasterOsd, a.Env(10, 300));
    auto t0 = steady_clock::now();
    r.DoSync(kOsd);
    EXPECT_TRUE(r.failed());
    EXPECT_LT(steady_clock::now() - t0, seconds(30));
    EXPECT_EQ(r.synced(), 0u);
    // The lock is not left held.
    EXPECT_TRUE(a.kv->resync_lock_.try_lock());
    a.kv->resync_lock_.unlock();
  }
  {
    // The osd left the store: nothing is sent.
    PeerServer peer;
    SenderSide a(peer);
    Listener l(peer, false);
    a.Serve(l.port());
    KVColumnFamilyResyncer r(kv::kS3Quota, 77, a.Env(10));
    r.DoSync(kOsd);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(l.connections.load(), 0);
  }
}

}  // namespace
