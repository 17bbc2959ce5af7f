// Erasure-coded writes end to end through real daemons on one mgr stand-in,
// checked file by file: two clients write about 200 ranges (aligned, head
// only, tail only, inside one block, across stripes; start index 0 and not
// 0) while the test keeps a shadow copy of every chunk; then every osd's
// chunk file must equal what the test's own placement and ISA-L encode give
// (ec_shadow.h), with the three EC attributes, zero-length shares included.
// Layouts: 4+2 over six daemons, and 2+1 over three daemons with two osds
// each (a master and a slave on one daemon), there with 16 KiB worker
// buffers so that writes take several loops. Then, on the same cluster, the
// read step decoding around a slave in warning, and a write refused when
// more than m osds are unusable. One cluster start per TEST.
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/socket_tk.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/daemon/ec_shadow.h"
#include "support/process/ec_layout.h"
#include "support/test_seed.h"
#include "tools/common/ec_write_client.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kBs = 4096;

PathInfo ThePath() {
  PathInfo p;
  p.ownerId = 0;
  p.parentEntryId = "ecparent";
  return p;
}

std::string ChunkFilePath(const ECLayout& l, DaemonCluster& c, uint16_t osd, const std::string& chunk) {
  auto [d, n] = l.Where(osd);
  PathInfo p = ThePath();
  return c.daemon(static_cast<size_t>(d)).osd(n) + "/ec/" + StorageTk::GetFileChunkPath(&p, chunk);
}

template <class T>
bool Attr(const std::string& path, const char* name, T* out) {
  return getxattr(path.c_str(), name, out, sizeof(T)) == static_cast<ssize_t>(sizeof(T));
}

// One chunk the test writes: its group, start index and shadow.
struct ShadowedChunk {
  std::string name;
  const ECLayoutGroup* group;
  ECShadowChunk shadow;
};

// Compares every osd's file of `c` with the shadow and checks its
// attributes; `skip` is an osd whose file is not expected to follow.
void ExpectChunkFiles(const ECLayout& l, DaemonCluster& cluster, const ShadowedChunk& c, uint16_t skip = 0) {
  const int n = c.group->k + c.group->m;
  for (int col = 0; col < n; col++) {
    uint16_t osd = c.group->osds[static_cast<size_t>(c.shadow.PositionOf(col))];
    if (osd == skip) continue;
    std::string path = ChunkFilePath(l, cluster, osd, c.name);
    SCOPED_TRACE(c.name + " column " + std::to_string(col) + " osd " + std::to_string(osd) + " " + path);
    std::string actual = ReadWholeFile(path);
    EXPECT_EQ(CompareColumnFile(actual, c.shadow.ColumnFile(col)), "");
    int64_t eof = -1, bs = -1;
    uint32_t start = 0xFFFFFFFF;
    EXPECT_TRUE(Attr(path, "user.zarn.eof", &eof) && eof == c.shadow.eof()) << eof << " vs " << c.shadow.eof();
    EXPECT_TRUE(Attr(path, "user.zarn.blocksize", &bs) && bs == c.shadow.bs()) << bs;
    EXPECT_TRUE(Attr(path, "user.zarn.startindex", &start) && start == c.shadow.start_index()) << start;
  }
}

// A range of one of the shapes the checks want, inside stripes [s0, s0+8).
struct Range {
  int64_t off, cnt;
};

Range PickRange(std::mt19937& rng, int kind, int64_t width, int64_t s0) {
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  int64_t s = s0 + pick(0, 5), n = pick(1, 2);
  switch (kind) {
    case 0:  // aligned: whole stripes
      return {s * width, n * width};
    case 1: {  // head only: starts inside a stripe, ends on a boundary
      int64_t x = pick(1, width - 1);
      return {s * width + x, n * width - x};
    }
    case 2:  // tail only: starts on a boundary, ends inside a stripe
      return {s * width, (n - 1) * width + pick(1, width - 1)};
    case 3: {  // inside one block
      int64_t c = pick(0, width / kBs - 1), x = pick(0, kBs - 2);
      return {s * width + c * kBs + x, pick(1, kBs - x - 1)};
    }
    default: {  // across stripes, both ends inside one
      int64_t x = pick(1, width - 1);
      return {s * width + x, n * width + pick(1, width - 1) - x};
    }
  }
}

