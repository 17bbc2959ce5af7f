// What the tiered chunks use of the rest of the daemon, handed in once by
// the application when it builds its tiering::LocalChunkCache (tests hand in
// their own). Hooks left empty mean "not available": an osd without a path or
// store, no erasure-coded groups, no full osds. Read-only after construction;
// any thread may call the hooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/zarn_err.h"

#include "tiering/route_io.h"

class LocalKV;

namespace tiering {

// The osd's budget of block fetches from S3 for client I/O: at most
// get_limit run at once (half the configured workers, never 0 while the
// osd has workers).
struct TieringIOControl {
  bool enabled = true;
  uint32_t io_limit = 0;
  uint32_t get_limit = 0;
  std::atomic<uint32_t> getting{0};

  // From the effective worker count (never the raw setting, which may be 0
  // for "as many as the machine has").
  void SetFromWorkers(uint32_t nr_workers) {
    io_limit = nr_workers;
    get_limit = nr_workers / 2;
    if (get_limit == 0 && nr_workers > 0) get_limit = 1;
  }
};

// One erasure-coded group as the tiered chunks need it.
struct TierECGroup {
  uint16_t k = 0;
  uint16_t m = 0;
  uint16_t master = 0;
  std::vector<uint16_t> osds;
};

// The shares of one fetched tier block for the other members of its EC
// group, as the master pushes them (one share per member, in pieces).
struct SharePushJob {
  struct Member {
    uint32_t index = 0;  // stripe index
    uint16_t osd = 0;
    const char* data = nullptr;
    int64_t len = 0;
    bool usable = true;  // up and clean: counts towards k
    int64_t off = -1;  // where the member's range starts in its cache file (-1: share_off)
  };
  uint16_t local_osd = 0;
  std::string eid;
  std::string chunk_path;  // relative chunk path (owner/hash/hash/parent/eid)
  int64_t share_off = 0;  // the cache-file offset of the block's first stripe row
  int64_t per = 0;  // bytes of each whole-row share
  int64_t piece = 0;  // bytes of one push message at most
  uint16_t k = 0;
  uint64_t project_id = 0;
  bool clean = true;  // the block stays clean (else it becomes dirty)
  int64_t block_size = 0;
  int64_t s3chunk_size = -1;
  bool need_upload = false;
  // The master's cache-file attributes: EC layout (eof -1 when unread) and
  // the file's stat after its own share was written.
  int64_t ec_eof = -1;
  int64_t ec_block_size = -1;
  uint32_t ec_start_index = 0;
  struct stat st {};
  std::vector<Member> members;
  // Members up and clean, the master included: below k the push fails.
  uint32_t usable = 0;
};

struct TieringEnv {
  // The data directory of a local osd; false for an osd this daemon lacks.
  std::function<bool(uint16_t osd, std::string* path)> osd_path;
  // The key-value store of a local osd; empty when there is none.
  std::function<std::shared_ptr<LocalKV>(uint16_t osd)> osd_kv;
  // The EC group holding an osd (0 for none); is_master tells whether the
  // osd is the group's master.
  std::function<uint16_t(uint16_t osd, bool* is_master)> ec_group_of;
  // The group by id; false when the map has none.
  std::function<bool(uint16_t group, TierECGroup* out)> ec_group;
  // True when the osd is full and masters its group: fetches then fail.
  std::function<bool(uint16_t osd)> osd_full;
  // The fetch budget of a local osd; null for none (no limit).
  std::function<TieringIOControl*(uint16_t osd)> io_control;
  // The path lock of the chunk store (its counter is the storage version).
  std::function<int64_t(const std::string& eid, uint16_t osd)> lock_path;
  std::function<void(const std::string& eid, uint16_t osd)> unlock_path;
  // Pushes every member its share and collects the answers; empty: no
  // member can be reached (the fill fails with RpcSendFailed).
  std::function<ZarnErr(const SharePushJob& job)> push_shares;
  // The osd state of a member: 0 up/clean (usable), 1 skipped (down or in
  // warning: gets nothing), 2 neither (counts not, yet blocks nothing), -1
  // unknown to the state store.
  std::function<int(uint16_t osd)> member_state;
  // Whether a thread serving a fetch was asked to stop.
  std::function<bool()> thread_stopping;
  // The S3 store, the tiering client pool and the routes' abort check.
  RouteEnv route;
  // How long a reader waits once for a block another thread fills.
  int block_wait_ms = 5000;
};

}  // namespace tiering
