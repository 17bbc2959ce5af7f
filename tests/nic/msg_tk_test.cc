// The multi-network fan-out against two scripted peers on 127.0.0.2 and
// 127.0.0.3 (one port), which the client-network lookup names A and B, with
// local NICs on both: the kept networks, the combined result over both
// arrival orders, the retry, a silent network, a request larger than the
// worker's buffer, and the one-socket request.
#include "nic/msg_tk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/multi_work_queue.h"
#include "common/special_work.h"
#include "common/thread.h"
#include "common/work.h"
#include "common/worker.h"
#include "fake_peer/fake_peer.h"
#include "net/message/net_message_factory.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/peer_nic_list.h"
#include "net/sock/standard_socket.h"
#include "nic/nic_msgs.h"
#include "nodes/node.h"
#include "nodes/test_nics.h"
#include "support/log_capture.h"

namespace {

constexpr uint16_t kReq = OpCodes::kChangeOsdConsistencyStates;
constexpr uint16_t kResp = OpCodes::kChangeOsdConsistencyStatesResp;

std::string Answer(int32_t code) { return fakepeer::FakePeer::Encode(ChangeOsdConsistencyStatesRespMsg(code)); }

class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before any worker starts: making a capture swaps the process logger,
    // which running workers read.
    log_ = std::make_unique<LogCapture>();
    a_ = std::make_unique<fakepeer::FakePeer>(0, "127.0.0.2");
    b_ = std::make_unique<fakepeer::FakePeer>(a_->port(), "127.0.0.3");
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.local_nics = std::make_shared<std::list<NicAddress>>(
        std::list<NicAddress>{TestNic("127.0.0.2", NICADDRTYPE_STANDARD, 0, "lo"),
                              TestNic("127.0.0.3", NICADDRTYPE_STANDARD, 0, "lo")});
    env.sync_nics.reset();
    env.query_cidr = [](const IpAddr& ip) -> std::string {
      if (ip.type != IpAddrType_V4 || ip.addr[0] != 127) return "";
      return ip.addr[3] == 2 ? "A" : ip.addr[3] == 3 ? "B" : "";
    };
    mc::MsgTkEnv& mc = mc::MsgTkEnv::Get();
    mc.cidr_to_id = [](const std::string& c) { return c == "A" ? 0 : c == "B" ? 1 : -1; };
    factory_.RegisterResponse(kResp, &MakeNetMessage<ChangeOsdConsistencyStatesRespMsg>);
    mc.factory = &factory_;
    mc.recv_timeout_ms = 120000;
    node_ = std::make_shared<Node>("mgr", 1, 0, a_->port(),
                                   std::list<NicAddress>{TestNic("127.0.0.2"), TestNic("127.0.0.3")}, nullptr);
    node_->type = NODETYPE_Mgr;
    StartWorkers(2, 4096);
  }
  void TearDown() override {
    StopWorkers();
    node_.reset();
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.query_cidr = nullptr;
    mc::MsgTkEnv::Get() = mc::MsgTkEnv();
    log_.reset();
  }
  void StartWorkers(int n, uint64_t buf) {
    queue_ = std::make_shared<MultiWorkQueue>(0, 1000);
    WorkerBufSizes sizes;
    sizes.bufin_len = buf;
    sizes.bufout_len = 4096;
    sizes.extra_buf_len = 0;
    for (int i = 0; i < n; i++) {
      workers_.push_back(std::make_unique<Worker>("w" + std::to_string(i), queue_, QueueWorkType_Direct, sizes));
      workers_.back()->Start();
    }
  }
  void StopWorkers() {
    for (auto& w : workers_) w->TerminateSelf();
    for (auto& w : workers_) queue_->AddPersonalWork(new DummyWork(), w->personal_works());
    for (auto& w : workers_) w->Join();
    workers_.clear();
  }
  ZarnErr Send(const std::string& cidrs) {
    SimpleIntMsg req(kReq, 7);
    return mc::MsgTk::SendReq(node_, &req, kResp, cidrs, queue_.get());
  }

  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<fakepeer::FakePeer> a_, b_;
  NetMessageFactory factory_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<MultiWorkQueue> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