std::string RandomBytes(std::mt19937& rng, int64_t n) {
  std::string b(static_cast<size_t>(n), '\0');
  for (auto& ch : b) ch = static_cast<char>(rng());
  return b;
}

struct LayoutRun {
  const char* name;
  std::function<ECLayout()> make;
  std::vector<std::string> daemon_args;
  // Client i writes to group groups[i].
  std::vector<uint16_t> groups;
};

class ECWriteDaemons : public ::testing::Test {
 protected:
  // Starts the layout, or fails the test with the logs; `mgr_config` are
  // the key=value lines the stand-in hands out as the mgr's configuration,
  // `intervals` more test intervals of every daemon ("key=ms,...").
  bool Start(const LayoutRun& run, const std::string& mgr_config = "", const std::string& intervals = "") {
    layout_ = run.make();
    if (!layout_.own_addrs) std::cout << "[ INFO ] " << layout_.why_shared << "\n";
    for (DaemonOptions& o : layout_.daemons) {
      o.args.insert(o.args.end(), run.daemon_args.begin(), run.daemon_args.end());
      if (!intervals.empty())
        for (std::string& e : o.env)
          if (e.rfind("ZARN_TEST_INTERVALS=", 0) == 0) e += "," + intervals;
    }
    cluster_ = std::make_unique<DaemonCluster>(layout_.daemons);
    std::vector<std::string> keys;
    if (!mgr_config.empty()) {
      WriteFile(cluster_->dir() / "mgr_config", mgr_config);
      keys.push_back("config_file=" + cluster_->dir() / "mgr_config");
    }
    if (!cluster_->StartStandIn(layout_.Scenario(keys))) {
      ADD_FAILURE() << cluster_->why();
      return false;
    }
    if (!cluster_->StartAll(60s)) {
      ADD_FAILURE() << cluster_->why();
      return false;
    }
    // The write needs every daemon in every node list and the osd map.
    if (!cluster_->WaitMeshed(30s)) {
      ADD_FAILURE() << cluster_->why();
      return false;
    }
    return true;
  }
  uint16_t MasterPort(uint16_t group) {
    auto [d, n] = layout_.Where(layout_.Group(group)->master());
    return cluster_->daemon(static_cast<size_t>(d)).port();
  }

  ECLayout layout_;
  std::unique_ptr<DaemonCluster> cluster_;
};

