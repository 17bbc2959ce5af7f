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

// The file the messages read, opened for direct reads; block i holds 'a' + i.
int g_fd = -1;
std::atomic<int> g_by_listener{0}, g_by_worker{0};

// value = the block to read, or -1 for a descriptor that fails the read.
// Answers the block's first byte, read by the ring or, on a worker, by
// itself; -2 when the block lies past the end of the file.
class BlockMsg : public SimpleIntMsg, public DirectReadMessage {
 public:
  BlockMsg() : SimpleIntMsg(kReadOp) {}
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

uint64_t ServedByRing(ServerHarness& srv) {
  uint64_t n = 0;
  for (auto& l : srv.listeners) n += l->NumServedByRing();
  return n;
}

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
  void Start(uint32_t depth) {
    static uint32_t s_depth;
    s_depth = depth;
    // 8 KiB of send buffer and more: a block after a block of head room.
    srv = std::make_unique<ServerHarness>(2, 0, 64 * 1024, std::list<NicAddress>{},
                                          [](ServerSettings& s) { s.listener_ring_depth.store(s_depth); });
    srv->factory.RegisterRequest(kReadOp, &MakeNetMessage<BlockMsg>);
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

}  // namespace
