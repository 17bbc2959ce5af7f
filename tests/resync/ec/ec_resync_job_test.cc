// The EC resync job and its file slaves over a fake group: three osd
// directories on the real file system (the local master osd 1, member osd
// 2 and the peer osd 3 of a 2+1 group), a fake env whose peer reads come
// from osd 2's files and whose pushes are applied to osd 3's tree the way
// the data handler applies them. Expected blocks come from a direct encode.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/local_fs.h"
#include "ec/ec_io_helper.h"
#include "ec/reed_solomon.h"
#include "net/message/catalogue/ec_resync_msgs.h"
#include "net/message/resync_msgs.h"
#include "nodes/node.h"
#include "resync/ec/ec_resync_job.h"
#include "resync/ec/ec_resyncer.h"
#include "resync/ec/ec_resyncer_file_sync_slave.h"
#include "resync/mirror_resync_slave.h"
#include "storage/kv/kv_test_util.h"
#include "storage/kv/local_kv.h"
#include "support/log_capture.h"
#include "support/test_dir.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/meta.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kBs = 4096;

TEST(ECResyncJob, ModeStartTimeAndStoredParameters) {
  struct Case {
    int64_t t;
    bool is_override;
    int64_t threshold_min;
    ECPeerParams stored;
    int64_t want_ts;
    bool want_full;
  };
  const ECPeerParams none;
  const ECPeerParams full{true, 1, true, 0};
  const ECPeerParams earlier{true, 1, false, 500};
  const ECPeerParams later{true, 1, false, 1000000};
  const Case cases[] = {
      {100000, false, 30, none, 100000 - 1800, false},
      {1000, false, 30, none, 1000, false},  // not above the window
      {1000000, false, 0, none, 1000000, false},  // no window: from the last ping, not full
      {1000000, true, 0, none, 1000000, false},
      {0, false, 30, none, 0, true},
      {0, true, 0, none, 0, true},
      {100000, false, 30, full, 0, true},  // an interrupted full run stays full
      {100000, false, 30, earlier, 500, false},  // an earlier start wins
      {100000, false, 30, later, 100000 - 1800, false},
  };
  for (const Case& c : cases) {
    const ECResyncJob::Mode m =
        ECResyncJob::Widen(ECResyncJob::ChooseMode(c.t, c.is_override, c.threshold_min), c.stored);
    EXPECT_EQ(m.resync_start_ts, c.want_ts) << c.t << " " << c.threshold_min << " " << c.stored.resync_start_ts;
    EXPECT_EQ(m.is_fullresync, c.want_full) << c.t;
  }
}

TEST(ECResyncerFileSyncSlave, ZeroScan) {
  using Z = ECResyncerFileSyncSlave::ZeroScan;
  const int64_t piece = ECResyncerFileSyncSlave::kPieceSize;
  std::string zeros(static_cast<size_t>(piece), '\0');
  std::string data_then_zero(8192, '\0');
  data_then_zero[10] = 1;
  std::string zero_then_data(8192, '\0');
  zero_then_data[5000] = 1;
  struct Case {
    const char* name;
    std::string bytes;
    int64_t offset;
    Z want;
  };
  const Case cases[] = {
      {"empty", "", 0, Z::kDense},
      {"full zero piece beyond 0 is skipped", zeros, piece, Z::kSkip},
      {"full zero piece at 0 is pushed sparse", zeros, 0, Z::kSparse},
      {"short zero piece is sparse", std::string(100, '\0'), piece, Z::kSparse},
      {"a zero page after data", data_then_zero, 0, Z::kSparse},
      {"leading zeros then data", zero_then_data, 0, Z::kDense},
      {"all data", std::string(5000, 'x'), 0, Z::kDense},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ECResyncerFileSyncSlave::ScanZeros(c.bytes.data(), static_cast<int64_t>(c.bytes.size()), c.offset),
              c.want)
        << c.name;
}

// Takes directory items and counts them.
class CountingDirSlave : public MirrorResyncSlave, public MirrorDirSyncSlaveCounters {
 public:
  CountingDirSlave(ManyWriteManyReadQueue<ForSyncDir>* q, uint8_t i)
      : MirrorResyncSlave("dirsync1-3-" + std::to_string(i)), q_(q) {}
  uint64_t dirs_synced() const override { return synced_; }
  uint64_t dirs_queued() const override { return 0; }
  uint64_t dirs_failed() const override { return 0; }

 protected:
  void Work() override {
    synced_ = 0;
    for (;;) {
      if (getSelfTerminateNotIdle()) return;
      if (q_->Size() == 0 && IsTerminating()) return;
      if (q_->Take(this)) synced_++;
    }
  }

 private:
  ManyWriteManyReadQueue<ForSyncDir>* q_;
  std::atomic<uint64_t> synced_{0};
};

