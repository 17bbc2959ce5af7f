#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_registry.h"
#include "net/message/op_codes.h"
#include "net/server/channel_setup_msgs.h"
#include "net/server/incoming_preprocessed_msg_work.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/socket_response_sink.h"
#include "nodes/test_nics.h"
#include "server_harness.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"

namespace {

// A raw 40-byte header: length, opcode, target osd.
std::string RawHeader(uint32_t len, uint16_t opcode, uint16_t osd = 1) {
  char h[40] = {};
  memcpy(h, &len, 4);
  h[6] = 1;
  memcpy(h + 8, "zarn404", 8);
  memcpy(h + 16, &opcode, 2);
  memcpy(h + 18, &osd, 2);
  return std::string(h, 40);
}

// A ping whose failure, thrown or answered wrong, is reported under `when`
// instead of ending the test body with an exception that names no case.
void ExpectPing(TestClient& c, int32_t v, const std::string& when) {
  SCOPED_TRACE(when);
  try {
    EXPECT_EQ(c.Ping(v), v + 1);
  } catch (const SocketException& e) {
    ADD_FAILURE() << "ping " << v << " failed " << when << ": " << e.what();
  }
}

// A listener whose thread is held at its start until the test opens it, so
// the window between Start() and the loop running is as wide as needed.
class GatedListener : public StorageTCPServerV2 {
 public:
  using StorageTCPServerV2::StorageTCPServerV2;
  void Open() {
    {
      std::lock_guard<std::mutex> lk(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 protected:
  void Run() override {
    {
      std::unique_lock<std::mutex> lk(m_);
      cv_.wait(lk, [&] { return open_; });
    }
    StorageTCPServerV2::Run();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

TEST(ServerTest, EightClientsThousandRequestsEachOverSeveralListeners) {
  ServerHarness srv(4);
  constexpr int kThreads = 8, kRequests = 1000;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      TestClient c(srv.port());
      for (int i = 0; i < kRequests; i++) {
        uint16_t op = (i % 10 == 0) ? kControlPingOp : kPingOp;
        if (c.Ping(t * 100000 + i, op) == t * 100000 + i + 1) answered++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered.load(), kThreads * kRequests);
  int listeners_used = 0;
  for (auto& l : srv.listeners) listeners_used += l->NumHeadersRead() > 0 ? 1 : 0;
  EXPECT_GE(listeners_used, 2);
  EXPECT_EQ(srv.app.failures.load(), 0);
}

// Each bad connection is closed while a healthy client on a parallel
// connection keeps getting answers.
TEST(ServerTest, MalformedHeaderTable) {
  ServerHarness srv(2, 0, 4096);
  srv.settings.header_deadline_ms = 500;
  srv.settings.recv_wait_ms = 500;
  TestClient healthy(srv.port());
  ExpectPing(healthy, 1, "before any bad connection");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"length 39", RawHeader(39, kPingOp)},
      {"length above the buffer", RawHeader(40 + 4097, kPingOp)},
      {"opcode 0", RawHeader(44, 0) + std::string(4, '\0')},
      {"partial header", RawHeader(44, kPingOp).substr(0, 17)},
      {"unknown opcode", RawHeader(44, 777) + std::string(4, '\0')},
      {"no queue for opcode (close)", RawHeader(44, OpCodes::kCloseFile) + std::string(4, '\0')},
      {"no queue for opcode (migrate)", RawHeader(44, OpCodes::kMigrateFile) + std::string(4, '\0')},
      {"payload shorter than announced", RawHeader(48, kPingOp) + std::string(2, '\0')},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestClient bad(srv.port());
    bad.SendRaw(c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(bad.ClosedByPeer(10000));
    ExpectPing(healthy, 100 + n, std::string("after bad connection '") + c.what + "'");
    n++;
  }
  EXPECT_EQ(srv.app.failures.load(), 0);
}

// A listener that has been started but whose thread has not reached its loop
// yet takes connections; they are served once the loop runs. Refusing them
// cut off (reset) the first peers of a starting daemon.
TEST(ListenerTest, TakesConnectionsWhileItsThreadStarts) {
  ServerHarness srv(0);
  GatedListener l("connlis9", srv.host.get(), 0, 1);
  srv.host->AddListener(&l);
  l.Start();
  StandardSocket* server_end = nullptr;
  StandardSocket* client_end = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server_end, &client_end);
  TestClient c{std::unique_ptr<StandardSocket>(client_end)};
  bool taken = l.PassSocket(AcceptedSock_New, server_end);
  EXPECT_TRUE(taken);
  if (!taken) delete server_end;
  l.Open();
  if (taken) {
    ExpectPing(c, 1, "on a connection passed before the loop ran");
    ExpectPing(c, 2, "on the same connection given back");
  }
  l.TerminateSelf();
  l.Join();
  EXPECT_FALSE(l.running());
  // Once the loop has ended nothing more is taken.
  StandardSocket* a = nullptr;
  StandardSocket* b = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
  std::unique_ptr<StandardSocket> ua(a), ub(b);
  EXPECT_FALSE(l.PassSocket(AcceptedSock_New, a));
  EXPECT_EQ(srv.app.failures.load(), 0);
}

// A peer that trickles a header a byte at a time is cut off by the header
// deadline, not held for one wait per byte.
TEST(ServerTest, TrickledHeaderIsCutOffByDeadline) {
  ServerHarness srv(1);
  srv.settings.header_deadline_ms = 300;
  TestClient bad(srv.port());
  std::string h = RawHeader(44, kPingOp);
  std::atomic<bool> closed{false};
  std::thread t([&] {
    try {
      for (size_t i = 0; i < h.size() && !closed; i++) {
        bad.SendRaw(&h[i], 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    } catch (const SocketException&) {
    }
  });
  EXPECT_TRUE(bad.ClosedByPeer(10000));
  closed = true;
  t.join();
  TestClient good(srv.port());
  EXPECT_EQ(good.Ping(5), 6);
}

TEST(ServerTest, AuthenticationGate) {
  LogCapture log(LogWarn);
  const uint64_t kSecret = 0x1234567890abcdefULL;
  ServerHarness srv(2, kSecret);
  // No authentication: the first request closes the connection.
  {
    TestClient c(srv.port());
    SimpleIntMsg req(kPingOp, 1);
    c.SendMsg(req);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // Wrong value: WARN, no answer, connection kept; then the right value.
  {
    TestClient c(srv.port());
    c.SendMsg(AuthenticateChannelMsg(42));
    c.SendMsg(AuthenticateChannelMsg(static_cast<int64_t>(kSecret)));
    ExpectPing(c, 7, "after the right value");
  }
  EXPECT_TRUE(log.Contains("Sent wrong authentication. peer=")) << log.Text();
  // The secret never reaches the log.
  EXPECT_FALSE(log.Contains("1311768467294899695"));
  EXPECT_FALSE(log.Contains("1234567890abcdef"));
}

// The set-up messages change the fields of the connection they arrive on and
// write nothing back: each probe's answer is the first bytes the client reads
// after them, so a stray answer to 4001 or 4011 would be read in its place.
TEST(ServerTest, ChannelSetupMessagesSetSocketFields) {
  ServerHarness srv(1);
  TestClient c(srv.port());
  SockState fresh = c.QuerySockState();
  EXPECT_TRUE(fresh.direct);
  EXPECT_EQ(fresh.peer_type, 0u);
  EXPECT_EQ(fresh.peer_id, 0u);

  c.SendMsg(PeerInfoMsg(NODETYPE_Client, 12));
  const struct {
    int32_t value;
    bool direct;
  } kSteps[] = {{0, false}, {5, true}, {0, false}, {1, true}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE("SetChannelDirect " + std::to_string(step.value));
    c.SendMsg(SetChannelDirectMsg(step.value));
    SockState st = c.QuerySockState();
    EXPECT_EQ(st.direct, step.direct);
    EXPECT_EQ(st.peer_type, static_cast<uint32_t>(NODETYPE_Client));
    EXPECT_EQ(st.peer_id, 12u);
    // Indirect or direct, ordinary work is still served.
    ExpectPing(c, step.value, "after SetChannelDirect");
  }
  // A later PeerInfo overwrites the first.
  c.SendMsg(PeerInfoMsg(NODETYPE_Oss, 4));
  SockState st = c.QuerySockState();
  EXPECT_EQ(st.peer_type, static_cast<uint32_t>(NODETYPE_Oss));
  EXPECT_EQ(st.peer_id, 4u);
}

// The pools' connections, special streams for one client network as well as
// ordinary ones, tell the server which node they come from: the connection
// it accepted carries the local node's type and id, and nothing while the
// pools know no local node.
TEST(ServerTest, PoolConnectionsAnnounceTheLocalNode) {
  ServerHarness srv(1);
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  const auto saved_nics = env.local_nics;
  env.local_nics = std::make_shared<std::list<NicAddress>>(
      std::list<NicAddress>{TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 0, "lo")});
  env.query_cidr = [](const IpAddr&) { return std::string("net1"); };
  ConnPoolOwner me("me", 42);
  me.type = NODETYPE_Oss;
  ConnPoolOwner peer("peer", 5);
  peer.type = NODETYPE_Oss;
  peer.conn_pool = std::make_unique<NodeConnPool>(peer, srv.port(), std::list<NicAddress>{TestNic("127.0.0.1")},
                                                  env.local_nics);
  NodeConnPool& pool = *peer.conn_pool;
  const struct {
    const char* name;
    bool special;
    const ConnPoolOwner* local;  // lent to the pools, or given to the ordinary acquire
    uint32_t type, id;
  } kCases[] = {
      {"special stream", true, &me, NODETYPE_Oss, 42},
      {"special stream, no local node", true, nullptr, 0, 0},
      {"ordinary connection", false, &me, NODETYPE_Oss, 42},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProcessRegistry::Get().local_node.store(c.special ? c.local : nullptr);
    Socket* s =
        c.special ? pool.AcquireSpecialSocket("net1") : pool.AcquireSocket(c.local, *env.local_nics, true);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->first_used()) << "a new connection";
    try {
      SendPing(*s, 0, kSockStateOp);
      SockState st = SockState::Unpack(ReadPingAnswer(*s, kSockStateOp));
      EXPECT_EQ(st.peer_type, c.type);
      EXPECT_EQ(st.peer_id, c.id);
    } catch (const SocketException& e) {
      ADD_FAILURE() << e.what();
    }
    if (c.special)
      pool.InvalidateSpecificSpecialStreamSocket("net1", s);
    else
      pool.InvalidateThisSock(s);
  }
  ProcessRegistry::Get().local_node.store(nullptr);
  env.query_cidr = nullptr;
  peer.conn_pool.reset();
  env.local_nics = saved_nics;
}

namespace {

// A host with a settable configured value and a client store of known ids;
// counts the client-list downloads the PeerInfo handler starts.
class ChannelHost : public ServerHost {
 public:
  explicit ChannelHost(uint64_t auth) : ServerHost(&app_, &settings_, &factory_) {
    settings_.conn_auth_value = auth;
    ProcessRegistry::Get().channel_setup_host = this;
  }
  ~ChannelHost() override { ProcessRegistry::Get().channel_setup_host = nullptr; }
  bool KnowsClient(uint32_t id) override { return id == kKnownClient; }
  void DownloadClients() override { downloads++; }

  static constexpr uint32_t kKnownClient = 5;
  int downloads = 0;

 private:
  TestApp app_;
  ServerSettings settings_;
  NetMessageFactory factory_;
};

// One end of a socket pair as the connection a handler runs on.
struct PairConn {
  PairConn() {
    StandardSocket* a = nullptr;
    StandardSocket* b = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
    near.reset(a);
    far.reset(b);
    sink = std::make_unique<SocketResponseSink>(a);
    ctx.sock = sink.get();
  }
  std::unique_ptr<StandardSocket> near, far;
  std::unique_ptr<SocketResponseSink> sink;
  NetMessage::RespCtx ctx;
};

}  // namespace

TEST(ChannelSetupTest, AuthenticateAgainstTheConfiguredValue) {
  const uint64_t kSecret = 0x0123456789abcdefULL;
  const struct {
    const char* name;
    uint64_t configured;
    std::vector<uint64_t> sent;
    bool authenticated;
    size_t warnings;
  } kCases[] = {
      {"none configured, 0 sent", 0, {0}, true, 0},
      {"none configured, any value sent", 0, {99}, true, 0},
      {"right value", kSecret, {kSecret}, true, 0},
      {"0 sent", kSecret, {0}, false, 1},
      {"one bit off", kSecret, {kSecret ^ 1}, false, 1},
      {"wrong, then right", kSecret, {7, kSecret}, true, 1},
      {"right, then wrong: never back", kSecret, {kSecret, 7}, true, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogWarn);
    ChannelHost host(c.configured);
    PairConn conn;
    for (uint64_t v : c.sent) {
      AuthenticateChannelMsgEx m;
      m.value = static_cast<int64_t>(v);
      EXPECT_TRUE(m.Process(conn.ctx));
    }
    EXPECT_EQ(conn.near->is_authenticated, c.authenticated);
    size_t warns = 0;
    for (const std::string& line : log.Lines())
      if (line.find("Sent wrong authentication. peer=") != std::string::npos) warns++;
    EXPECT_EQ(warns, c.warnings) << log.Text();
    EXPECT_FALSE(log.Contains("81985529216486895")) << "the configured value was logged";
  }
  // Without a host nothing can be compared: the connection is not admitted.
  {
    PairConn conn;
    AuthenticateChannelMsgEx m;
    m.value = 0;
    EXPECT_TRUE(m.Process(conn.ctx));
    EXPECT_FALSE(conn.near->is_authenticated);
    EXPECT_EQ(m.ToStr(), "NoMsgDetails");
  }
}

TEST(ChannelSetupTest, PeerInfoStoresThePeerAndLooksUpUnknownClients) {
  const struct {
    const char* name;
    uint32_t type;
    uint32_t id;
    int messages;
    int downloads;
    const char* shown;
  } kCases[] = {
      {"known client", NODETYPE_Client, ChannelHost::kKnownClient, 1, 0, "client.5."},
      {"unknown client: one download per message", NODETYPE_Client, 6, 2, 2, "client.6."},
      {"another oss", NODETYPE_Oss, 6, 1, 0, "oss.6."},
      {"type without a name", 7, 3, 1, 0, "7.3."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChannelHost host(0);
    PairConn conn;
    for (int i = 0; i < c.messages; i++) {
      PeerInfoMsgEx m;
      m.node_type = c.type;
      m.node_id = c.id;
      EXPECT_TRUE(m.Process(conn.ctx));
    }
    EXPECT_EQ(static_cast<uint32_t>(conn.near->peer_node_type), c.type);
    EXPECT_EQ(conn.near->peer_node_id, c.id);
    EXPECT_EQ(conn.near->ToStr().rfind(c.shown, 0), 0u) << conn.near->ToStr();
    EXPECT_EQ(host.downloads, c.downloads);
  }
}

TEST(ChannelSetupTest, PeerInfoCodecWithAndWithoutPrefix) {
  for (bool prefix : {false, true}) {
    PeerInfoMsg m(NODETYPE_Client, 99);
    if (prefix) {
      m.header.msgFlags |= NetMessageHeader::kFlagPrefix;
      m.prefixValue = 5;
    }
    char buf[64];
    Encoder enc(buf, sizeof(buf));
    m.EncodePayload(enc);
    ASSERT_EQ(enc.length(), prefix ? 12u : 8u);
    PeerInfoMsg d;
    d.header = m.header;
    EXPECT_TRUE(d.DecodePayload(buf, enc.length()));
    EXPECT_EQ(d.node_type, NODETYPE_Client);
    EXPECT_EQ(d.node_id, 99u);
    PeerInfoMsg shortm;
    shortm.header = m.header;
    EXPECT_FALSE(shortm.DecodePayload(buf, enc.length() - 4));
    EXPECT_EQ(shortm.node_id, 0u);
  }
  EXPECT_TRUE(ConnAuthMatches(5, 5));
  EXPECT_FALSE(ConnAuthMatches(5, 4));
}

// Queue choice by opcode and flags.
TEST(ListenerTest, QueueTable) {
  TestApp app;
  ServerSettings settings;
  NetMessageFactory factory;
  ServerHost host(&app, &settings, &factory);
  auto ctl = std::make_shared<MultiWorkQueue>(1, 1000);
  auto set0_1 = std::make_shared<MultiWorkQueue>(2, 1000);
  auto set0_5 = std::make_shared<MultiWorkQueue>(3, 1000);
  auto unlink = std::make_shared<MultiWorkQueue>(4, 1000);
  auto s3get = std::make_shared<MultiWorkQueue>(5, 1000);
  auto s3put = std::make_shared<MultiWorkQueue>(6, 1000);
  auto s3unl = std::make_shared<MultiWorkQueue>(7, 1000);
  host.set_control_queue(ctl);
  host.set_work_queue_sets({{0, {{1, set0_1}, {5, set0_5}}}});
  host.set_unlink_queues({{1, unlink}});
  host.set_s3_get_queues({{1, s3get}});
  host.set_s3_put_queues({{1, s3put}});
  host.set_s3_unlink_queues({{1, s3unl}});
  StorageTCPServerV2 l("connlis1", &host, 0, 1);
  EXPECT_EQ(l.work_queue(5), set0_5.get());
  EXPECT_EQ(l.work_queue(9), set0_1.get());  // no queue: lowest osd id
  EXPECT_EQ(l.unlink_work_queue(1), unlink.get());
  EXPECT_EQ(l.s3_get_queue(1), s3get.get());
  EXPECT_EQ(l.s3_put_queue(1), s3put.get());
  EXPECT_EQ(l.s3_normal_req_queue(1), s3unl.get());
  EXPECT_EQ(l.control_queue(), ctl.get());
  EXPECT_EQ(l.close_work_queue(), nullptr);
  EXPECT_EQ(l.migrate_work_queue(), nullptr);
  EXPECT_TRUE(TCPServerV2::IsControlOpcode(OpCodes::kAuthChannel));
  EXPECT_TRUE(TCPServerV2::IsControlOpcode(OpCodes::kRemoveNode));
  EXPECT_FALSE(TCPServerV2::IsControlOpcode(OpCodes::kStat));

  // Which queue a header reaches, by its opcode and msgFlags bits.
  StandardSocket sock(AF_INET, SOCK_STREAM, 0, {});
  constexpr uint8_t kGet = NetMessageHeader::kFlagS3Get;
  constexpr uint8_t kPut = NetMessageHeader::kFlagS3Put;
  const struct {
    uint16_t opcode;
    uint8_t flags;
    MultiWorkQueue* want;
    bool direct;
  } cases[] = {
      {OpCodes::kAuthChannel, 0, ctl.get(), false},
      {OpCodes::kGetOssECResyncStats, 0, ctl.get(), false},  // no log name, still control
      {OpCodes::kUnlinkLocalFile, 0, unlink.get(), false},
      {OpCodes::kCloseFile, 0, nullptr, false},
      {OpCodes::kMigrateFile, 0, nullptr, false},
      {OpCodes::kTieringCheckClean, kPut, s3put.get(), false},
      {OpCodes::kTieringCheckClean, kGet, s3unl.get(), false},
      {OpCodes::kTieringCheckClean, 0, s3unl.get(), false},
      {OpCodes::kBucketLinkChunkOp, kGet | kPut, s3get.get(), false},
      {OpCodes::kBucketLinkChunkOp, kGet, s3get.get(), false},
      {OpCodes::kBucketLinkChunkOp, kPut, s3put.get(), false},
      {OpCodes::kBucketLinkChunkOp, 0, set0_1.get(), false},
      {OpCodes::kReadChunk, kGet | kPut, set0_1.get(), true},
  };
  for (const auto& c : cases) {
    NetMessageHeader h;
    h.opcode = c.opcode;
    h.msgFlags = c.flags;
    h.aux16 = 1;
    bool direct = !c.direct;
    EXPECT_EQ(l.ChooseQueue(h, &sock, &direct), c.want) << OpCodes::ToStr(c.opcode) << " flags=" << int{c.flags};
    EXPECT_EQ(direct, c.direct) << OpCodes::ToStr(c.opcode);
  }
}

TEST(ListenerTest, RotationOverFourSets) {
  TestApp app;
  ServerSettings settings;
  NetMessageFactory factory;
  ServerHost host(&app, &settings, &factory);
  std::map<int, OsdQueueMap> sets;
  std::vector<std::shared_ptr<MultiWorkQueue>> qs;
  for (int i = 0; i < 4; i++) {
    qs.push_back(std::make_shared<MultiWorkQueue>(static_cast<uint16_t>(i), 1000));
    sets[i] = {{1, qs.back()}};
  }
  host.set_work_queue_sets(sets);
  StorageTCPServerV2 l("connlis1", &host, 0, 4);
  int expect[] = {1, 2, 3, 0, 1};
  for (int e : expect) EXPECT_EQ(l.work_queue(1), qs[e].get());
}

// Connections and hand-backs go to the listeners in turn, beginning with the
// one at position 1; without listeners there is none to take them.
TEST(ListenerTest, HandOutsBeginAtPositionOne) {
  TestApp app;
  ServerSettings settings;
  NetMessageFactory factory;
  ServerHost host(&app, &settings, &factory);
  EXPECT_FALSE(host.GetStatefulMsgSvrByFD(-1));
  std::vector<std::unique_ptr<StorageTCPServerV2>> ls;
  for (uint32_t i = 0; i < 3; i++) {
    ls.push_back(std::make_unique<StorageTCPServerV2>("connlis" + std::to_string(i + 1), &host, i, 1));
    host.AddListener(ls.back().get());
  }
  for (int want : {1, 2, 0, 1, 2}) EXPECT_EQ(host.GetStatefulMsgSvrByFD(-1).get(), ls[want].get()) << want;
}

// A listener whose pipe breaks leaves the rotation and reports a module
// failure instead of silently serving nothing.
TEST(ListenerTest, FailedListenerLeavesRotationAndIsReported) {
  ServerHarness srv(2);
  ASSERT_EQ(srv.host->NumListeners(), 2u);
  // A half record followed by end of file on listener 1's pipe.
  srv.listeners[0]->BreakPipeForTest();
  (void)WaitFor([&] { return srv.app.failures.load() != 0; },
                std::chrono::seconds(2));  // the count is checked next
  EXPECT_EQ(srv.app.failures.load(), 1);
  EXPECT_EQ(srv.host->NumListeners(), 1u);
  EXPECT_FALSE(srv.listeners[0]->running());
  TestClient c(srv.port());
  for (int i = 0; i < 10; i++) EXPECT_EQ(c.Ping(i), i + 1);
}
