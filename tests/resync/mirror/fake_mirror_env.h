// A MirrorResyncEnv over a real local osd directory and a mirror that only
// records what reaches it: the pieces pushed, the removals, the notices and
// the states told. Hooks may be called from the job's threads; everything
// recorded sits under one mutex, and `done` wakes a test waiting for a run.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/thread.h"
#include "nodes/node.h"
#include "resync/for_sync_item.h"
#include "resync/many_write_many_read_queue.h"
#include "resync/mirror/mirror_resync_env.h"
#include "resync/mirror_resync_slave.h"
#include "resync/rate_limiter.h"

struct SentPiece {
  std::string path;
  int64_t offset;
  uint32_t len;
  uint16_t features;
  uint32_t mode;
  uint64_t project_id;
  std::string bytes;
  uint8_t recreate = 0;
  int64_t trunc = -1;
  uint8_t block_status = 0;
  uint32_t cache_block_size = 0;
};

// Counts the permits it is asked for and never waits.
class CountingLimiter : public RateLimiterInterface {
 public:
  int64_t acquire() override { return acquire(1); }
  int64_t acquire(int permits) override {
    calls++;
    permits_total += permits;
    return 0;
  }
  bool try_acquire(int) override { return true; }
  bool try_acquire(int, int) override { return true; }
  double get_rate() const override { return rate; }
  void set_rate(double r) override { rate = r; }
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> permits_total{0};
  double rate = 0;
};

// Takes directory items and counts them as synced.
class DrainDirSlave : public MirrorResyncSlave, public MirrorDirSyncSlaveCounters {
 public:
  DrainDirSlave(uint16_t osd, ManyWriteManyReadQueue<ForSyncDir>* q, uint8_t i, std::set<std::string>* seen,
                std::mutex* m)
      : MirrorResyncSlave("dirsync" + std::to_string(osd) + "-" + std::to_string(i)), q_(q), seen_(seen), m_(m) {}
  uint64_t dirs_synced() const override { return synced_; }
  uint64_t dirs_queued() const override { return 0; }
  uint64_t dirs_failed() const override { return 0; }

 protected:
  void Work() override {
    synced_ = 0;
    for (;;) {
      if (getSelfTerminateNotIdle()) return;
      if (q_->Size() == 0 && IsTerminating()) return;
      auto item = q_->Take(this);
      if (!item) continue;
      std::lock_guard lk(*m_);
      seen_->insert(item->rel_path);
      synced_++;
    }
  }

 private:
  ManyWriteManyReadQueue<ForSyncDir>* q_;
  std::set<std::string>* seen_;
  std::mutex* m_;
  std::atomic<uint64_t> synced_{0};
};

class FakeMirrorEnv {
 public:
  static constexpr uint16_t kLocal = 1;
  static constexpr uint16_t kMirror = 2;