// The osd directories of a group 1/2/…/k+m (by default k = 2, m = 1) whose
// master is osd 1; the peer rebuilt is osd 3.
struct Group {
  explicit Group(uint16_t data = 2, uint16_t parity = 1) : data_count(data), parity_count(parity) {
    const uint16_t n = static_cast<uint16_t>(data + parity);
    for (uint16_t o = 1; o <= n; ++o) {
      std::filesystem::create_directories(Ec(o));
      state[o] = OsdPeerState{0, 0, ""};
    }
    env.settings = [] {
      ECResyncSettings s;
      s.nr_threads_treewalk = 2;
      s.nr_threads_resync = 2;
      s.enable_resync_qos = false;
      return s;
    };
    env.node_of_osd = [](uint16_t osd, uint32_t* id) {
      *id = 40u + osd;
      return std::make_shared<Node>("n" + std::to_string(osd), 40u + osd, 1);
    };
    env.has_ec_resync_feature = [this](const std::shared_ptr<Node>&) { return bit12; };
    env.cluster_state = [this](uint16_t osd, OsdPeerState* out) {
      std::lock_guard lk(m);
      auto it = state.find(osd);
      if (it == state.end()) return false;
      *out = it->second;
      return true;
    };
    env.group_of = [data, parity, n](uint16_t osd, ECGroup* out) {
      if (osd < 1 || osd > n) return false;
      *out = ECGroup{data, parity, 1, {}};
      for (uint16_t o = 1; o <= n; ++o) out->osds.push_back(o);
      return true;
    };
    env.osd_path = [this](uint16_t osd, std::string* p) {
      if (osd != 1) return false;
      *p = dir / "osd1";
      return true;
    };
    env.ec_fd = [this](uint16_t osd) {
      return osd == 1 ? ::open(Ec(1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    };
    env.mark_in_progress = [this](uint16_t, uint16_t p) {
      std::lock_guard lk(m);
      return !marked.insert(p).second;
    };
    env.clear_in_progress = [this](uint16_t, uint16_t p) {
      std::lock_guard lk(m);
      marked.erase(p);
      done_cv.notify_all();
    };
    env.in_progress = [this](uint16_t, uint16_t p) {
      std::lock_guard lk(m);
      return marked.count(p) != 0;
    };
    env.is_local_osd = [](uint16_t osd) { return osd == 1; };
    env.read_last_ping = [this](uint16_t, uint16_t, bool* ov) {
      *ov = false;
      return last_ping;
    };
    env.set_needs_resync = [this](uint16_t, uint16_t, bool needs) {
      std::lock_guard lk(m);
      log.push_back(std::string("needs=") + (needs ? "1" : "0"));
      return true;
    };
    env.project_id = [](int, const std::string&, uint64_t* id) {
      *id = 0;
      return true;
    };
    env.redo_pending = [this](uint16_t, const std::string& chunk) { return redo.count(chunk) != 0; };
    env.redo_async = [this](uint16_t, const std::string& chunk, const std::string&) {
      std::lock_guard lk(m);
      log.push_back("redo=" + chunk);
      return 0;
    };
    env.osd_usable = [this](uint16_t osd) {
      OsdPeerState s;
      return env.cluster_state(osd, &s) && s.reach == 0 && s.consistency == 0;
    };
    env.send_plain_start_notice = [this](const std::shared_ptr<Node>&, uint16_t peer) {
      Log("2087 peer=" + std::to_string(peer));
      return PeerCall{ZarnErr_OK, 0};
    };
    env.send_ec_start_notice = [this](const std::shared_ptr<Node>&, uint16_t peer, uint16_t master, bool full,
                                      ECPeerParams* out) {
      Log("9101 peer=" + std::to_string(peer) + " master=" + std::to_string(master) +
          " full=" + std::to_string(full));
      *out = stored;
      return PeerCall{ZarnErr_OK, 0};
    };
    env.send_params = [this](const std::shared_ptr<Node>&, uint16_t, uint16_t, bool full, int64_t ts) {
      Log("9103 full=" + std::to_string(full) + " ts=" + std::to_string(ts));
      return PeerCall{ZarnErr_OK, 0};
    };
    env.send_consistency = [this](const std::shared_ptr<Node>&, uint16_t peer, OsdConsistencyState s,
                                  uint16_t master) {
      Log("1055 peer=" + std::to_string(peer) + " state=" + std::to_string(s) +
          " master=" + std::to_string(master));
      return PeerCall{ZarnErr_OK, 0};
    };
    env.send_piece = [this](const std::shared_ptr<Node>&, const ResyncPiece& p, int) { return Apply(p); };
    env.remove_on_peer = [this](const std::shared_ptr<Node>&, uint16_t, const std::string& rel,
                                std::vector<std::string>*) {
      Log("remove " + rel);
      std::filesystem::remove(Ec(3) + "/" + rel);
      return PeerCall{ZarnErr_OK, 0};
    };
    env.get_xattrs = [this](const std::shared_ptr<Node>&, uint16_t osd, const std::string& rel,
                            std::map<std::string, std::string>* out) {
      Log("2207 osd=" + std::to_string(osd));
      if (auto it = xattr_calls.find(osd); it != xattr_calls.end()) return it->second;
      int64_t eof = -1, bs = 0;
      uint32_t si = 0;
      if (LocalFS::LoadChunkEcInfo(Ec(osd) + "/" + rel, eof, bs, si).ok()) {
        (*out)[ec_xattr::kEof] = std::to_string(eof);
        (*out)[ec_xattr::kBlockSize] = std::to_string(bs);
        (*out)[ec_xattr::kStartIndex] = std::to_string(si);
      }
      return PeerCall{ZarnErr_OK, 0};
    };
    env.set_xattrs = [this](const std::shared_ptr<Node>&, uint16_t, const std::string& rel, int64_t eof, int64_t,
                            uint32_t) {
      Log("2209 " + rel + " eof=" + std::to_string(eof));
      return PeerCall{ZarnErr_OK, 0};
    };
    env.read_peer_blocks = [this](const std::string& rel, int64_t off, int64_t len, int32_t,
                                  const PeerReadTier* tier, const std::map<uint32_t, uint16_t>& osds, size_t want,
                                  const std::map<uint32_t, char*>& bufs, const std::function<void()>& between,
                                  std::map<uint32_t, int64_t>* got) {
      reader_calls++;
      if (not_sent) return ECResyncEnv::PeerRead::kNotSent;
      // The members that accept a connection, in stripe order.
      std::map<uint32_t, uint16_t> reached;
      for (const auto& [pos, osd] : osds)
        if (reached.size() < want && unreachable.count(osd) == 0) reached[pos] = osd;
      if (reached.size() < want) {
        for (const auto& [pos, osd] : reached) (*got)[pos] = 0;
        return ECResyncEnv::PeerRead::kTooFew;
      }
      if (tier != nullptr) Log("tier read off=" + std::to_string(off) + " strip=" + std::to_string(tier->strip));
      between();
      for (const auto& [pos, osd] : reached) {
        Log("read osd=" + std::to_string(osd));
        if (tier != nullptr && lacks_block.count(osd) != 0) {
          (*got)[pos] = -static_cast<int64_t>(ZarnErr_RedirtyData);
          continue;
        }
        const int fd = ::open((Ec(osd) + "/" + rel).c_str(), O_RDONLY);
        if (fd < 0) {
          (*got)[pos] = -static_cast<int64_t>(ZarnErr_DontExist);
          continue;
        }
        (*got)[pos] = ::pread(fd, bufs.at(pos), static_cast<size_t>(len), off);
        ::close(fd);
      }
      return ECResyncEnv::PeerRead::kRead;
    };
    env.make_dir_slave = [](uint16_t, uint16_t, ManyWriteManyReadQueue<ForSyncDir>* q, uint8_t i) {
      return new CountingDirSlave(q, i);
    };
    env.read_retry_ms = 1;
    env.push_retry_ms = 1;
    env.redo_retry_ms = 1;
  }

  std::string Ec(uint16_t osd) const { return dir / ("osd" + std::to_string(osd)) + "/ec"; }
  void Log(const std::string& s) {
    std::lock_guard lk(m);
    log.push_back(s);
  }
  bool Logged(const std::string& prefix) {
    std::lock_guard lk(m);
    for (const std::string& s : log)
      if (s.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // The data handler's work on the peer's ec tree.
  PeerCall Apply(const ResyncPiece& p) {
    const std::string path = Ec(3) + "/" + p.path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (p.offset == 0 || p.recreate ? O_TRUNC : 0), 0644);
    if (fd < 0) return PeerCall{ZarnErr_OK, ZarnErr_InternalError};
    if (::pwrite(fd, p.data, p.len, p.offset) != static_cast<ssize_t>(p.len)) return PeerCall{ZarnErr_OK, 1};
    if (p.features & ResyncLocalFileMsg::kHasEcInfo) {
      EXPECT_EQ(LocalFS::SaveChunkEcInfo(fd, p.pos, p.block_size, p.start_index).err, ZarnErr_OK);
      EXPECT_EQ(::ftruncate(fd, p.osd_size), 0);
    }
    ::close(fd);
    Log("piece " + p.path + " off=" + std::to_string(p.offset) + " len=" + std::to_string(p.len));
    if (p.features & ResyncLocalFileMsg::kHasS3Meta) {
      char f[16];
      std::snprintf(f, sizeof(f), "%x", static_cast<unsigned>(p.features));
      Log("tiered off=" + std::to_string(p.offset) + " len=" + std::to_string(p.len) + " f=" + f +
          " rc=" + std::to_string(p.recreate) + " st=" + std::to_string(p.block_status) +
          " s3=" + std::to_string(p.s3chunk_size) + " up=" + std::to_string(p.need_upload) +
          " cbs=" + std::to_string(p.cache_block_size));
    }
    return PeerCall{ZarnErr_OK, 0};
  }

  // A chunk of `eof` bytes with start index `start`: every column on its
  // osd with the three attributes; returns what the peer's file must hold.
  std::string AddChunk(const std::string& name, int64_t eof, uint32_t start, uint32_t seed, int64_t bs = kBs) {
    PathInfo pi;
    pi.ownerId = 0;
    pi.parentEntryId = "ecunit";
    rel = StorageTk::GetFileChunkPath(&pi, name);
    const uint16_t k = data_count;
    const uint16_t m = parity_count;
    const uint32_t n = k + m;
    const int64_t rows = (eof + k * bs - 1) / (k * bs);
    std::vector<std::string> col(n, std::string(static_cast<size_t>(rows * bs), '\0'));
    std::mt19937 rng(seed);
    std::string logical(static_cast<size_t>(rows * k * bs), '\0');
    for (int64_t i = 0; i < eof; ++i) logical[static_cast<size_t>(i)] = static_cast<char>(rng());
    for (int64_t r = 0; r < rows; ++r)
      for (int c = 0; c < k; ++c)
        std::memcpy(col[static_cast<size_t>(c)].data() + r * bs, logical.data() + (r * k + c) * bs, bs);
    ReedSolomon rs(k, m);
    std::vector<uint8_t*> cols(n);
    for (uint32_t c = 0; c < n; ++c) cols[c] = reinterpret_cast<uint8_t*>(col[c].data());
    rs.Encode(cols.data(), cols.data() + k, static_cast<int>(rows * bs));
    std::string want;
    for (uint32_t pos = 0; pos < n; ++pos) {
      const uint16_t osd = static_cast<uint16_t>(1 + (pos + start) % n);
      const int64_t size = ECIOHelper::GetECOsdSizeByEOF(eof, bs, k, pos);
      const std::string bytes = col[pos].substr(0, static_cast<size_t>(size));
      const std::string path = Ec(osd) + "/" + rel;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      EXPECT_EQ(LocalFS::SaveChunkEcInfo(path, eof, bs, start).err, ZarnErr_OK);
      if (osd == 3) want = bytes;
    }
    return want;
  }

  ECResyncJob* Run(ECResyncer& r) {
    EXPECT_EQ(r.StartResync(1, 3), ZarnErr_OK);
    std::unique_lock lk(m);
    EXPECT_TRUE(done_cv.wait_for(lk, 30s, [&] { return marked.empty(); }));
    return r.FindJob(1, 3);
  }

  const uint16_t data_count;
  const uint16_t parity_count;
  TestDir dir;
  ECResyncEnv env;
  std::mutex m;
  std::condition_variable done_cv;
  std::set<uint16_t> marked;
  std::map<uint16_t, OsdPeerState> state;
  std::vector<std::string> log;
  std::set<std::string> redo;
  // Members whose cache lacks every tiered block: a tier-checked read
  // answers RedirtyData.
  std::set<uint16_t> lacks_block;
  // Members whose 2207 gets this outcome in place of their attributes.
  std::map<uint16_t, PeerCall> xattr_calls;
  // Members that refuse the connection of a piece read, and a read whose
  // requests cannot be sent; the reads asked for.
  std::set<uint16_t> unreachable;
  bool not_sent = false;
  std::atomic<int> reader_calls{0};
  ECPeerParams stored;
  bool bit12 = true;
  int64_t last_ping = 0;
  std::string rel;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The master's tiering record of a chunk (osd 1), through a real record
// store and chunk cache.
struct TieredMaster {
  TieredMaster(Group& g, const std::string& chunk, int64_t block_size, const std::map<uint32_t, uint8_t>& blocks,
               uint64_t flags) {
    kv = std::make_shared<LocalKV>();
    ConfigureTestKV(*kv, g.dir / "kv");
    EXPECT_EQ(kv->OpenDB(), ZarnErr_OK);
    tiering::details::Meta m;
    m.block_size = block_size;
    m.flags = flags;
    m.s3chunk_size = kS3Size;
    for (const auto& [i, st] : blocks) {
      auto b = std::make_unique<tiering::details::Meta::BlockStatus>();
      b->i = i;
      b->flags = st;
      m.bmap[i] = std::move(b);
    }
    EXPECT_EQ(kv->Put(kv::kChunkState, chunk + "_1", m.Pack()), ZarnErr_OK);
    tiering::TieringEnv tenv;
    std::shared_ptr<LocalKV> store = kv;
    tenv.osd_kv = [store](uint16_t osd) { return osd == 1 ? store : nullptr; };
    cache = std::make_unique<tiering::LocalChunkCache>(tenv);
    g.env.local_chunk = [c = cache.get()](uint16_t osd, const std::string& id) { return c->Get(osd, id); };
  }
  static constexpr int64_t kS3Size = 64 << 20;
  std::shared_ptr<LocalKV> kv;
  std::unique_ptr<tiering::LocalChunkCache> cache;
};

TEST(ECResyncJob, RebuildsThePeersBlocksAndReportsTheOutcome) {
  struct Case {
    const char* name;
    int64_t eof;
    uint32_t start;  // 0: the peer holds parity; 1 and 2: data
    bool bit12;
  };
  const Case cases[] = {
      {"parity, a bit-12 peer", 600 * 1024 * 2, 0, true},
      {"data, exactly two pieces", 512 * 1024 * 2, 1, true},
      {"data, short, a plain peer", 100 * 1024, 2, false},
      {"empty chunk", 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g;
    g.bit12 = c.bit12;
    const std::string want = g.AddChunk("0C01", c.eof, c.start, 7);
    LogCapture captured(LogInfo);  // outlives the resyncer, which joins the run
    ECResyncer r(&g.env);
    ECResyncJob* job = g.Run(r);
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(captured.Contains("Finished gather slaves, local_osd_id=1 peer_osd_id=3"));
    EXPECT_TRUE(captured.Contains("Finished sync slaves, local_osd_id=1 peer_osd_id=3"));
    OssECResyncJobStats st;
    job->job_stats(st);
    EXPECT_EQ(st.status, RESYNC_JOB_DONE);
    EXPECT_EQ(st.synced_files, 1u);
    EXPECT_TRUE(st.is_fullresync);
    EXPECT_EQ(ReadFile(g.Ec(3) + "/" + g.rel), want);
    int64_t eof = -1, bs = 0;
    uint32_t si = 0;
    EXPECT_EQ(LocalFS::LoadChunkEcInfo(g.Ec(3) + "/" + g.rel, eof, bs, si).err, ZarnErr_OK);
    EXPECT_EQ(eof, c.eof);
    EXPECT_EQ(si, c.start);
    EXPECT_EQ(g.Logged("9101 peer=3 master=1"), c.bit12);
    EXPECT_EQ(g.Logged("9103 full=1 ts=0"), c.bit12);
    EXPECT_EQ(g.Logged("2087 peer=3"), !c.bit12);
    EXPECT_TRUE(g.Logged(std::string("1055 peer=3 state=0 master=") + (c.bit12 ? "1" : "0")));
    EXPECT_TRUE(g.Logged("needs=0"));
    EXPECT_FALSE(g.Logged("read osd=3"));  // the peer is never read
  }
}

// The faults that must never cost the peer its good copy or the chunk its
// length: a member without its block, members that cannot be asked for a
// layout, an osd outside the stripe, a chunk gone locally.
TEST(ECResyncJob, SurvivorTroubleNeverDeletesOrZeroes) {
  {
    SCOPED_TRACE("a member without its block file: the peer's block stays, the run has errors");
    Group g;
    g.AddChunk("0C02", 300 * 1024, 0, 9);
    std::filesystem::remove(g.Ec(2) + "/" + g.rel);
    const std::string before = "kept";
    std::filesystem::create_directories(std::filesystem::path(g.Ec(3) + "/" + g.rel).parent_path());
    std::ofstream(g.Ec(3) + "/" + g.rel) << before;
    ECResyncer r(&g.env);
    ECResyncJob* job = g.Run(r);
    OssECResyncJobStats st;
    job->job_stats(st);
    EXPECT_NE(st.status, RESYNC_JOB_DONE);
    EXPECT_EQ(st.failed_files, 1u);
    EXPECT_FALSE(g.Logged("remove "));
    EXPECT_EQ(ReadFile(g.Ec(3) + "/" + g.rel), before);
    EXPECT_TRUE(g.Logged("1055 peer=3 state=2"));
  }
  {
    SCOPED_TRACE("no layout locally and a member not up: no end of file 0 anywhere");
    Group g;
    g.AddChunk("0C03", 300 * 1024, 0, 9);
    const std::string local = g.Ec(1) + "/" + g.rel;
    ASSERT_EQ(::removexattr(local.c_str(), "user.zarn.eof"), 0);
    g.state[2].reach = 2;
    ECResyncer r(&g.env);
    ECResyncJob* job = g.Run(r);
    OssECResyncJobStats st;
    job->job_stats(st);
    EXPECT_EQ(st.failed_files, 1u);
    EXPECT_FALSE(g.Logged("2209 "));
    int64_t eof = -1;
    EXPECT_LT(::getxattr(local.c_str(), "user.zarn.eof", &eof, sizeof(eof)), 0);
  }
  {
    SCOPED_TRACE("no layout locally, the member answers it: stored locally, then rebuilt");
    Group g;
    const std::string want = g.AddChunk("0C04", 300 * 1024, 2, 9);
    const std::string local = g.Ec(1) + "/" + g.rel;
    ASSERT_EQ(::removexattr(local.c_str(), "user.zarn.eof"), 0);
    ECResyncer r(&g.env);
    ECResyncJob* job = g.Run(r);
    OssECResyncJobStats st;
    job->job_stats(st);
    EXPECT_EQ(st.status, RESYNC_JOB_DONE);
    EXPECT_TRUE(g.Logged("2207 osd=2"));
    EXPECT_EQ(ReadFile(g.Ec(3) + "/" + g.rel), want);
    int64_t eof = -1;
    EXPECT_EQ(::getxattr(local.c_str(), "user.zarn.eof", &eof, sizeof(eof)), 8);
    EXPECT_EQ(eof, 300 * 1024);
  }
  {
    SCOPED_TRACE("a tiered chunk whose cache holds no block: none of the cache file's bytes reach the peer");
    Group g;
    g.AddChunk("0C06", 300 * 1024, 0, 9);
    std::filesystem::create_directories(std::filesystem::path(g.Ec(3) + "/" + g.rel).parent_path());
    std::ofstream(g.Ec(3) + "/" + g.rel) << "kept";
    TieredMaster t(g, "0C06", 1 << 20, {}, 0);
    {
      ECResyncer r(&g.env);
      ECResyncJob* job = g.Run(r);
      OssECResyncJobStats st;
      job->job_stats(st);
      EXPECT_EQ(st.status, RESYNC_JOB_DONE);
      EXPECT_EQ(st.synced_files, 1u);
    }
    const int64_t size = ECIOHelper::GetECOsdSizeByEOF(300 * 1024, kBs, 2, 2);
    EXPECT_EQ(ReadFile(g.Ec(3) + "/" + g.rel), std::string(static_cast<size_t>(size), '\0'));
  }
  {
    SCOPED_TRACE("a chunk whose prepared write awaits redo: redone, retried, dropped uncounted");
    Group g;
    g.AddChunk("0C05", 300 * 1024, 0, 9);
    g.redo.insert("0C05");
    ECResyncer r(&g.env);
    ECResyncJob* job = g.Run(r);
    OssECResyncJobStats st;
    job->job_stats(st);
    EXPECT_EQ(st.status, RESYNC_JOB_DONE);
    EXPECT_EQ(st.synced_files + st.failed_files, 0u);
    EXPECT_TRUE(g.Logged("redo=0C05"));
  }
}

// One chunk through a file slave of its own, outside a job: the result of
// DoResync is the chunk's.
ZarnErr ResyncOne(Group& g) {
  ManyWriteManyReadQueue<ForSyncFile> queue;
  ECResyncerFileSyncSlave slave(1, 3, &queue, 0, &g.env, nullptr, nullptr);
  return slave.DoResync(g.rel);
}

void DropLayout(const std::string& path) {
  for (const char* a : {"user.zarn.eof", "user.zarn.blocksize", "user.zarn.startindex"})
    ASSERT_EQ(::removexattr(path.c_str(), a), 0) << a;
}

// A master without the chunk's layout takes it from the members that
// answer, whoever else is away (a 2+2 group: members 2 and 4 besides the
// peer); only when none that answered holds it is the chunk failed, and
// its end of file is cut to 0 only when every member answered without it.
TEST(ECResyncerFileSyncSlave, LayoutComesFromTheMembersThatAnswer) {
  enum class Member { kAnswers, kDown, kNotClean, kCallFails, kRefuses, kNoLayout };
  enum class Want { kRebuilt, kFailed, kZeroed };
  struct Case {
    const char* name;
    Member two, four;
    Want want;
  };
  const Case cases[] = {
      {"member 2 down", Member::kDown, Member::kAnswers, Want::kRebuilt},
      {"member 2 not clean", Member::kNotClean, Member::kAnswers, Want::kRebuilt},
      {"member 2's request fails", Member::kCallFails, Member::kAnswers, Want::kRebuilt},
      {"member 2 answers an error", Member::kRefuses, Member::kAnswers, Want::kRebuilt},
      {"member 4 down, 2 answers", Member::kAnswers, Member::kDown, Want::kRebuilt},
      {"both members down", Member::kDown, Member::kDown, Want::kFailed},
      {"member 2 away, 4 without the layout", Member::kCallFails, Member::kNoLayout, Want::kFailed},
      {"member 2 without the layout, 4 answers an error", Member::kNoLayout, Member::kRefuses, Want::kFailed},
      {"every member without the layout", Member::kNoLayout, Member::kNoLayout, Want::kZeroed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g(2, 2);
    const std::string want = g.AddChunk("0C20", 300 * 1024, 1, 13);
    const std::string local = g.Ec(1) + "/" + g.rel;
    DropLayout(local);
    const std::string peer_file = g.Ec(3) + "/" + g.rel;
    std::ofstream(peer_file, std::ios::trunc) << "kept";
    for (auto [osd, how] : {std::pair{uint16_t{2}, c.two}, std::pair{uint16_t{4}, c.four}}) {
      switch (how) {
        case Member::kAnswers: break;
        case Member::kDown: g.state[osd].reach = 2; break;
        case Member::kNotClean: g.state[osd].consistency = 1; break;
        case Member::kCallFails: g.xattr_calls[osd] = PeerCall{ZarnErr_RpcSendFailed, 0}; break;
        case Member::kRefuses: g.xattr_calls[osd] = PeerCall{ZarnErr_OK, ZarnErr_IoError}; break;
        case Member::kNoLayout: DropLayout(g.Ec(osd) + "/" + g.rel); break;
      }
    }
    const ZarnErr r = ResyncOne(g);
    int64_t eof = -1;
    const ssize_t got = ::getxattr(local.c_str(), "user.zarn.eof", &eof, sizeof(eof));
    switch (c.want) {
      case Want::kRebuilt: {
        EXPECT_EQ(r, ZarnErr_OK);
        EXPECT_TRUE(ReadFile(peer_file) == want);
        int64_t bs = 0;
        uint32_t si = 0;
        EXPECT_EQ(LocalFS::LoadChunkEcInfo(local, eof, bs, si).err, ZarnErr_OK);
        EXPECT_EQ(eof, 300 * 1024);
        EXPECT_EQ(bs, kBs);
        EXPECT_EQ(si, 1u);
        break;
      }
      case Want::kFailed:
        // The peer keeps what it has, and the master's length is not cut.
        EXPECT_EQ(r, ZarnErr_RpcSendFailed);
        EXPECT_LT(got, 0);
        EXPECT_FALSE(g.Logged("2209 "));
        EXPECT_EQ(ReadFile(peer_file), "kept");
        break;
      case Want::kZeroed:
        EXPECT_EQ(r, ZarnErr_OK);
        EXPECT_EQ(got, 8);
        EXPECT_EQ(eof, 0);
        EXPECT_TRUE(g.Logged("2209 " + g.rel + " eof=0"));
        EXPECT_EQ(ReadFile(peer_file), "kept");
        break;
    }
    // A member that is not up and clean is never asked.
    EXPECT_EQ(g.Logged("2207 osd=2"), c.two != Member::kDown && c.two != Member::kNotClean);
    EXPECT_EQ(g.Logged("2207 osd=4"), c.four != Member::kDown && c.four != Member::kNotClean);
  }
}

// A piece needs k members to read from. When fewer are healthy or accept a
// connection the chunk ends at once with RpcSendFailed (no read is tried
// again); a request that cannot be sent is a passing fault, read again up
// to ten times; a member that refuses is passed over for the next one.
TEST(ECResyncerFileSyncSlave, AGatherShortOfKMembersEndsTheChunkAtOnce) {
  struct Case {
    const char* name;
    uint16_t k, m;
    std::set<uint16_t> not_clean, unreachable;
    bool not_sent;
    ZarnErr want;
    int want_reads;  // reader calls
    const char* want_line;  // logged once, or nothing
  };
  const Case cases[] = {
      {"2+1, the member not clean",
       2,
       1,
       {2},
       {},
       false,
       ZarnErr_RpcSendFailed,
       0,
       "Insufficient available osds wants=2 real=1"},
      {"2+1, the member refuses",
       2,
       1,
       {},
       {2},
       false,
       ZarnErr_RpcSendFailed,
       1,
       "Failed to connect enough osds err_count=2 max_err_count=1"},
      {"2+2, both members refuse",
       2,
       2,
       {},
       {2, 4},
       false,
       ZarnErr_RpcSendFailed,
       1,
       "Failed to connect enough osds err_count=3 max_err_count=2"},
      {"2+2, one member refuses, the other is read", 2, 2, {}, {2}, false, ZarnErr_OK, 1, nullptr},
      {"2+1, the requests cannot be sent",
       2,
       1,
       {},
       {},
       true,
       ZarnErr_RpcSendFailed,
       ECResyncerFileSyncSlave::kMaxReadFailures,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g(c.k, c.m);
    // Start index 1: the peer (osd 3) holds a data block, the members 2
    // (and 4) come before and after it in the stripe.
    const std::string want = g.AddChunk("0C21", 300 * 1024, 1, 17);
    for (uint16_t o : c.not_clean) g.state[o].consistency = 1;
    g.unreachable = c.unreachable;
    g.not_sent = c.not_sent;
    const std::string peer_file = g.Ec(3) + "/" + g.rel;
    std::ofstream(peer_file, std::ios::trunc) << "kept";
    LogCapture captured(LogDbg);
    const ZarnErr r = ResyncOne(g);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(g.reader_calls.load(), c.want_reads);
    const std::string text = captured.Text();
    auto count = [&](const std::string& needle) {
      int n = 0;
      for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
      return n;
    };
    const bool prepare_fails = c.want_line != nullptr;
    if (prepare_fails) {
      EXPECT_EQ(count(c.want_line), 1);
    }
    EXPECT_EQ(count("Failed to prepare slaves chunk=" + g.rel + " local_osd=1 peer_osd=3"),
              prepare_fails ? 1 : 0);
    EXPECT_EQ(count("EC prepare slave ok chunk=" + g.rel), prepare_fails ? 0 : c.want_reads);
    EXPECT_TRUE(ReadFile(peer_file) == (r == ZarnErr_OK ? want : std::string("kept")));
  }
}

// A tiered chunk goes by the master's block map: a cache block of 1 MiB
// covers 512 KiB of each osd's file (k = 2), i.e. two pieces. Blocks empty
// or erased on the master, or missing on a member, are skipped; the
// others are pushed with their status, the first piece recreating the
// peer's copy; the last piece at the file's end carries the layout. Blocks
// that are not whole pieces per osd are pushed whole.
TEST(ECResyncJob, TieredChunkGoesByItsBlockMap) {
  using BS = tiering::details::Meta::BlockStatus;
  using R = ResyncLocalFileMsg;
  constexpr int64_t kHalf = 512 * 1024;
  constexpr int64_t kPiece = 256 * 1024;
  // The features of a tiered chunk's pieces: each carries the S3 meta, the
  // EC tree and the cache block size and says whether its block is clean or
  // dirty; zeros go thin; the last, at the file's end, carries the layout.
  constexpr uint16_t kTiered = R::kHasS3Meta | R::kEcTree | R::kHasCacheBlockSize;
  constexpr uint16_t kClean = kTiered | R::kSeekClean;
  constexpr uint16_t kDirty = kTiered | R::kSeekDirty;
  constexpr uint16_t kThin = kClean | R::kSparse;
  constexpr uint16_t kLast = kClean | R::kHasEcInfo | R::kHasAttrs;
  auto piece = [](int64_t off, int64_t len, uint16_t f, int rc, int st, int up, int64_t cbs = 1 << 20) {
    char hex[8];
    std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(f));
    return "tiered off=" + std::to_string(off) + " len=" + std::to_string(len) + " f=" + hex +
           " rc=" + std::to_string(rc) + " st=" + std::to_string(st) +
           " s3=" + std::to_string(TieredMaster::kS3Size) + " up=" + std::to_string(up) +
           " cbs=" + std::to_string(cbs);
  };
  constexpr int64_t k768 = 768 * 1024;
  struct Case {
    const char* name;
    int64_t block_size = 1 << 20;
    std::map<uint32_t, uint8_t> blocks = {};
    uint64_t flags = 0;  // the chunk's record (Meta::kNeedUpload)
    bool member_lacks = false;
    bool zero_second_piece = false;
    bool no_layout = false;
    bool want_done = true;
    std::vector<bool> want_halves = {};  // which 512 KiB halves of the peer's file hold data
    std::vector<std::string> want_pieces = {};
  };
  const Case cases[] = {
      {.name = "no block cached: only the last piece",
       .want_halves = {false, false},
       .want_pieces = {piece(2 * kHalf, 0, kLast, 1, 0, 0)}},
      {.name = "a clean block and an erased one",
       .blocks = {{0, BS::kFilled}, {1, BS::kErased}},
       .flags = tiering::details::Meta::kNeedUpload,
       .want_halves = {true, false},
       .want_pieces = {piece(0, kPiece, kClean, 1, 8, 1), piece(kPiece, kPiece, kClean, 0, 8, 1),
                       piece(2 * kHalf, 0, kLast, 0, 0, 1)}},
      {.name = "an empty block, then a dirty one",
       .blocks = {{1, BS::kFilledDirty}},
       .want_halves = {false, true},
       .want_pieces = {piece(kHalf, kPiece, kDirty, 1, 10, 0), piece(kHalf + kPiece, kPiece, kDirty, 0, 10, 0),
                       piece(2 * kHalf, 0, kLast, 0, 0, 0)}},
      {.name = "a member without the block: skipped",
       .blocks = {{0, BS::kFilled}},
       .member_lacks = true,
       .want_halves = {false, false},
       .want_pieces = {piece(2 * kHalf, 0, kLast, 1, 0, 0)}},
      // The file ends in the skipped block: the peer must not mark it filled.
      {.name = "a member without the one block the file has",
       .block_size = 2 << 20,
       .blocks = {{0, BS::kFilled}},
       .member_lacks = true,
       .want_halves = {false, false},
       .want_pieces = {piece(2 * kHalf, 0, kLast, 1, 0, 0, 2 << 20)}},
      {.name = "zeros inside a cached block are sent thin",
       .blocks = {{0, BS::kFilled}, {1, BS::kFilled}},
       .zero_second_piece = true,
       .want_halves = {true, true},
       .want_pieces = {piece(0, kPiece, kClean, 1, 8, 0), piece(kPiece, kPiece, kThin, 0, 8, 0),
                       piece(kHalf, kPiece, kClean, 0, 8, 0), piece(kHalf + kPiece, kPiece, kClean, 0, 8, 0),
                       piece(2 * kHalf, 0, kLast, 0, 0, 0)}},
      // A block of 384 KiB per osd: nothing is skipped, and a piece that
      // runs into the next block is followed by one at that block's first
      // byte, so every block's bytes come from pieces of its own status.
      {.name = "blocks that are no whole pieces per osd: every piece is pushed",
       .block_size = k768,
       .blocks = {{0, BS::kFilled}},
       .want_halves = {true, true},
       .want_pieces = {piece(0, kPiece, kClean, 1, 8, 0, k768), piece(kPiece, kPiece, kClean, 0, 8, 0, k768),
                       piece(393216, kPiece, kClean, 0, 0, 0, k768), piece(655360, kPiece, kClean, 0, 0, 0, k768),
                       piece(786432, kPiece, kClean, 0, 0, 0, k768), piece(2 * kHalf, 0, kLast, 0, 0, 0, k768)}},
      // The member's cache lacks block 0: its bytes are read as its file
      // holds them and the peer is not told the block is filled.
      {.name = "no whole pieces and a member without the block: pushed without the mark",
       .block_size = k768,
       .blocks = {{0, BS::kFilled}},
       .member_lacks = true,
       .want_halves = {true, true},
       .want_pieces = {piece(0, kPiece, kClean, 1, 0, 0, k768), piece(kPiece, kPiece, kClean, 0, 0, 0, k768),
                       piece(393216, kPiece, kClean, 0, 0, 0, k768), piece(655360, kPiece, kClean, 0, 0, 0, k768),
                       piece(786432, kPiece, kClean, 0, 0, 0, k768), piece(2 * kHalf, 0, kLast, 0, 0, 0, k768)}},
      {.name = "no layout anywhere: counted done, the peer untouched",
       .blocks = {{0, BS::kFilled}},
       .no_layout = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g;
    std::string want = g.AddChunk("0C07", 4 * kHalf, 0, 11);
    ASSERT_EQ(static_cast<int64_t>(want.size()), 2 * kHalf);
    const std::string peer_file = g.Ec(3) + "/" + g.rel;
    std::ofstream(peer_file) << "kept";
    if (c.zero_second_piece) {
      const std::string zeros(262144, '\0');
      for (uint16_t o = 1; o <= 2; ++o) {
        std::fstream f(g.Ec(o) + "/" + g.rel, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(262144);
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      }
      want.replace(262144, 262144, zeros);
    }
    if (c.no_layout)
      for (uint16_t o = 1; o <= 2; ++o)
        for (const char* a : {"user.zarn.eof", "user.zarn.blocksize", "user.zarn.startindex"})
          ::removexattr((g.Ec(o) + "/" + g.rel).c_str(), a);
    if (c.member_lacks) g.lacks_block.insert(2);
    TieredMaster t(g, "0C07", c.block_size, c.blocks, c.flags);
    LogCapture captured(LogErr);
    {
      ECResyncer r(&g.env);
      ECResyncJob* job = g.Run(r);
      ASSERT_NE(job, nullptr);
      OssECResyncJobStats st;
      job->job_stats(st);
      EXPECT_EQ(st.status == RESYNC_JOB_DONE, c.want_done);
      EXPECT_EQ(st.synced_files, c.want_done ? 1u : 0u);
    }
    std::vector<std::string> pieces;
    {
      std::lock_guard lk(g.m);
      for (const std::string& l : g.log)
        if (l.rfind("tiered ", 0) == 0) pieces.push_back(l);
    }
    EXPECT_EQ(pieces, c.want_pieces);
    EXPECT_FALSE(g.Logged("2209 "));  // a tiered chunk's length is never cut to 0
    if (c.want_halves.empty()) {
      EXPECT_EQ(ReadFile(peer_file), "kept");
      EXPECT_EQ(captured.Contains("Failed to resync tiered chunk="), !c.want_done);
      continue;
    }
    std::string expect(static_cast<size_t>(2 * kHalf), '\0');
    for (size_t h = 0; h < c.want_halves.size(); ++h)
      if (c.want_halves[h]) expect.replace(h * kHalf, kHalf, want, h * kHalf, kHalf);
    EXPECT_TRUE(ReadFile(peer_file) == expect);
    // Only a read of a block the master holds carries the S3 placement.
    EXPECT_EQ(g.Logged("tier read off=0 strip=" + std::to_string(c.block_size)),
              c.blocks.count(0) != 0 && c.blocks.at(0) != BS::kErased);
  }
}

// k = 2 with EC blocks of 3 KiB: a 1 MiB cache block is two whole pieces of
// each osd's file but no whole stripe rows, and row 170 (the files' bytes
// from 522240 to 525312) is shared by blocks 0 and 1. With block 0 empty
// and block 1 filled, nothing is skipped: the peer gets its bytes of the
// shared row in front of offset 512 KiB too, and block 1 its mark.
TEST(ECResyncJob, ATieredChunkOfBlocksInsideRowsKeepsTheSharedRows) {
  using BS = tiering::details::Meta::BlockStatus;
  Group g;
  const std::string want = g.AddChunk("0C08", 2 << 20, 0, 19, 3072);
  const std::string peer_file = g.Ec(3) + "/" + g.rel;
  std::ofstream(peer_file) << "kept";
  TieredMaster t(g, "0C08", 1 << 20, {{1, BS::kFilled}}, 0);
  {
    ECResyncer r(&g.env);
    ECResyncJob* job = g.Run(r);
    ASSERT_NE(job, nullptr);
    OssECResyncJobStats st;
    job->job_stats(st);
    EXPECT_EQ(st.status, RESYNC_JOB_DONE);
  }
  const std::string got = ReadFile(peer_file);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got.compare(522240, 3072, want, 522240, 3072) == 0) << "the shared row";
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(g.Logged("tier read off=524288 strip=1048576")) << "block 1 is read under its status";
  std::lock_guard lk(g.m);
  bool marked = false;
  for (const std::string& l : g.log)
    if (l.rfind("tiered off=524288 ", 0) == 0) marked = l.find(" st=8 ") != std::string::npos;
  EXPECT_TRUE(marked);
}

TEST(ECResyncer, MarksAndAborts) {
  Group g;
  ECResyncer r(&g.env);
  // A marked pair is not started again; a pair without a mark is not
  // aborted; only disk errors abort.
  {
    std::lock_guard lk(g.m);
    g.marked.insert(3);
  }
  EXPECT_EQ(r.StartResync(1, 3), ZarnErr_InUse);
  ASSERT_NE(r.FindJob(1, 3), nullptr);
  EXPECT_FALSE(r.CheckAndAbortResync(1, 3, ZarnErr_TryAgain));
  EXPECT_TRUE(r.CheckAndAbortResync(1, 3, ZarnErr_IoError));
  EXPECT_FALSE(r.CheckAndAbortResync(1, 2, ZarnErr_IoError));  // no mark, no job
  OssECResyncJobStats st;
  EXPECT_FALSE(r.GetJobStats(3, 1, &st));
  EXPECT_EQ(st.status, 0);
}

}  // namespace
