// A listener submits the disk read of a message that needs only that read to
// its own ring and answers when the read completes; a read that comes back
// short or failed, and every read of a listener without a ring, is read and
// answered by a worker. The bytes answered are the file's either way.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "net/message/direct_read.h"
#include "server_harness.h"
#include "support/process/child_process.h"
#include "support/test_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kReadOp = OpCodes::kReadChunk;  // the only opcode a listener tries
constexpr int kBlock = 4096;
constexpr int kBlocks = 4;
// A value from here on is answered at once, without a read: value + 1.
constexpr int32_t kAtOnce = 1000;

// The file the messages read, opened for direct reads; block i holds 'a' + i.
int g_fd = -1;
std::atomic<int> g_by_listener{0}, g_by_worker{0};

// value = the block to read, or -1 for a descriptor that fails the read.
// Answers the block's first byte, read by the ring or, on a worker, by
// itself; -2 when the block lies past the end of the file.
class BlockMsg : public SimpleIntMsg, public DirectReadMessage {
 public:
  BlockMsg() : SimpleIntMsg(kReadOp) {}
  bool PrepareNonBlocking(RespCtx&) override { return value >= kAtOnce; }
  bool PrepareDirectRead(RespCtx& ctx, Request* req) override {
    buf_ = ctx.send_buf + kBlock;
    req->fd = value < 0 ? 100000 : g_fd;
    req->buf = buf_;
    req->len = kBlock;
    req->offset = static_cast<int64_t>(value) * kBlock;
    return true;
  }
  bool DirectReadDone(int64_t result) override {
    ready_ = result == kBlock;
    return ready_;
  }
  bool Process(RespCtx& ctx) override {
    (Thread::GetCurrentThreadName().starts_with("connlis") ? g_by_listener : g_by_worker)++;
    if (value >= kAtOnce) {
      ctx.SendResponse(SimpleIntMsg(kReadOp + 1, value + 1));
      return true;
    }
    if (!ready_) {
      buf_ = ctx.send_buf + kBlock;
      const int64_t off = static_cast<int64_t>(std::max(value, 0)) * kBlock;
      ready_ = ::pread(g_fd, buf_, kBlock, off) == kBlock;
    }
    ctx.SendResponse(SimpleIntMsg(kReadOp + 1, ready_ ? buf_[0] : -2));
    return true;
  }

 private:
  char* buf_ = nullptr;
  bool ready_ = false;
};

uint64_t ServedByRing(ServerHarness& srv) { return srv.Sum(&TCPServerV2::NumServedByRing); }

// Served by a worker only, which answers value + 1 once the test lets it.
constexpr uint16_t kHoldOp = 2019;
std::atomic<bool> g_hold_go{false};
std::atomic<int> g_holding{0};
class HoldMsg : public SimpleIntMsg {
 public:
  HoldMsg() : SimpleIntMsg(kHoldOp) {}
  bool Process(RespCtx& ctx) override {
    g_holding++;
    while (!g_hold_go.load()) std::this_thread::sleep_for(1ms);
    ctx.SendResponse(SimpleIntMsg(kHoldOp + 1, value + 1));
    return true;
  }
};

uint64_t LevelKept(ServerHarness& srv) { return srv.Sum(&TCPServerV2::NumLevelKept); }

struct Ring : testing::Test {
  void SetUp() override {
    const std::string path = dir / "blocks";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kBlocks; i++) {
      const std::string b(kBlock, static_cast<char>('a' + i));
      ASSERT_EQ(pwrite(fd, b.data(), b.size(), static_cast<off_t>(i) * kBlock), kBlock);
    }
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    g_fd = open(path.c_str(), O_RDONLY | O_DIRECT);
    // A file system without direct reads (tmpfs) reads through the cache.
    if (g_fd < 0) g_fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(g_fd, 0);
    g_by_listener = g_by_worker = 0;
  }
  void TearDown() override {
    srv.reset();
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
  }
  void Start(uint32_t depth, int listeners = 2) {
    static uint32_t s_depth;
    s_depth = depth;
    // 8 KiB of send buffer and more: a block after a block of head room.
    srv = std::make_unique<ServerHarness>(listeners, 0, 64 * 1024, std::list<NicAddress>{},
                                          [](ServerSettings& s) { s.listener_ring_depth.store(s_depth); });
    srv->factory.RegisterRequest(kReadOp, &MakeNetMessage<BlockMsg>);
    srv->factory.RegisterRequest(kHoldOp, &MakeNetMessage<HoldMsg>);
  }
  TestDir dir;
  std::unique_ptr<ServerHarness> srv;
};