  explicit FakeMirrorEnv(const std::string& osd_dir) : osd_dir_(osd_dir) {
    env.settings = [this] {
      std::lock_guard lk(m);
      return settings;
    };
    env.retry_wait_ms = 1;
    env.mirror_peer = [](uint16_t osd) -> uint16_t { return osd == kLocal ? kMirror : 0; };
    env.cluster_state = [this](uint16_t, OsdPeerState* out) {
      std::lock_guard lk(m);
      *out = mirror_state;
      return mirror_known;
    };
    env.node_of_osd = [this](uint16_t osd, uint32_t* id) -> std::shared_ptr<Node> {
      *id = osd == kMirror ? 7 : 0;
      if (osd != kMirror || !node_known) return nullptr;
      return node;
    };
    env.root_mirrored = [] { return true; };
    env.osd_path = [this](uint16_t osd, std::string* p) {
      if (osd != kLocal) return false;
      *p = osd_dir_;
      return true;
    };
    env.replica_fd = [this](uint16_t osd) {
      if (osd != kLocal) return -1;
      return ::open((osd_dir_ + "/replica").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    };
    env.mark_in_progress = [this](uint16_t) {
      std::lock_guard lk(m);
      if (in_progress) return false;
      in_progress = true;
      return true;
    };
    env.clear_in_progress = [this](uint16_t) {
      std::lock_guard lk(m);
      in_progress = false;
      runs_ended++;
      done.notify_all();
    };
    env.set_peer_dirty = [this](uint16_t peer) { Log("dirty " + std::to_string(peer)); };
    env.increase_epoch = [this](uint16_t) {
      Log("epoch");
      return true;
    };
    env.read_last_ping = [this](uint16_t, bool* ovr) {
      std::lock_guard lk(m);
      *ovr = ping_override;
      return last_ping;
    };
    env.remove_override = [this](uint16_t) { Log("override removed"); };
    env.set_needs_resync = [this](uint16_t, bool needs) {
      Log(needs ? "needs set" : "needs cleared");
      return true;
    };
    env.lock_osd = [this](uint16_t) { Log("lock osd"); };
    env.unlock_osd = [this](uint16_t) { Log("unlock osd"); };
    env.lock_chunk = [this](uint16_t, const std::string& c) {
      std::lock_guard lk(m);
      locked_chunks.insert(c);
    };
    env.unlock_chunk = [this](uint16_t, const std::string& c) {
      std::lock_guard lk(m);
      locked_chunks.erase(c);
    };
    env.project_id = [this](int, const std::string&, uint64_t* id) {
      std::lock_guard lk(m);
      *id = project;
      return project_ok;
    };
    env.resync_notify = [this](uint16_t) { Log("notify"); };
    env.inform_mgr = [this](uint16_t osd, OsdConsistencyState s) {
      Log("mgr " + std::to_string(osd) + " " + std::to_string(s));
    };
    env.send_start_notice = [this](const std::shared_ptr<Node>&, uint16_t) {
      std::lock_guard lk(m);
      events.push_back("notice");
      return notice;
    };
    env.send_consistency = [this](const std::shared_ptr<Node>&, uint16_t peer, OsdConsistencyState s) {
      Log("mirror " + std::to_string(peer) + " " + std::to_string(s));
      return PeerCall{ZarnErr_OK, 0};
    };
    env.send_piece = [this](const std::shared_ptr<Node>&, const ResyncPiece& p) {
      std::unique_lock lk(m);
      if (!locked_chunks.count(p.path.substr(p.path.rfind('/') + 1))) events.push_back("piece without lock");
      if (send_failures > 0) {
        send_failures--;
        return PeerCall{ZarnErr_RpcSendFailed, 0};
      }
      pieces.push_back(SentPiece{p.path, p.offset, p.len, p.features, p.mode, p.project_id,
                                 std::string(p.data, p.len), p.recreate, p.trunc, p.block_status,
                                 p.cache_block_size});
      piece_sent.notify_all();
      while (hold_pieces) piece_sent.wait(lk);
      return PeerCall{ZarnErr_OK, piece_result};
    };
    env.remove_on_mirror = [this](const std::shared_ptr<Node>&, uint16_t, const std::string& rel,
                                  std::vector<std::string>*) {
      Log("rm " + rel);
      return PeerCall{ZarnErr_OK, 0};
    };
    env.make_dir_slave = [this](uint16_t osd, ManyWriteManyReadQueue<ForSyncDir>* q, uint8_t i) {
      return new DrainDirSlave(osd, q, i, &dirs_seen, &m);
    };
    settings.enable_resync_qos = false;
  }

  void Log(const std::string& e) {
    std::lock_guard lk(m);
    events.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(m);
    return events;
  }
  bool Has(const std::string& e) {
    std::lock_guard lk(m);
    for (const auto& x : events)
      if (x == e) return true;
    return false;
  }
  // Waits until `n` runs have ended.
  bool WaitRuns(int n) {
    std::unique_lock lk(m);
    return done.wait_for(lk, std::chrono::seconds(60), [&] { return runs_ended >= n; });
  }

  MirrorResyncEnv env;
  std::mutex m;
  std::condition_variable done;
  std::condition_variable piece_sent;
  MirrorResyncSettings settings;
  OsdPeerState mirror_state{0, 1, ""};
  bool mirror_known = true;
  bool node_known = true;
  std::shared_ptr<Node> node = std::make_shared<Node>("mirror", 7, 1, 1, std::list<NicAddress>{}, nullptr);
  bool in_progress = false;
  int runs_ended = 0;
  int64_t last_ping = 0;
  bool ping_override = false;
  PeerCall notice{ZarnErr_OK, 0};
  int send_failures = 0;
  int32_t piece_result = 0;
  bool hold_pieces = false;
  uint64_t project = 0;
  bool project_ok = true;
  std::vector<std::string> events;
  std::vector<SentPiece> pieces;
  std::set<std::string> locked_chunks;
  std::set<std::string> dirs_seen;

 private:
  std::string osd_dir_;
};
