// The directory sync slave against a real mirror side: the listing and
// removal requests go to the resync handlers of an in-process peer over a
// real socket, the local tree is a real directory. Shows the paging, the
// deletions under the chunk locks, the mirror-only sub-directory queued at
// the front, and that only a missing local entry (ENOENT) is deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "cluster/maps/osd_state.h"
#include "handlers/chunk/rm_chunk_paths_msg.h"
#include "nodes/node.h"
#include "resync/mirror/mirror_resyncer_dir_sync_slave.h"
#include "resync/mirror/peer/peer_server.h"
#include "support/log_capture.h"

namespace {

constexpr uint16_t kLocalOsd = 5;

std::string ChunkDirOf(const std::string& parent) {
  PathInfo pi;
  pi.ownerId = 0x10;
  pi.parentEntryId = parent;
  std::string p = StorageTk::GetFileChunkPath(&pi, "x");
  return p.substr(0, p.rfind('/'));
}

void Touch(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  close(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// The slave's world: the local replica tree in `local`, the mirror behind
// `mirror` (whose client socket carries one request at a time).
struct Rig {
  Rig() {
    std::filesystem::create_directories(local.path() + "/replica");
    env.mirror_peer = [](uint16_t) { return kOsd; };
    env.node_of_osd = [this](uint16_t, uint32_t* id) {
      *id = 7;
      return node;
    };
    env.cluster_state = [this](uint16_t, OsdPeerState* st) {
      st->reach = mirror_down ? OsdReachState_Down : OsdReachState_Up;
      return true;
    };
    env.replica_fd = [this](uint16_t) {
      return local_missing ? -1 : open((local.path() + "/replica").c_str(), O_RDONLY | O_DIRECTORY);
    };
    env.lock_chunk = [this](uint16_t, const std::string& c) {
      std::lock_guard lk(mu);
      EXPECT_TRUE(locked.insert(c).second) << c << " locked twice";
      ++locks;
    };
    env.unlock_chunk = [this](uint16_t, const std::string& c) {
      std::lock_guard lk(mu);
      EXPECT_EQ(locked.erase(c), 1u) << c << " unlocked without a lock";
    };
    env.list_dir = [this](const std::shared_ptr<Node>&, uint16_t osd, const std::string& dir, int64_t off,
                          uint32_t max, MirrorDirPage* out) {
      std::lock_guard lk(wire);
      ListChunkDirIncrementalMsg req;
      req.dir = dir;
      req.osd = osd;
      req.is_mirror = true;
      req.off = off;
      req.max = max;
      req.allow_missing = true;
      mirror.Send(req);
      auto [op, payload] = mirror.RecvAnswer();
      ListChunkDirIncrementalRespMsg r;
      EXPECT_TRUE(r.DecodePayload(payload.data(), payload.size()));
      ++listings;
      out->names = r.names;
      out->types = r.types;
      out->next_offset = r.next_offset;
      return PeerCall{ZarnErr_OK, r.result};
    };
    env.remove_paths = [this](const std::shared_ptr<Node>&, uint16_t osd, const std::vector<std::string>& paths,
                              std::vector<std::string>* not_removed) {
      std::lock_guard lk(wire);
      {
        std::lock_guard l2(mu);
        for (const auto& p : paths) EXPECT_TRUE(locked.count(p.substr(p.rfind('/') + 1))) << p << " not locked";
      }
      RmChunkPathsMsg req;
      req.header.featureFlags = RmChunkPathsMsg::kMirror;
      req.osd = osd;
      req.paths = paths;
      mirror.Send(req);
      auto [op, payload] = mirror.RecvAnswer();
      RmChunkPathsRespMsg r;
      EXPECT_TRUE(r.DecodePayload(payload.data(), payload.size()));
      *not_removed = r.paths;
      ++removals;
      removed += paths.size();
      return PeerCall{ZarnErr_OK, 0};
    };
    env.abort_job = [this](uint16_t) { ++aborts; };
    env.retry_wait_ms = 50;
  }

  std::string Local(const std::string& rel) { return local.path() + "/replica/" + rel; }
  std::string Mirror(const std::string& rel) { return mirror.root + "/replica/" + rel; }

  PeerServer mirror;
  TestDir local;
  MirrorDirSyncEnv env;
  ManyWriteManyReadQueue<ForSyncDir> queue;
  std::shared_ptr<Node> node = std::make_shared<Node>("mirror", 7, 0);
  std::atomic<bool> mirror_down{false}, local_missing{false};
  std::mutex mu, wire;
  std::set<std::string> locked;
  int locks = 0, listings = 0, removals = 0, aborts = 0;
  size_t removed = 0;
};

TEST(MirrorDirSyncSlave, DeletesWhatIsGoneLocallyAndQueuesMirrorOnlyDirs) {
  Rig r;
  const std::string d = ChunkDirOf("P");
  for (int i = 0; i < 60; ++i) Touch(r.Local(d + "/c" + std::to_string(i)));
  for (int i = 0; i < 75; ++i) Touch(r.Mirror(d + "/c" + std::to_string(i)));
  // A parent directory that exists only on the mirror, under a level that
  // exists on both.
  const std::string q = ChunkDirOf("Q");
  const std::string q_up = q.substr(0, q.rfind('/'));
  std::filesystem::create_directories(r.Local(q_up));
  for (int i = 0; i < 3; ++i) Touch(r.Mirror(q + "/c" + std::to_string(i)));

  MirrorResyncerDirSyncSlave slave(kLocalOsd, &r.queue, 0, &r.env);
  EXPECT_EQ(slave.name(), "dirsync5-0");
  r.queue.Add(ForSyncDir{d, kLocalOsd, 0}, nullptr);
  r.queue.Add(ForSyncDir{q_up, kLocalOsd, 0}, nullptr);
  r.queue.Add(ForSyncDir{"ignored", 0, 0}, nullptr);
  slave.ClearTerminate();
  slave.Start();
  slave.exit_when_idle = 1;
  slave.TerminateSelf();
  slave.Join();

  std::set<std::string> want;
  for (int i = 0; i < 60; ++i) want.insert("c" + std::to_string(i));
  EXPECT_EQ(Names(r.Mirror(d)), want);
  EXPECT_TRUE(Names(r.Mirror(q)).empty());
  EXPECT_EQ(r.removed, 15u + 3u);
  // Two pages of 75 entries, one of the level above Q, one of Q.
  EXPECT_EQ(r.listings, 4);
  EXPECT_EQ(r.removals, 4);
  EXPECT_EQ(r.locks, 75 + 3);
  EXPECT_TRUE(r.locked.empty());
  EXPECT_EQ(slave.dirs_synced(), 3u);
  EXPECT_EQ(slave.dirs_queued(), 1u);
  EXPECT_EQ(slave.dirs_failed(), 0u);
  EXPECT_EQ(r.aborts, 0);
  // Nothing local was touched.
  EXPECT_EQ(Names(r.Local(d)).size(), 60u);
}

TEST(MirrorDirSyncSlave, OnlyAMissingLocalEntryIsDeleted) {
  // Made before the rig's mirror server and dropped after it: that thread
  // may still be logging after an answer, into whatever logger is current.
  LogCapture log(LogWarn);
  Rig r;
  const std::string d = ChunkDirOf("P");
  for (int i = 0; i < 5; ++i) Touch(r.Mirror(d + "/c" + std::to_string(i)));
  MirrorResyncerDirSyncSlave slave(kLocalOsd, &r.queue, 1, &r.env);

  // No local tree at all: nothing can be told missing.
  r.local_missing = true;
  EXPECT_EQ(slave.doSync(d, kLocalOsd, kOsd), ZarnErr_UnknownOsd);
  r.local_missing = false;
  // A local file where a directory level should be: ENOTDIR, not ENOENT.
  const std::string level = d.substr(0, d.rfind('/'));
  Touch(r.Local(level));
  EXPECT_EQ(slave.doSync(d, kLocalOsd, kOsd), ZarnErr_NotDir);
  EXPECT_EQ(Names(r.Mirror(d)).size(), 5u);
  EXPECT_EQ(r.removed, 0u);
  EXPECT_TRUE(r.locked.empty());

  // The mirror reported down: no request at all.
  std::filesystem::remove(r.Local(level));
  r.mirror_down = true;
  const int listed = r.listings;
  EXPECT_EQ(slave.doSync(d, kLocalOsd, kOsd), ZarnErr_RpcSendFailed);
  EXPECT_EQ(r.listings, listed);
  r.mirror_down = false;

  // No mirror group: the node is unknown.
  EXPECT_EQ(slave.doSync(d, kLocalOsd, 0), ZarnErr_UknownNode);

  // A directory missing on the mirror counts as synced.
  EXPECT_EQ(slave.doSync(ChunkDirOf("R"), kLocalOsd, kOsd), ZarnErr_OK);
  // And now the files gone locally go.
  EXPECT_EQ(slave.doSync(d, kLocalOsd, kOsd), ZarnErr_OK);
  EXPECT_TRUE(Names(r.Mirror(d)).empty());
}

TEST(MirrorDirSyncSlave, AFailedDirectoryAbortsTheJob) {
  Rig r;
  r.local_missing = true;
  MirrorResyncerDirSyncSlave slave(kLocalOsd, &r.queue, 0, &r.env);
  r.queue.Add(ForSyncDir{ChunkDirOf("P"), kLocalOsd, 0}, nullptr);
  Touch(r.Mirror(ChunkDirOf("P") + "/c"));
  slave.ClearTerminate();
  slave.Start();
  slave.exit_when_idle = 1;
  slave.TerminateSelf();
  slave.Join();
  EXPECT_EQ(slave.dirs_failed(), 1u);
  EXPECT_EQ(slave.dirs_synced(), 0u);
  EXPECT_EQ(r.aborts, 1);
  EXPECT_TRUE(std::filesystem::exists(r.Mirror(ChunkDirOf("P") + "/c")));
}

}  // namespace