TEST_F(ECWriteDaemons, RandomWritesMatchTheShadowOnEveryOsd) {
  const LayoutRun runs[] = {
      {"4+2 over six daemons", [] { return ECLayoutSixByOne(); }, {}, {1, 1}},
      {"2+1, a master and a slave on one daemon, 16 KiB worker buffers",
       [] { return ECLayoutThreeByTwo(); },
       {"worker_bufsize=16k"},
       {1, 2}},
  };
  TestSeed seed;
  for (const LayoutRun& run : runs) {
    SCOPED_TRACE(run.name);
    ASSERT_TRUE(Start(run));
    // Each client its own chunks: two per client, start indexes 0 and not 0.
    std::vector<std::vector<ShadowedChunk>> chunks(run.groups.size());
    const uint32_t starts[] = {0, 7, 2, 1};
    for (size_t c = 0; c < run.groups.size(); c++) {
      const ECLayoutGroup* g = layout_.Group(run.groups[c]);
      for (int j = 0; j < 2; j++)
        chunks[c].push_back({"chunk-" + std::to_string(c) + "-" + std::to_string(j), g,
                             ECShadowChunk(g->k, g->m, kBs, starts[(2 * c + static_cast<size_t>(j)) % 4])});
    }
    std::vector<std::string> failures(run.groups.size());
    std::vector<std::thread> clients;
    for (size_t c = 0; c < run.groups.size(); c++)
      clients.emplace_back([&, c] {
        std::mt19937 rng(seed.u32() + static_cast<unsigned>(c));
        const ECLayoutGroup* g = layout_.Group(run.groups[c]);
        const int64_t width = g->k * int64_t{kBs};
        try {
          auto sock = ConnectClient(MasterPort(g->id));
          ECWriteClient client(sock.get());
          for (int i = 0; i < 100; i++) {
            ShadowedChunk& ch = chunks[c][static_cast<size_t>(i % 2)];
            // The first write of a chunk lays down a few stripes; an
            // unaligned write across several stripes (off 1000, cnt 40000)
            // comes second.
            Range r = i < 2   ? Range{0, 3 * width + 100}
                      : i < 4 ? Range{1000, 40000}
                              : PickRange(rng, i % 5, width, 0);
            std::string bytes = RandomBytes(rng, r.cnt);
            ECWriteTarget t;
            t.group = g->id;
            t.block_size = kBs;
            t.start_index = ch.shadow.start_index();
            t.path_info = ThePath();
            t.session = static_cast<uint32_t>(10 + c);
            int64_t got = client.Write(t, ch.name, r.off, bytes.data(), r.cnt);
            if (got != r.cnt) {
              failures[c] = "write " + std::to_string(i) + " off=" + std::to_string(r.off) +
                            " cnt=" + std::to_string(r.cnt) + " answered " + std::to_string(got);
              return;
            }
            ch.shadow.Write(r.off, bytes);
          }
        } catch (const std::exception& e) {
          failures[c] = e.what();
        }
      });
    for (auto& t : clients) t.join();
    for (size_t c = 0; c < failures.size(); c++)
      EXPECT_EQ(failures[c], "") << "client " << c << "\n" << cluster_->Tails(40);
    for (const auto& list : chunks)
      for (const ShadowedChunk& ch : list) ExpectChunkFiles(layout_, *cluster_, ch);
    cluster_.reset();
  }
}

