// The local node's pools and their workers over real socket pairs and a
// real named socket: each request is built by the factory the process lends
// and answered inline on the worker's thread.
#include <dirent.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_registry.h"
#include "net/message/net_message_factory.h"
#include "net/message/net_message_header.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/server/cache_conn_worker.h"
#include "net/server/channel_setup_msgs.h"
#include "net/server/local_conn_worker.h"
#include "net/server/local_node_conn_pool.h"
#include "net/server/msg_buf.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/named_socket.h"
#include "net/sock/sock_settings.h"
#include "net/sock/socket_exception.h"
#include "nodes/node.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

// Takes any payload; answers a pong carrying the payload length, or fails
// the handler when the payload starts with 'F'.
class BlobMsg : public NetMessage {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetNodeInfo;
  BlobMsg() : NetMessage(kOpcode) {}
  void EncodePayload(Encoder&) const override {}
  bool DecodePayload(const char* data, size_t length) override {
    len_ = length;
    fail_ = length > 0 && data[0] == 'F';
    return true;
  }
  bool Process(RespCtx& ctx) override {
    if (fail_) return false;
    ctx.SendResponse(MirrorPongMsg(static_cast<int32_t>(len_)));
    return true;
  }

 private:
  size_t len_ = 0;
  bool fail_ = false;
};

std::set<std::string> ThreadNames() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    out.insert(name);
  }
  closedir(d);
  return out;
}

// A request of exactly `total` bytes (header included); its payload starts
// with `first`.
std::vector<char> Blob(uint32_t total, char first = 'x') {
  std::vector<char> buf(total, 'x');
  std::vector<char> head = MsgBuf::CreateMsgBuf(MirrorPingMsg());
  std::memcpy(buf.data(), head.data(), NetMessageHeader::kLength);
  std::memcpy(buf.data(), &total, 4);
  std::memcpy(buf.data() + 16, &BlobMsg::kOpcode, 2);
  if (total > NetMessageHeader::kLength) buf[NetMessageHeader::kLength] = first;
  return buf;
}

// One request and its answer; the pong's value, or -1 when the exchange
// failed.
int64_t Exchange(Socket* s, const std::vector<char>& req) {
  try {
    s->Send(req.data(), req.size(), 0);
    char buf[256];
    uint32_t n = MsgBuf::RecvMsgBuf(s, buf, sizeof(buf), 5000);
    NetMessageHeader h;
    if (n < NetMessageHeader::kLength || !NetMessageHeader::Parse(buf, n, &h) || h.opcode != OpCodes::kMirrorPong)
      return -1;
    int32_t v;
    std::memcpy(&v, buf + NetMessageHeader::kLength, 4);
    return v;
  } catch (const SocketException&) {
    return -1;
  }
}

class LocalPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_.RegisterRequest(BlobMsg::kOpcode, &MakeNetMessage<BlobMsg>);
    RegisterChannelSetupHandlers(&factory_);
    saved_ = ProcessRegistry::Get().msg_factory.exchange(&factory_);
    NodeConnPoolEnv::Get().settings.nr_conn_socks_pernode = 256;
    node_ = std::make_unique<Node>("self", 9, 0);
    node_->type = NODETYPE_Oss;
    pool_ = std::make_unique<LocalNodeConnPool>(*node_, std::list<NicAddress>{});
  }
  void TearDown() override {
    pool_.reset();
    ProcessRegistry::Get().msg_factory.store(saved_);
    NodeConnPoolEnv::Get().settings.nr_conn_socks_pernode = 256;
  }
  Socket* Acquire(bool wait = true) { return pool_->AcquireSocket(node_.get(), {}, wait); }

  NetMessageFactory factory_;
  AbstractNetMessageFactory* saved_ = nullptr;
  std::unique_ptr<Node> node_;
  std::unique_ptr<LocalNodeConnPool> pool_;
};