TEST_F(Ring, ReadsCompletedInTheRingAreAnsweredByTheListener) {
  Start(4);
  TestClient c(srv->port());
  constexpr int kRounds = 5;
  for (int r = 0; r < kRounds; r++)
    for (int i = 0; i < kBlocks; i++) ASSERT_EQ(c.Ping(i, kReadOp), 'a' + i) << i;
  EXPECT_EQ(g_by_listener.load(), kRounds * kBlocks);
  EXPECT_EQ(g_by_worker.load(), 0);
  EXPECT_TRUE(WaitFor([&] { return ServedByRing(*srv) == kRounds * kBlocks; }, 10s)) << ServedByRing(*srv);
  // Counted as the worker would have, once per request.
  const HighResolutionCidrStatsMap s = srv->normal_q->TakeStatsSample();
  ASSERT_TRUE(s.raw_vals.count(-1));
  EXPECT_EQ(s.raw_vals.at(-1).work_reqs, static_cast<uint64_t>(kRounds * kBlocks));
  EXPECT_EQ(srv->app.failures.load(), 0);
}

TEST_F(Ring, ShortOrFailedReadsAndNoRingGoToAWorker) {
  struct Case {
    const char* name;
    uint32_t depth;
    int32_t block;
    int32_t answer;
  };
  const Case cases[] = {
      {"past the end of the file", 4, kBlocks, -2},
      {"a descriptor the read fails on", 4, -1, 'a'},
      {"no ring", 0, 2, 'c'},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    srv.reset();
    g_by_listener = g_by_worker = 0;
    Start(k.depth);
    TestClient c(srv->port());
    EXPECT_EQ(c.Ping(k.block, kReadOp), k.answer);
    EXPECT_EQ(g_by_worker.load(), 1);
    EXPECT_EQ(g_by_listener.load(), 0);
    EXPECT_EQ(ServedByRing(*srv), 0u);
    // The connection serves on; with a ring, through it again.
    ASSERT_TRUE(srv->WaitIdleConns(1));
    EXPECT_EQ(c.Ping(1, kReadOp), 'b');
    EXPECT_EQ(g_by_listener.load() + g_by_worker.load(), 2);
    const uint64_t by_ring = k.depth != 0 ? 1 : 0;
    EXPECT_TRUE(WaitFor([&] { return ServedByRing(*srv) == by_ring; }, 10s)) << ServedByRing(*srv);
    EXPECT_EQ(srv->app.failures.load(), 0);
  }
}