// On the six-daemon layout: a slave in consistency warning is written around
// (its file untouched, the unaligned writes decode around it in their read
// step); with m+1 osds unusable the write is refused with -3 before any read
// goes out.
TEST_F(ECWriteDaemons, DecodeModeAroundAWarnedSlaveAndRefusalBeyondM) {
  ASSERT_TRUE(Start({"4+2 over six daemons", [] { return ECLayoutSixByOne(); }, {}, {1}}));
  const ECLayoutGroup* g = layout_.Group(1);
  const int64_t width = g->k * int64_t{kBs};
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  ShadowedChunk ch{"decode-chunk", g, ECShadowChunk(g->k, g->m, kBs, 0)};
  auto sock = ConnectClient(MasterPort(1));
  ECWriteClient client(sock.get());
  ECWriteTarget t;
  t.group = 1;
  t.block_size = kBs;
  t.path_info = ThePath();
  auto write = [&](int64_t off, int64_t cnt) {
    std::string bytes = RandomBytes(rng, cnt);
    int64_t got = client.Write(t, ch.name, off, bytes.data(), cnt);
    if (got == cnt) ch.shadow.Write(off, bytes);
    return got;
  };
  ASSERT_EQ(write(0, 4 * width), 4 * width) << cluster_->Tails();
  ExpectChunkFiles(layout_, *cluster_, ch);
  {
    // The client tool's ec-write prints the answer and ends 0 for a whole write.
    std::string out = cluster_->dir() / "ec-write.out";
    Child tool(ZARN_CHUNK_BIN,
               {"--port", std::to_string(MasterPort(1)), "--parent", "ecparent", "ec-write", "tool-chunk",
                "--group", "1", "--block-size", std::to_string(kBs), "--offset", "1000", "--gen", "40000"},
               {}, out);
    EXPECT_EQ(tool.Wait(30s), 0) << ReadWholeFile(out);
    EXPECT_EQ(ReadWholeFile(out), "40000\n");
  }

  // Osd 3 (column 2, a data column) goes to warning: the master must not
  // send it anything, and unaligned writes rebuild its blocks in the read step.
  std::string warned = ChunkFilePath(layout_, *cluster_, 3, ch.name);
  std::string before = ReadWholeFile(warned);
  // The master must have taken the new state before the next write. Any
  // change of the osd is not enough: a late update from an earlier exchange
  // (pend to up, say) logs the same osd, and a write sent after it would still
  // reach the osd. Wait for the line that ends in the asked state.
  auto state_taken = [&](size_t mark, uint16_t osd, const std::string& to) {
    const std::string who = ":" + std::to_string(osd) + " from=";
    const std::string where = " to=" + to;
    return WaitFor(
        [&] {
          std::string log = cluster_->daemon(0).Log();
          if (mark > log.size()) return false;
          for (size_t at = log.find(who, mark); at != std::string::npos; at = log.find(who, at + 1)) {
            size_t end = log.find('\n', at);
            std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.find(where) != std::string::npos) return true;
          }
          return false;
        },
        10s);
  };
  // What the master logged about an osd since the mark, for a failure.
  auto state_lines = [&](size_t mark, uint16_t osd) {
    const std::string who = ":" + std::to_string(osd) + " ";
    std::string log = cluster_->daemon(0).Log(), out;
    for (size_t at = log.find(who, std::min(mark, log.size())); at != std::string::npos;
         at = log.find(who, at + 1)) {
      size_t begin = log.rfind('\n', at);
      size_t end = log.find('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      out += log.substr(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
      at = end == std::string::npos ? log.size() - 1 : end;
    }
    return out;
  };
  size_t mark = cluster_->daemon(0).LogMark();
  ASSERT_TRUE(cluster_->Control("osd_state=3:0:2"));
  // Now and then the master takes osd 3 as dirty instead (its resync mark
  // reaches the state table first): a dirty osd is a member of the writes,
  // so then every osd must match instead. Which one wins is an open
  // question of the state exchange, not of the write path.
  bool warned_taken = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string lines = state_lines(mark, 3);
        warned_taken = lines.find("to=up/warning") != std::string::npos;
        return warned_taken || lines.find("to=up/dirty") != std::string::npos;
      },
      10s))
      << state_lines(mark, 3) << cluster_->daemon(0).Tail(40);
  if (!warned_taken) std::cerr << "osd 3 was taken as dirty, not warning:\n" << state_lines(mark, 3);
  const Range ranges[] = {{100, 3000}, {width + 5000, 2 * width}, {2 * width + 2 * kBs + 10, 100}};
  for (const Range& r : ranges) EXPECT_EQ(write(r.off, r.cnt), r.cnt) << r.off << "\n" << cluster_->Tails(40);
  if (warned_taken) {
    EXPECT_EQ(ReadWholeFile(warned), before) << "the warned osd's file changed";
    ExpectChunkFiles(layout_, *cluster_, ch, 3);
  } else {
    ExpectChunkFiles(layout_, *cluster_, ch);
  }

  // Three osds unusable (down): three of six, more than m. Refused with -3
  // and no read step. Osd 3 goes down too: a dirty osd 3 is resynced by the
  // master and usable again by now.
  mark = cluster_->daemon(0).LogMark();
  ASSERT_TRUE(cluster_->Control("osd_state=3:2:2"));
  ASSERT_TRUE(cluster_->Control("osd_state=4:2:2"));
  ASSERT_TRUE(cluster_->Control("osd_state=5:2:2"));
  ASSERT_TRUE(state_taken(mark, 3, "down/") && state_taken(mark, 4, "down/") && state_taken(mark, 5, "down/"))
      << cluster_->daemon(0).Tail(40);
  // A resync of osd 3 still reading stops at the abort that its osd's fall
  // brings; its last reads come before the marks.
  auto count = [&](const std::string& text) {
    const std::string log = cluster_->daemon(0).Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor(
      [&] { return count("Resync enter local_osd=1 peer_osd=3") == count("Resync exit local_osd=1 peer_osd=3"); },
      30s));
  std::vector<size_t> marks;
  for (size_t i = 0; i < cluster_->size(); i++) marks.push_back(cluster_->daemon(i).LogMark());
  std::string bytes = RandomBytes(rng, 100);
  EXPECT_EQ(client.Write(t, ch.name, 10, bytes.data(), 100), -3) << cluster_->daemon(0).Tail(40);
  for (size_t i = 1; i < cluster_->size(); i++)
    EXPECT_FALSE(cluster_->daemon(i).LogHasAfter(marks[i], "Received read msg=")) << cluster_->daemon(i).Tail(40);
}

