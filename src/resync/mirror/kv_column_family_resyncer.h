// The sending side of the key-value family copy: streams one column family
// of a local osd's store to the same family of the osd's mirror peer over
// one connection (one ResyncKVMsg, then batches in key order, each
// acknowledged before the next is read, then the end marker and the peer's
// final answer). The osd's KV-sync lock (LocalKV::resync_lock_) is held
// exclusively for the whole copy, so chunk unlinks and truncates of the osd
// wait meanwhile; every wait on the peer is therefore bounded. Owned by the
// mirror resync job and run on its thread only; the counters and the
// failure flag are read by the statistics query from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/zarn_err.h"
#include "resync/mirror/mirror_resync_env.h"

class ConnPoolOwner;
class NodeStoreServers;
class OsdMapper;
class Socket;

struct KVResyncerEnv {
  OsdMapper* osd_mapper = nullptr;
  NodeStoreServers* oss_nodes = nullptr;
  const ConnPoolOwner* local_node = nullptr;
  // The dynamic setting, read before every batch; the batch holds half of
  // it in pairs (at least one).
  std::function<int64_t()> sync_batch_size = [] { return int64_t{200000}; };
  // Wait for each acknowledgement and for the final answer.
  int ack_wait_ms = 120000;
};

class KVColumnFamilyResyncer : public MirrorKVResyncer {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  KVColumnFamilyResyncer(int32_t cf_type, uint16_t osd_id, KVResyncerEnv env)
      : cf_type_(cf_type), osd_id_(osd_id), env_(std::move(env)) {}

  // Copies the family to `peer_osd`, the osd's mirror; the outcome is
  // failed().
  void DoSync(uint16_t peer_osd) override;
  // One complete exchange with the peer.
  [[nodiscard]] ZarnErr ResyncStart(uint16_t peer_osd);

  // Pairs of `sync_batch_size`: half, at least 1, at most what a packet of
  // the framework's largest size can reasonably hold.
  static uint64_t BatchLimit(int64_t sync_batch_size);

  int32_t cf_type() const { return cf_type_; }
  uint64_t fetched() const override { return static_cast<uint64_t>(fetched_.load()); }
  uint64_t synced() const override { return static_cast<uint64_t>(synced_.load()); }
  bool failed() const override { return failed_.load(); }

  // The stream callback the request library runs on the request's
  // connection (`arg` is the resyncer): OK after the end marker (the final
  // answer follows), or the error of a batch the peer refused or whose
  // answer could not be taken, which ends the exchange and drops the
  // connection. Socket failures propagate.
  static ZarnErr StreamCfDataCallback(Socket* sock, uint64_t arg);

 private:
  ZarnErr StreamCfData(Socket& sock);
  ZarnErr StreamSyncBatch(Socket& sock, const Pairs& items);
  ZarnErr RecvAck(Socket& sock);
  void SendEndMarker(Socket& sock);

  const int32_t cf_type_;
  const uint16_t osd_id_;
  const KVResyncerEnv env_;
  std::atomic<int64_t> fetched_{0};
  std::atomic<int64_t> synced_{0};
  std::atomic<bool> failed_{false};
};