TEST_F(LocalPoolTest, ReusesItsWorkerAndNeverReusesAnIndex) {
  Socket* a = Acquire();
  ASSERT_NE(a, nullptr);
  // The peer information goes first and draws no answer, so the first
  // answer read is the request's own.
  EXPECT_EQ(Exchange(a, Blob(100)), 60);
  EXPECT_TRUE(ThreadNames().count("localconnw1"));
  pool_->ReleaseSocket(a);
  EXPECT_EQ(pool_->avail_workers(), 1u);
  Socket* b = Acquire();
  EXPECT_EQ(b, a);
  EXPECT_EQ(pool_->num_workers(), 1u);
  EXPECT_EQ(Exchange(b, Blob(41)), 1);
  pool_->InvalidateSock(b);
  EXPECT_EQ(pool_->estab_workers(), 0u);
  Socket* c = Acquire();
  EXPECT_EQ(Exchange(c, Blob(40)), 0);  // the header alone
  std::set<std::string> names = ThreadNames();
  EXPECT_TRUE(names.count("localconnw2"));
  EXPECT_FALSE(names.count("localconnw1"));
  pool_->ReleaseSocket(c);
}

TEST_F(LocalPoolTest, TheCapMakesTheThirdCallerWaitOrGetNothing) {
  NodeConnPoolEnv::Get().settings.nr_conn_socks_pernode = 2;
  Socket* a = Acquire();
  Socket* b = Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Acquire(false), nullptr);
  auto third = std::async(std::launch::async, [&] { return Acquire(true); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  pool_->ReleaseSocket(b);
  EXPECT_EQ(third.get(), b);
  // An invalidation frees a slot too.
  auto fourth = std::async(std::launch::async, [&] { return Acquire(true); });
  pool_->InvalidateSock(a);
  Socket* d = fourth.get();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Exchange(d, Blob(48)), 8);
  EXPECT_EQ(pool_->estab_workers(), 2u);
  pool_->ReleaseSocket(b);
  pool_->ReleaseSocket(d);
}

// Holders of local connections may wait for requests to this very node, so
// a caller at the cap waits no longer than a connect may take, and the pool
// goes on serving once a connection comes back.
TEST_F(LocalPoolTest, AWaitAtTheCapEndsAfterTheConnectTimeout) {
  LogCapture log(LogWarn);
  NodeConnPoolEnv::Get().settings.nr_conn_socks_pernode = 1;
  std::atomic<uint32_t>& bound = SockSettings::Get().timeout_sock_conn_ms;
  const uint32_t saved = bound.load();
  bound = 100;
  Socket* a = Acquire();
  ASSERT_NE(a, nullptr);
  EXPECT_THROW(Acquire(true), SocketPoolBusyException);
  EXPECT_TRUE(log.Contains("No free local connection within the connect time-out. cap=1 waited_ms=100"))
      << log.Text();
  EXPECT_EQ(pool_->estab_workers(), 1u);
  pool_->ReleaseSocket(a);
  Socket* b = Acquire();
  EXPECT_EQ(b, a);
  EXPECT_EQ(Exchange(b, Blob(48)), 8);
  pool_->ReleaseSocket(b);
  bound = saved;
}