TEST_F(FanOutTest, CombinedResult) {
  struct Case {
    const char* cidrs;
    int a_code, a_delay, b_code, b_delay;
    ZarnErr want;
    size_t a_reqs, b_reqs;
  } cases[] = {
      {"A", 0, 0, 0, 0, ZarnErr_OK, 1, 0},
      {"A,B", 0, 0, 25, 80, ZarnErr_OK, 1, 1},  // 0 first
      {"A,B", 0, 80, 25, 0, ZarnErr_OK, 1, 1},  // 0 last: never overwritten, and it wins
      {"A,B", 24, 0, 25, 80, static_cast<ZarnErr>(25), 1, 1},  // the later code
      {"A,B", 24, 80, 25, 0, ZarnErr_PermissionDenied, 1, 1},
      {"A,B", 3, 0, 3, 0, ZarnErr_RpcSendFailed, 1, 1},
      {"A,,B,A", 0, 0, 0, 0, ZarnErr_OK, 1, 1},  // empty name dropped, repeat sent once
      {"B,C", 0, 0, 24, 0, ZarnErr_PermissionDenied, 0, 1},  // C unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cidrs) + " " + std::to_string(c.a_code) + "/" + std::to_string(c.b_code));
    const size_t a0 = a_->Requests(kReq), b0 = b_->Requests(kReq);
    if (c.a_reqs != 0) a_->Push(kReq, fakepeer::Action::Reply(Answer(c.a_code), c.a_delay));
    if (c.b_reqs != 0) b_->Push(kReq, fakepeer::Action::Reply(Answer(c.b_code), c.b_delay));
    EXPECT_EQ(Send(c.cidrs), c.want);
    EXPECT_EQ(a_->Requests(kReq) - a0, c.a_reqs);
    EXPECT_EQ(b_->Requests(kReq) - b0, c.b_reqs);
  }
}

TEST_F(FanOutTest, NothingKept) {
  LogCapture& log = *log_;
  for (const char* cidrs : {"", ",", "C,D"}) EXPECT_EQ(Send(cidrs), ZarnErr_RpcSendFailed) << cidrs;
  // No local NIC of B is up.
  SetNicState(NodeConnPoolEnv::Get().local_nics->back(), 1);
  EXPECT_EQ(Send("B"), ZarnErr_RpcSendFailed);
  EXPECT_TRUE(log.Contains("No good local nic for cidr=B and will not send msg to mgr.mgr.1"));
  EXPECT_TRUE(log.Contains("MC send request new_cidr_list is null"));
  EXPECT_EQ(a_->Requests(kReq) + b_->Requests(kReq), 0u);
  // A network that answers 0 alone still carries it.
  a_->SetDefault(kReq, fakepeer::Action::Reply(Answer(0)));
  EXPECT_EQ(Send("A,B"), ZarnErr_OK);
}

// The mgr link's choice: fan out only with client networks configured and
// a local NIC in one of them; otherwise nothing is sent and the caller uses
// its one connection.
TEST_F(FanOutTest, ToTheMgrOnlyOverConfiguredNetworks) {
  const std::list<NicAddress> local = *NodeConnPoolEnv::Get().local_nics;
  auto network_of = NodeConnPoolEnv::Get().query_cidr;
  auto none = [](const IpAddr&) { return std::string(); };
  struct {
    const char* what;
    const char* cidrs;
    bool on_network;
    bool fanned;
  } cases[] = {
      {"no network configured", "", true, false},
      {"no local NIC in a network", "A", false, false},
      {"configured and on a network", "A", true, true},
  };
  for (const auto& c : cases) {
    const size_t a0 = a_->Requests(kReq);
    if (c.fanned) a_->Push(kReq, fakepeer::Action::Reply(Answer(0)));
    SimpleIntMsg req(kReq, 7);
    ZarnErr result = ZarnErr_InternalError;
    const std::function<std::string(const IpAddr&)> of =
        c.on_network ? network_of : std::function<std::string(const IpAddr&)>(none);
    EXPECT_EQ(mc::MsgTk::FanOutToMgr(node_, req, kResp, c.cidrs, local, of, queue_.get(), &result), c.fanned)
        << c.what;
    EXPECT_EQ(result, c.fanned ? ZarnErr_OK : ZarnErr_InternalError) << c.what;
    EXPECT_EQ(a_->Requests(kReq) - a0, c.fanned ? 1u : 0u) << c.what;
  }
}

