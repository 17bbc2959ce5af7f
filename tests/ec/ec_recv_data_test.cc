// A peer's streamed read answer received over a real socket pair, with the
// peer node's pool replaced by one that counts what comes back to it: every
// socket must be returned or invalidated exactly once, to the pool it was
// taken from (the sync pool, or the node's own pool when it has no sync
// pool).
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ec/ec_io_helper.h"
#include "net/server/node_conn_pool.h"
#include "net/sock/standard_socket.h"
#include "nodes/node.h"
#include "nodes/test_nics.h"
#include "support/log_capture.h"

namespace {

class CountingPool : public NodeConnPool {
 public:
  using NodeConnPool::NodeConnPool;
  ~CountingPool() override {
    for (Socket* s : released) delete s;
  }
  void ReleaseSocket(Socket* sock) override { released.push_back(sock); }
  void InvalidateSock(Socket* sock) override {
    invalidated.push_back(sock);
    delete sock;
  }
  std::vector<Socket*> released;
  std::vector<Socket*> invalidated;
};

std::string Word(int64_t v) {
  std::string w(8, '\0');
  for (int i = 0; i < 8; ++i) w[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
  return w;
}

std::string Piece(size_t n, char fill) { return Word(static_cast<int64_t>(n)) + std::string(n, fill); }

// The peer node, its counting pool (as its sync pool, else as its only
// pool) and one connected socket pair: `ours` is what the receive gets, the
// other end plays the peer.
struct Rig {
  explicit Rig(bool sync = true) {
    std::list<NicAddress> nics{TestNic("127.0.0.1")};
    node = std::make_shared<Node>("peer", 9, 0, 1, nics, nullptr);
    pool = new CountingPool(*node, 1, nics, std::make_shared<std::list<NicAddress>>());
    node->sync_pool.reset();
    (sync ? node->sync_pool : node->conn_pool).reset(pool);
    StandardSocket* a = nullptr;
    StandardSocket* b = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
    ours = a;
    peer.reset(b);
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(peer->Send(bytes.data(), bytes.size(), 0), static_cast<int64_t>(bytes.size()));
  }
  size_t Returns() const { return pool->released.size() + pool->invalidated.size(); }

  std::shared_ptr<Node> node;
  CountingPool* pool = nullptr;
  Socket* ours = nullptr;
  std::unique_ptr<StandardSocket> peer;
};

}  // namespace

TEST(ECRecvData, AnswersAndWhereTheSocketGoes) {
  struct Case {
    const char* name;
    std::string stream;  // what the peer sends (then it keeps the connection open)
    int64_t count;
    int64_t result;
    bool released;  // else invalidated
    std::string log;
    bool hang_up = false;  // the peer closes after its stream
  };
  const Case cases[] = {
      {"two pieces then the end", Piece(4096, 'a') + Piece(4096, 'b') + Word(0), 8192, 8192, true, ""},
      {"empty answer", Word(0), 8192, 0, true, ""},
      {"a byte beyond the buffer", Piece(4096, 'a') + Piece(4096, 'b') + Piece(1, 'c'), 8192, -1, false,
       "Possible buffer overflow peer="},
      {"a length that would wrap the sum", Piece(16, 'a') + Word(INT64_MAX), 8192, -1, false,
       "Possible buffer overflow peer="},
      {"the peer's error", Word(-31), 8192, -31, true, "Length=-31 is unexpected peer="},
      {"an error after data", Piece(10, 'a') + Word(-14), 8192, -14, true, "Length=-14 is unexpected peer="},
      {"a timeout inside the answer", Piece(10, 'a'), 8192, -3, false, "Failed to recv data peer=oss.peer.9"},
      {"a piece cut short", Word(100) + std::string(10, 'x'), 8192, -3, false, "Failed to recv data peer=", true},
  };
  for (bool sync : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sync ? ", sync pool" : ", no sync pool"));
      Rig rig(sync);
      rig.node->type = NODETYPE_Oss;
      LogCapture log(LogWarn);
      rig.Send(c.stream);
      if (c.hang_up) rig.peer.reset();
      std::vector<char> buf(static_cast<size_t>(c.count));
      Socket* sock = rig.ours;
      EXPECT_EQ(ECIOHelper::AlignReadRecvData(rig.node, sock, buf.data(), c.count, 100), c.result);
      EXPECT_EQ(sock, nullptr);
      EXPECT_EQ(rig.Returns(), 1u);
      if (c.released) {
        ASSERT_EQ(rig.pool->released.size(), 1u);
        EXPECT_EQ(rig.pool->released[0], rig.ours);
      } else {
        ASSERT_EQ(rig.pool->invalidated.size(), 1u);
        EXPECT_EQ(rig.pool->invalidated[0], rig.ours);
      }
      if (!c.log.empty()) {
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
      }
      if (c.result == 8192) {
        EXPECT_EQ(std::string(buf.data(), 4096), std::string(4096, 'a'));
        EXPECT_EQ(std::string(buf.data() + 4096, 4096), std::string(4096, 'b'));
      }
    }
}

TEST(ECRecvData, PlainReceiveLeavesTheSocketToItsCaller) {
  Rig rig;
  rig.Send(Piece(3, 'x') + Piece(2, 'y') + Word(0) + Word(-22));
  char buf[5];
  auto [n, dropped] = ECIOHelper::ReadRecvData(rig.node, rig.ours, buf, sizeof(buf), 100);
  EXPECT_EQ(n, 5);
  EXPECT_FALSE(dropped);
  EXPECT_EQ(std::string(buf, 5), "xxxyy");
  // The next answer on the same connection starts cleanly.
  auto [err, dropped2] = ECIOHelper::ReadRecvData(rig.node, rig.ours, buf, sizeof(buf), 100);
  EXPECT_EQ(err, -22);
  EXPECT_FALSE(dropped2);
  EXPECT_EQ(rig.Returns(), 0u);
  // A failure throws to the caller, who still holds the socket.
  EXPECT_THROW(ECIOHelper::ReadRecvData(rig.node, rig.ours, buf, sizeof(buf), 50), SocketException);
  EXPECT_EQ(rig.Returns(), 0u);
  delete rig.ours;
}