TEST_F(LocalPoolTest, LengthLimitAndRefusedMessages) {
  LogCapture log(LogInfo);
  struct Case {
    const char* what;
    std::vector<char> req;
    bool answered;
    const char* line;
  } cases[] = {
      {"exactly the buffer", Blob(UnixConnWorker::kBufSize), true, nullptr},
      {"one byte more", Blob(UnixConnWorker::kBufSize + 1), false,
       "Received a msg that is too large. Disconnecting to node."},
      {"handler fails", Blob(64, 'F'), false, "Failed to handle msg=GetNodeInfo peer="},
      {"no handler",
       [] {
         std::vector<char> r = Blob(40);
         uint16_t op = OpCodes::kInvalid;
         std::memcpy(r.data() + 16, &op, 2);
         return r;
       }(),
       false, "Received an invalid msg. Disconnecting to node."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Socket* s = Acquire();
    int64_t v = Exchange(s, c.req);
    if (c.answered) {
      EXPECT_EQ(v, static_cast<int64_t>(c.req.size()) - 40);
      pool_->ReleaseSocket(s);
    } else {
      EXPECT_EQ(v, -1);
      EXPECT_TRUE(WaitFor([&] { return log.Contains(c.line); }, 5s)) << log.Text();
      pool_->InvalidateSock(s);
      // The next caller is served on a new worker.
      Socket* next = Acquire();
      EXPECT_NE(next, nullptr);
      EXPECT_EQ(Exchange(next, Blob(50)), 10);
      pool_->ReleaseSocket(next);
    }
  }
}

TEST_F(LocalPoolTest, ForeignSocketsChangeNothing) {
  LogCapture log(LogErr);
  Socket* a = Acquire();
  StandardSocket* x = nullptr;
  StandardSocket* y = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &x, &y);
  pool_->ReleaseSocket(x);
  pool_->InvalidateSock(x);
  EXPECT_TRUE(log.Contains("Tried to release a socket that was not found in the pool"));
  EXPECT_TRUE(log.Contains("Tried to remove a socket that was not found in the pool"));
  EXPECT_EQ(pool_->estab_workers(), 1u);
  EXPECT_EQ(pool_->avail_workers(), 0u);
  delete x;
  delete y;
  pool_->ReleaseSocket(a);
}

TEST_F(LocalPoolTest, DestructorClosesEveryWorker) {
  LogCapture log(LogDbg);
  Socket* a = Acquire();
  Socket* b = Acquire();
  Socket* c = Acquire();
  pool_->ReleaseSocket(b);
  (void)a;
  (void)c;
  ASSERT_TRUE(WaitFor([] { return ThreadNames().count("localconnw3") != 0; }, 5s));
  pool_.reset();
  EXPECT_TRUE(log.Contains("Closing connections. size=3"));
  std::set<std::string> names = ThreadNames();
  for (const char* n : {"localconnw1", "localconnw2", "localconnw3"}) EXPECT_FALSE(names.count(n)) << n;
}

// A worker whose buffers could not be had must not serve: the holder of
// the client end sees the connection close and the thread ends.
class NoBufferWorker : public LocalConnWorker {
 public:
  NoBufferWorker() : LocalConnWorker("9", {}) {}
  void InitBuffers() override {}
};

TEST_F(LocalPoolTest, AWorkerWithoutBuffersEndsBeforeServing) {
  NoBufferWorker w;
  w.Start();
  EXPECT_EQ(Exchange(w.client_endpoint(), Blob(60)), -1);
  EXPECT_TRUE(w.TimedJoin(5000));
}

// The named worker's loop over a named socket the test connects itself.
TEST_F(LocalPoolTest, NamedWorkerServesItsSocket) {
  TestDir dir;
  std::string path = dir.path() + "/pool.sock";
  NamedSocket listener(path, {});
  listener.BindToPath();
  listener.Listen();
  CacheConnWorker w("1", path, {});
  EXPECT_EQ(w.client_endpoint()->peer_name, "localhost:" + path);
  EXPECT_EQ(w.client_endpoint()->nic_type, NICADDRTYPE_NAMED);
  w.client_endpoint()->Connect("", 0);
  sockaddr_storage from;
  uint32_t from_len = sizeof(from);
  std::unique_ptr<Socket> other(listener.Accept(reinterpret_cast<sockaddr*>(&from), &from_len));
  ASSERT_NE(other, nullptr);
  w.Start();
  EXPECT_EQ(Exchange(other.get(), Blob(70)), 30);
  EXPECT_TRUE(ThreadNames().count("CacheConnWorker"));
  w.TerminateSelf();
  other->Shutdown();
  EXPECT_TRUE(w.TimedJoin(6000));
}

}  // namespace