TEST_F(FanOutTest, BadAnswersRetryOnce) {
  LogCapture& log = *log_;
  struct Case {
    const char* what;
    fakepeer::Action first;
    ZarnErr want;
    size_t reqs;
  } cases[] = {
      {"wrong opcode", fakepeer::Action::Reply(fakepeer::FakePeer::Encode(SimpleIntMsg(OpCodes::kMirrorPong, 0))),
       ZarnErr_OK, 2},
      {"zero length", fakepeer::Action::Reply(fakepeer::FakePeer::Header(0, kResp)), ZarnErr_OK, 2},
      {"larger than the buffer", fakepeer::Action::Reply(fakepeer::FakePeer::Header(1 << 20, kResp)), ZarnErr_OK,
       2},
      {"closed", fakepeer::Action::Close(), ZarnErr_OK, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t a0 = a_->Requests(kReq);
    a_->Push(kReq, c.first);
    a_->Push(kReq, fakepeer::Action::Reply(Answer(0)));
    EXPECT_EQ(Send("A"), c.want);
    EXPECT_EQ(a_->Requests(kReq) - a0, c.reqs);
  }
  EXPECT_TRUE(log.Contains("Receive invalid response msg_type=1106 expected_type=1058"));
  EXPECT_TRUE(log.Contains("Failed to receive response from="));
}

// By the time SendReq returns, the workers that served it no longer count
// as busy on their networks: a fan-out sent right after is admitted on
// every network (a worker that had finished but not yet asked for its next
// work used to count, and two such made the admission drop the network).
TEST_F(FanOutTest, BackToBackCallsFindNoBusyWorker) {
  a_->SetDefault(kReq, fakepeer::Action::Reply(Answer(0)));
  b_->SetDefault(kReq, fakepeer::Action::Reply(Answer(0)));
  const int keys[] = {CombineIDs(0, mc::SpecialWork::kDefaultOpcode),
                      CombineIDs(1, mc::SpecialWork::kDefaultOpcode)};
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(Send("A,B"), ZarnErr_OK) << "call " << i;
    HighResolutionCidrStatsMap sample = queue_->TakeStatsSample();
    for (int k : keys) ASSERT_EQ(sample.raw_vals[k].busy_workers, 0u) << "call " << i << " key " << k;
  }
  EXPECT_EQ(a_->Requests(kReq), 200u);
  EXPECT_EQ(b_->Requests(kReq), 200u);
}

// The work ends its busy count before it reports done, also when its job
// throws, and then answers the mark that keeps the worker's next fetch
// from counting it again.
TEST(SpecialWorkBusy, EndsBeforeDone) {
  MultiWorkQueue q(0, 1000);
  const int key = CombineIDs(2, mc::SpecialWork::kDefaultOpcode);
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "job throws" : "job returns");
    uint32_t busy_at_done = 99;
    auto job = [throws](char*, uint32_t, char*, uint32_t) {
      if (throws) throw std::runtime_error("job failed");
    };
    auto done = [&] { busy_at_done = q.TakeStatsSample().raw_vals[key].busy_workers; };
    q.AddDirectWork(new mc::SpecialWork(2, job, &q, done), 0);
    std::unique_ptr<Work> got(q.FetchDirectWork(HighResolutionCidrStatsMap(), -1, nullptr));
    ASSERT_EQ(got->GetCidrId(), key);
    bool threw = false;
    try {
      got->Process(nullptr, 0, nullptr, 0);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_EQ(threw, throws);
    EXPECT_EQ(busy_at_done, 0u);
    EXPECT_EQ(got->GetCidrId(), MultiWorkQueue::kBusyReleased);
  }
}

TEST_F(FanOutTest, SilentNetworkEndsWithinAPeriod) {
  a_->SetDefault(kReq, fakepeer::Action::Reply(Answer(0)));
  b_->SetDefault(kReq, fakepeer::Action::Silent());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("A,B"), ZarnErr_OK);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The end of a 1 s period ends it, once both works have copied the
  // request; a wait for the silent network's answer would last the 120 s
  // receive limit. Half of that holds however late a loaded machine starts
  // the second work.
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_TRUE(b_->WaitForRequests(kReq, 1, 2000));
  b_.reset();  // closes the silent connection: the B worker ends its attempts
}

// Holds every worker of a queue until opened.
class WorkerGate {
 public:
  class HoldWork : public Work {
   public:
    explicit HoldWork(WorkerGate* g) : gate_(g) {}
    void Process(char*, uint32_t, char*, uint32_t) override {
      std::unique_lock<std::mutex> lk(gate_->mutex_);
      gate_->held_++;
      gate_->cond_.notify_all();
      gate_->cond_.wait(lk, [this] { return gate_->open_; });
    }