// A connection answered at once waits level-triggered; one whose read goes
// to the ring, or to a worker, waits out of the listener's set meanwhile and
// comes back one-shot. Every answer is right whichever road came before.
TEST_F(Ring, OneConnectionTakesEveryRoadInTurn) {
  Start(4);
  struct Step {
    const char* road;
    int32_t value;
    int32_t answer;
  };
  const Step steps[] = {
      {"at once, from one-shot", kAtOnce, kAtOnce + 1},
      {"at once, level-armed", kAtOnce + 2, kAtOnce + 3},
      {"ring, from level-armed", 1, 'b'},
      {"at once, after the ring", kAtOnce + 4, kAtOnce + 5},
      {"ring read that fails, to a worker, from level-armed", -1, 'a'},
      {"at once, after the worker", kAtOnce + 6, kAtOnce + 7},
      {"at once, level-armed again", kAtOnce + 8, kAtOnce + 9},
      {"past the end of the file, to a worker, from level-armed", kBlocks, -2},
      {"ring, after the worker", 3, 'd'},
  };
  TestClient c(srv->port());
  for (const Step& k : steps) {
    SCOPED_TRACE(k.road);
    // A worker that answered may take a request already waiting itself;
    // each step is meant for the listener.
    ASSERT_TRUE(srv->WaitIdleConns(1));
    ASSERT_EQ(c.Ping(k.value, kReadOp), k.answer);
  }
  EXPECT_EQ(g_by_worker.load(), 2);
  EXPECT_EQ(g_by_listener.load(), 7);
  EXPECT_TRUE(WaitFor([&] { return ServedByRing(*srv) == 2; }, 10s)) << ServedByRing(*srv);
  // Only the two answers given at once right after one given at once found
  // the connection armed already.
  EXPECT_EQ(LevelKept(*srv), 2u);

  // All of them in one write: each comes round after the one before it is
  // answered, whatever road that one took.
  char buf[1024];
  size_t len = 0;
  for (const Step& k : steps) {
    SimpleIntMsg req(kReadOp, k.value);
    req.header.aux16 = 1;
    len += req.EncodeMessage(buf + len, sizeof(buf) - len).length();
  }
  ASSERT_TRUE(srv->WaitIdleConns(1));
  c.SendRaw(buf, len);
  for (const Step& k : steps) {
    SCOPED_TRACE(k.road);
    EXPECT_EQ(ReadPingAnswer(*c.sock, kReadOp), k.answer);
  }
  EXPECT_EQ(g_by_listener.load() + g_by_worker.load(), 2 * 9);

  // Left level-armed by an answer given at once, then closed by the peer:
  // the listener sees the end and lets the connection go.
  ASSERT_TRUE(srv->WaitIdleConns(1));
  ASSERT_EQ(c.Ping(kAtOnce + 10, kReadOp), kAtOnce + 11);
  ASSERT_TRUE(srv->WaitIdleConns(1));
  c.sock.reset();
  EXPECT_TRUE(srv->WaitIdleConns(0));
  EXPECT_EQ(srv->app.failures.load(), 0);
}

// A connection left level-armed by an answer given at once raises no event
// while a worker or the ring holds it, though its next request is waiting:
// the listener would spin on it, and read it under the worker.
TEST_F(Ring, NoEventComesForAConnectionAWorkerOrTheRingHolds) {
  Start(4, 1);  // one listener: the second client's answer says it looked
  g_hold_go = false;
  g_holding = 0;
  TestClient c(srv->port()), other(srv->port());
  auto send_pair = [&](uint16_t op, int32_t first, int32_t second) {
    char buf[256];
    size_t len = 0;
    for (auto [o, v] : {std::pair{op, first}, std::pair{kReadOp, second}}) {
      SimpleIntMsg req(o, v);
      req.header.aux16 = 1;
      len += req.EncodeMessage(buf + len, sizeof(buf) - len).length();
    }
    c.SendRaw(buf, len);
  };
  auto stray = [&] { return srv->listeners[0]->NumStrayEvents(); };

  ASSERT_EQ(c.Ping(kAtOnce, kReadOp), kAtOnce + 1);  // level-armed from here
  ASSERT_TRUE(srv->WaitIdleConns(2));
  send_pair(kHoldOp, 7, kAtOnce + 2);
  ASSERT_TRUE(WaitFor([&] { return g_holding.load() == 1; }, 10s));
  // The listener has been round its wait since the waiting request came.
  EXPECT_EQ(other.Ping(kAtOnce + 4, kReadOp), kAtOnce + 5);
  EXPECT_EQ(stray(), 0u);
  g_hold_go = true;
  EXPECT_EQ(ReadPingAnswer(*c.sock, kHoldOp), 8);
  EXPECT_EQ(ReadPingAnswer(*c.sock, kReadOp), kAtOnce + 3);

  // The same through the ring: its read's completion is a later batch than
  // the one that saw the waiting request arrive.
  ASSERT_TRUE(srv->WaitIdleConns(2));
  ASSERT_EQ(c.Ping(kAtOnce + 6, kReadOp), kAtOnce + 7);
  ASSERT_TRUE(srv->WaitIdleConns(2));
  send_pair(kReadOp, 2, kAtOnce + 8);
  EXPECT_EQ(ReadPingAnswer(*c.sock, kReadOp), 'c');
  EXPECT_EQ(ReadPingAnswer(*c.sock, kReadOp), kAtOnce + 9);
  EXPECT_EQ(stray(), 0u);
  EXPECT_TRUE(WaitFor([&] { return ServedByRing(*srv) == 1; }, 10s)) << ServedByRing(*srv);
  EXPECT_EQ(srv->app.failures.load(), 0);
}

}  // namespace
