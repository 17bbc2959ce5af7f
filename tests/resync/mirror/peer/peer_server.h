// The receiving osd's host of a resync, in process: the chunk server of the
// handler tests (a real osd tree, a serving thread on a real socket pair)
// with the resync handlers registered, a resync environment whose sender
// rules and osd answers the test sets, and a real key-value store for the
// osd, lent as the process's store registry.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/process_registry.h"
#include "handlers/chunk/chunk_server_fixture.h"
#include "net/message/resync_msgs.h"
#include "resync/mirror/mirror_peer_env.h"
#include "storage/kv/kv_test_util.h"
#include "storage/kv/osd_kv.h"

class TestKVStores : public OsdKVRegistry {
 public:
  std::shared_ptr<OsdKV> FindOsdKV(uint16_t osd) override {
    auto it = kvs.find(osd);
    return it == kvs.end() ? nullptr : it->second;
  }
  void OnOsdKVFailure(uint16_t, const rocksdb::Status&) override {}
  std::map<uint16_t, std::shared_ptr<OsdKV>> kvs;
};

class PeerServer : public ChunkServer {
 public:
  // Receive buffers as large as a worker's, for 1 MiB pieces.
  PeerServer() : ChunkServer(1 << 20, 2 << 20) {
    RegisterMirrorPeerHandlers(factory);
    peer_env.from_group_master = [this](const NetMessage::RespCtx&, uint16_t osd, bool ec) {
      last_master_check = {osd, ec};
      return from_master.load();
    };
    peer_env.from_oss_or_mgr = [this](const NetMessage::RespCtx&) { return from_oss_or_mgr.load(); };
    peer_env.new_osd_check_open = [this](uint16_t) { return check_open.load(); };
    peer_env.osd_path = [this](uint16_t osd, std::string* path) {
      if (osd != kOsd) return false;
      *path = root;
      return true;
    };
    peer_env.increase_epoch = [this](uint16_t osd) {
      if (osd != kOsd) return false;
      ++epoch;
      return true;
    };
    peer_env.close_session_files = [this](uint16_t osd, uint32_t type) {
      std::lock_guard lk(mu);
      closed.emplace_back(osd, type);
    };
    peer_env.job_stats = [this](uint16_t osd, OssResyncJobStats* out) {
      if (osd != kOsd || !has_job) return false;
      *out = job;
      return true;
    };
    peer_env.kv_recv_timeout_ms = 5000;
    env.osd.is_local = [this](uint16_t osd) { return osd == kOsd && local.load(); };
    ProcessRegistry::Get().mirror_peer = &peer_env;
    auto kv = std::make_shared<OsdKV>(kOsd, &stores);
    ConfigureTestKV(*kv, dir / "kv");
    EXPECT_EQ(kv->OpenDB(), ZarnErr_OK);
    stores.kvs[kOsd] = kv;
    ProcessRegistry::Get().osd_kv = &stores;
  }
  ~PeerServer() {
    ProcessRegistry::Get().osd_kv = nullptr;
    ProcessRegistry::Get().mirror_peer = nullptr;
  }

  // One whole answer: opcode and payload.
  std::pair<uint16_t, std::string> RecvAnswer() {
    char head[40];
    client->RecvExactT(head, sizeof(head), 0, 20000);
    NetMessageHeader h;
    NetMessageHeader::Parse(head, sizeof(head), &h);
    return {h.opcode, RecvBytes(h.msgLength - 40)};
  }
  // The i32 result of a SimpleIntMsg answer of `opcode`.
  int32_t RecvResult(uint16_t opcode) {
    auto [op, payload] = RecvAnswer();
    EXPECT_EQ(op, opcode);
    int32_t v = -1;
    if (payload.size() == 4) memcpy(&v, payload.data(), 4);
    return v;
  }
  int32_t Call(const NetMessage& m, uint16_t answer) {
    Send(m);
    return RecvResult(answer);
  }

  OsdKV& kv() { return *stores.kvs[kOsd]; }

  MirrorPeerEnv peer_env;
  TestKVStores stores;
  std::atomic<bool> from_master{true}, from_oss_or_mgr{true};
  // Whether kOsd's new-osd check is still open.
  std::atomic<bool> check_open{false};
  // Whether kOsd counts as one of this host's osds.
  std::atomic<bool> local{true};
  std::pair<uint16_t, bool> last_master_check{0, false};
  std::atomic<int> epoch{0};
  std::mutex mu;
  std::vector<std::pair<uint16_t, uint32_t>> closed;
  bool has_job = false;
  OssResyncJobStats job;
};