   private:
    WorkerGate* gate_;
  };
  bool WaitHeld(int n) {
    std::unique_lock<std::mutex> lk(mutex_);
    return cond_.wait_for(lk, std::chrono::seconds(10), [&] { return held_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mutex_);
    open_ = true;
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int held_ = 0;
  bool open_ = false;
};

// The caller as a daemon thread, which may be told to stop while it waits.
class CallerThread : public Thread {
 public:
  explicit CallerThread(std::function<void()> body) : Thread("fanout-caller"), body_(std::move(body)) {}

 protected:
  void Run() override { body_(); }

 private:
  std::function<void()> body_;
};

// With every control worker busy, the works wait in the queue past the first
// period (and past a stop of the calling thread): SendReq must not return
// before each of them has copied the request, which the caller frees the
// moment SendReq returns. The request is a heap object so that a late read
// is a use-after-free under AddressSanitizer; the return before the workers
// were let go is caught without it. B never answers, so its work is still
// running on its own copy when the caller frees the request.
TEST_F(FanOutTest, RequestFreedAsSoonAsSendReqReturns) {
  mc::MsgTkEnv::Get().recv_timeout_ms = 300;
  a_->SetDefault(kReq, fakepeer::Action::Reply(Answer(0)));
  b_->SetDefault(kReq, fakepeer::Action::Silent());
  for (bool caller_stops : {false, true}) {
    SCOPED_TRACE(caller_stops ? "caller told to stop" : "caller runs on");
    WorkerGate gate;
    for (size_t i = 0; i < workers_.size(); i++) queue_->AddDirectWork(new WorkerGate::HoldWork(&gate), 0);
    ASSERT_TRUE(gate.WaitHeld(static_cast<int>(workers_.size())));
    const size_t a0 = a_->Requests(kReq), b0 = b_->Requests(kReq);
    std::atomic<bool> returned{false};
    ZarnErr r = ZarnErr_InternalError;
    auto req = std::make_unique<SimpleIntMsg>(kReq, 7);
    CallerThread caller([&] {
      r = mc::MsgTk::SendReq(node_, req.get(), kResp, "A,B", queue_.get());
      req.reset();
      returned = true;
    });
    caller.Start();
    if (caller_stops) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      caller.TerminateSelf();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(returned.load()) << "returned while no work had copied the request";
    gate.Open();
    caller.Join();
    EXPECT_TRUE(returned.load());
    // A stopped caller leaves once the request is copied, maybe before A's
    // answer is in.
    if (!caller_stops) {
      EXPECT_EQ(r, ZarnErr_OK);
    }
    EXPECT_TRUE(a_->WaitForRequests(kReq, a0 + 1, 5000));
    EXPECT_TRUE(b_->WaitForRequests(kReq, b0 + 1, 5000));
  }
  b_.reset();
}

TEST_F(FanOutTest, RequestLargerThanTheWorkerBuffer) {
  StopWorkers();
  StartWorkers(2, 128);
  PublishNicsStatesMsg big;
  for (int i = 0; i < 20; i++) big.nics.push_back(TestNic("10.0.0.1"));
  const std::string want = fakepeer::FakePeer::Encode(big);
  ASSERT_GT(want.size(), 128u);
  a_->SetDefault(big.opcode(), fakepeer::Action::Reply(Answer(0)));
  EXPECT_EQ(mc::MsgTk::SendReq(node_, &big, kResp, "A", queue_.get()), ZarnErr_OK);
  auto got = a_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, want);
}

TEST_F(FanOutTest, OneSocketRequest) {
  LogCapture& log = *log_;
  a_->Push(kReq, fakepeer::Action::Reply(Answer(5)));
  a_->Push(kReq, fakepeer::Action::Silent());
  StandardSocket sock(AF_INET, SOCK_STREAM, 0, {});
  IpAddr ip = TestNic("127.0.0.2").ip;
  sock.Connect(ip, a_->port());
  SimpleIntMsg req(kReq, 1);
  char in[256], out[256];
  EXPECT_TRUE(mc::MsgTk::SendReqSpecifySock(&req, &sock, in, sizeof(in), out, sizeof(out)));
  // Without buffers, through its own, and no answer within 3 s.
  EXPECT_FALSE(mc::MsgTk::SendReqSpecifySock(&req, &sock, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(log.Contains("Failed to send/recv peer=") || log.Contains("Failed to receive response from="))
      << log.Text();
}

}  // namespace