// Fast commit through real daemons, 2+1 with a master and a slave on one
// daemon: a write inside one block leaves one data column without a share,
// and that slave gets its head only with the commit, writes at once and
// raises its end of file. Start index 0 puts that column on the master's
// own daemon (osd 2), start index 2 on the other daemon (osd 3). Every
// osd's file and attributes must follow the shadow.
TEST_F(ECWriteDaemons, FastCommitDeferredSlavesWriteTheirShare) {
  ASSERT_TRUE(
      Start({"2+1 with fast commit", [] { return ECLayoutThreeByTwo(); }, {}, {1}}, "enable_fast_rpc=true\n"));
  const ECLayoutGroup* g = layout_.Group(1);
  const int64_t width = g->k * int64_t{kBs};
  TestSeed seed;
  std::mt19937 rng(seed.u32());
  auto sock = ConnectClient(MasterPort(1));
  ECWriteClient client(sock.get());
  const size_t mark = cluster_->daemon(0).LogMark();
  for (uint32_t start : {0u, 2u}) {
    SCOPED_TRACE("start index " + std::to_string(start));
    ShadowedChunk ch{"fast-" + std::to_string(start), g, ECShadowChunk(g->k, g->m, kBs, start)};
    ECWriteTarget t;
    t.group = 1;
    t.block_size = kBs;
    t.start_index = start;
    t.path_info = ThePath();
    // Whole stripes first, then writes inside one block of data column 0
    // (column 1 gets no share) and of column 1, and an unaligned one.
    const Range ranges[] = {{0, 3 * width},           {10, 1000},
                            {width + 100, kBs - 200}, {2 * width + kBs + 5, 300},
                            {3 * width + 7, 50},      {width - 3, width + 9}};
    for (const Range& r : ranges) {
      std::string bytes = RandomBytes(rng, r.cnt);
      ASSERT_EQ(client.Write(t, ch.name, r.off, bytes.data(), r.cnt), r.cnt) << r.off << "\n"
                                                                             << cluster_->Tails(40);
      ch.shadow.Write(r.off, bytes);
    }
    ExpectChunkFiles(layout_, *cluster_, ch);
    // A new chunk whose one write lies inside one block: the column without
    // a share still gets its block file, empty, with its attributes.
    ShadowedChunk small{"fastsmall-" + std::to_string(start), g, ECShadowChunk(g->k, g->m, kBs, start)};
    std::string bytes = RandomBytes(rng, 1000);
    ASSERT_EQ(client.Write(t, small.name, 10, bytes.data(), 1000), 1000) << cluster_->Tails(40);
    small.shadow.Write(10, bytes);
    ExpectChunkFiles(layout_, *cluster_, small);
  }
  EXPECT_TRUE(cluster_->daemon(0).LogHasAfter(mark, "Skip send msg header flag_fast_rpc=true osd index="))
      << cluster_->daemon(0).Tail(40);
}

// More concurrent EC writes than the daemons have workers, in the layout
// where a master and one of its slaves share a daemon (group 1: osds 1 and
// 2 on daemon 0) and a daemon serves a master of one group and a slave of
// another (daemon 1: osd 3 of group 1, master osd 4 of group 2). A short
// word wait turns any worker held too long into a failed write rather than
// a hang: every write ends with its count or a clear error, every daemon
// stays up and serves a good write after the load, and every chunk whose
// writes all succeeded matches the shadow on every osd.
TEST_F(ECWriteDaemons, MoreConcurrentWritesThanWorkersOnASharedDaemon) {
  constexpr int kClientsPerGroup = 6;
  constexpr int kWrites = 12;
  ASSERT_TRUE(Start({"2+1, two workers per osd queue",
                     [] { return ECLayoutThreeByTwo(); },
                     {"nr_workers=2", "nr_work_queues=1"},
                     {1, 2}},
                    "", "ec_word_wait=2000"));
  for (size_t i = 0; i < cluster_->size(); i++)
    ASSERT_TRUE(cluster_->daemon(i).LogHasAfter(0, "nr_work_queues=1 nr_workers=2 "))
        << cluster_->daemon(i).Tail(20);
  struct Client {
    std::vector<ShadowedChunk> chunks;
    std::vector<int64_t> answers;
    std::string failure;
    bool all_good = true;
  };
  std::vector<Client> clients(2 * kClientsPerGroup);
  for (size_t c = 0; c < clients.size(); c++) {
    const ECLayoutGroup* g = layout_.Group(c < kClientsPerGroup ? 1 : 2);
    clients[c].chunks.push_back({"load-" + std::to_string(c), g, ECShadowChunk(g->k, g->m, kBs, c % 3)});
  }
  TestSeed seed;
  std::vector<std::thread> threads;
  for (size_t c = 0; c < clients.size(); c++)
    threads.emplace_back([&, c] {
      Client& me = clients[c];
      ShadowedChunk& ch = me.chunks[0];
      std::mt19937 rng(seed.u32() + static_cast<unsigned>(c));
      const int64_t width = ch.group->k * int64_t{kBs};
      try {
        auto sock = ConnectClient(MasterPort(ch.group->id));
        // Each write is answered within a few word waits or it hangs.
        ECWriteClient client(sock.get(), 30000);
        ECWriteTarget t;
        t.group = ch.group->id;
        t.block_size = kBs;
        t.start_index = ch.shadow.start_index();
        t.path_info = ThePath();
        t.session = static_cast<uint32_t>(100 + c);
        for (int i = 0; i < kWrites; i++) {
          Range r = i == 0 ? Range{0, 4 * width} : PickRange(rng, i % 5, width, 0);
          std::string bytes = RandomBytes(rng, r.cnt);
          int64_t got = client.Write(t, ch.name, r.off, bytes.data(), r.cnt);
          me.answers.push_back(got);
          if (got == r.cnt)
            ch.shadow.Write(r.off, bytes);
          else
            me.all_good = false;
        }
      } catch (const std::exception& e) {
        me.failure = e.what();
      }
    });
  for (auto& t : threads) t.join();
  int good = 0, failed = 0;
  for (size_t c = 0; c < clients.size(); c++) {
    EXPECT_EQ(clients[c].failure, "") << "client " << c << "\n" << cluster_->Tails(40);
    for (int64_t a : clients[c].answers) {
      if (a > 0) {
        good++;
        continue;
      }
      failed++;
      // A failure is an answer the client can act on: the group could not
      // take the write (-3) or the chunk waits for its redo (-22).
      EXPECT_TRUE(a == -3 || a == -22) << "client " << c << " answered " << a;
    }
  }
  std::cout << "[ INFO ] " << good << " writes answered their count, " << failed << " failed\n";
  for (size_t i = 0; i < cluster_->size(); i++) EXPECT_TRUE(cluster_->daemon(i).Running()) << "daemon " << i;
  // The daemons still serve: a fresh chunk on each group lands byte for byte.
  for (uint16_t gid : {1, 2}) {
    const ECLayoutGroup* g = layout_.Group(gid);
    ShadowedChunk ch{"after-" + std::to_string(gid), g, ECShadowChunk(g->k, g->m, kBs, 0)};
    auto sock = ConnectClient(MasterPort(gid));
    ECWriteClient client(sock.get());
    ECWriteTarget t;
    t.group = gid;
    t.block_size = kBs;
    t.path_info = ThePath();
    std::string bytes(3 * g->k * kBs + 123, 'a');
    ASSERT_EQ(client.Write(t, ch.name, 0, bytes.data(), static_cast<int64_t>(bytes.size())),
              static_cast<int64_t>(bytes.size()))
        << cluster_->Tails(40);
    ch.shadow.Write(0, bytes);
    ExpectChunkFiles(layout_, *cluster_, ch);
  }
  for (const Client& c : clients)
    if (c.all_good && c.failure.empty()) ExpectChunkFiles(layout_, *cluster_, c.chunks[0]);
}

}  // namespace
