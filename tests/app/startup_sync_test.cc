// The App's start-up syncs against a scripted master mgr (order of the
// downloads, the stores they fill, a failed step failing the attempt), the
// session files across a stop, the mgr-only check of pushed notices, and
// two worker barriers started at once on two workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_modules.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/sync/client_session_sync.h"
#include "cluster/sync/fake_mgr_requester.h"
#include "cluster/sync/osd_state_publication.h"
#include "cluster/sync/startup_downloads.h"
#include "common/clock.h"
#include "common/config/config.h"
#include "common/multi_work_queue.h"
#include "common/socket_tk.h"
#include "common/work.h"
#include "common/worker.h"
#include "net/message/catalogue/block_io_msgs.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/message/catalogue/s3_config_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/rpc/msg_lib.h"
#include "net/server/node_conn_pool.h"
#include "net/server/tcp_server_v2.h"
#include "net/sock/standard_socket.h"
#include "nodes/node.h"
#include "nodes/node_list_resp_msgs.h"
#include "nodes/node_store_clients.h"
#include "quota/exceeded_quota_per_osd.h"
#include "quota/exceeded_quota_store.h"
#include "s3/s3_store.h"
#include "storage/chunk/session_store.h"
#include "storage/osd/osd_store.h"
#include "support/inet_addr.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kPools = {
    "nr_conn_listeners=1",  "nr_work_queues=1",       "nr_workers=4",
    "nr_threads_control=1", "nr_threads_s3_get=1",    "nr_threads_s3_put=1",
    "nr_threads_unlink=1",  "nr_threads_s3_unlink=1", "nr_threads_ec_redo=1"};

// The answers of a master mgr for every start-up download after the maps.
struct StartupMgr {
  FakeMgrRequester mgr;
  std::list<uint16_t> meta_ids{3}, meta_masters{101}, meta_slaves{102};
  std::list<uint16_t> osd_ids{1, 2, 7};
  std::list<uint8_t> reach{0, 0, 2}, consistency{0, 0, 1};
  std::list<uint32_t> bucket_ids{9};
  std::list<S3BucketCfg> buckets{S3BucketCfg{}};

  StartupMgr() {
    mgr.On<GetMirrorGroupsRespMsg>([this](const NetMessage& r) {
      EXPECT_EQ(static_cast<const SimpleIntMsg&>(r).value, 1);  // mds groups
      return std::make_unique<GetMirrorGroupsRespMsg>(&meta_ids, &meta_masters, &meta_slaves);
    });
    mgr.On<GetS3InfoRespMsg>([this](const NetMessage&) {
      auto a = std::make_unique<GetS3InfoRespMsg>();
      a->bucketIds.ref = &bucket_ids;
      a->buckets.ref = &buckets;
      return a;
    });
    mgr.On<GetOsdStatesRespMsg>([this](const NetMessage& r) {
      EXPECT_EQ(static_cast<const SimpleIntMsg&>(r).value, 2);  // oss osds
      auto a = std::make_unique<GetOsdStatesRespMsg>();
      a->osdIds.ref = &osd_ids;
      a->reachStates.ref = &reach;
      a->consistencyStates.ref = &consistency;
      return a;
    });
    mgr.On<BlockIOOpRespMsg>([](const NetMessage&) {
      auto a = std::make_unique<BlockIOOpRespMsg>(0);
      a->kind0.own = {44};
      return a;
    });
    mgr.On<RequestExceededQuotaRespMsg>([](const NetMessage& r) {
      const auto& q = static_cast<const RequestExceededQuotaMsg&>(r);
      auto a = std::make_unique<RequestExceededQuotaRespMsg>();
      a->quota_data_type = q.quota_data_type;
      a->limit_type = q.limit_type;
      a->result = 0;
      a->ids.own = {static_cast<uint32_t>(500 + q.osd_id)};
      return a;
    });
    mgr.On<ListProjectQuotaInfoRespMsg>([](const NetMessage&) {
      auto a = std::make_unique<ListProjectQuotaInfoRespMsg>();
      a->query_type = 5;
      return a;
    });
  }
};

// Runs a function on a worker thread.
class CallWork : public Work {
 public:
  explicit CallWork(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Process(char*, uint32_t, char*, uint32_t) override { fn_(); }

 private:
  std::function<void()> fn_;
};

std::shared_ptr<MultiWorkQueue> QueueOfWorker(App& app, Worker* w) {
  for (auto& [q, map] : app.osd_work_queues())
    for (auto& [osd, queue] : map)
      if (queue->queue_id() == w->work_info()->queue_id()) return queue;
  return nullptr;
}

}  // namespace

TEST(AppStartupSync, DownloadsInTheStartUpOrderAndFillTheStores) {
  LogCapture log(LogCtx);
  AppModules m(2, kPools);
  StartupMgr s;
  App& app = m.app();
  app.SetMgrRequester(&s.mgr);
  ASSERT_TRUE(app.downloadStartupState()) << log.Text();

  // Meta mirror groups, S3 settings, client list, osd states, blocked links,
  // then the four quota lists of each osd and the projects over quota.
  std::vector<uint16_t> expected = {1047, 1145, 1017, 1049, 2185};
  for (int osd = 0; osd < 2; osd++)
    for (int i = 0; i < 4; i++) expected.push_back(2079);
  expected.push_back(2119);
  EXPECT_EQ(s.mgr.requests, expected);

  CombinedOsdState st;
  ASSERT_TRUE(app.osd_state_store()->GetState(7, st));
  EXPECT_EQ(st.reachState, OsdReachState_Down);
  EXPECT_TRUE(app.osd_state_store()->IsStateUpClean(1));
  EXPECT_TRUE(app.block_links().IsBlocked(44));
  EXPECT_TRUE(app.block_io_flag());
  std::list<uint32_t> over;
  app.exceeded_quota()->get(2)->GetExceededQuota(&over, QuotaDataType_USER, QuotaLimitType_SIZE);
  EXPECT_EQ(over, std::list<uint32_t>{502});
  EXPECT_TRUE(log.Contains("osd_id=7, state=")) << log.Text();
}

TEST(AppStartupSync, AFailedStepFailsTheAttempt) {
  // Each answer missing in turn: the attempt fails, so start-up repeats it.
  const uint16_t missing[] = {GetMirrorGroupsRespMsg::kOpcode,      GetS3InfoRespMsg::kOpcode,
                              GetOsdStatesRespMsg::kOpcode,         BlockIOOpRespMsg::kOpcode,
                              RequestExceededQuotaRespMsg::kOpcode, ListProjectQuotaInfoRespMsg::kOpcode};
  for (uint16_t op : missing) {
    LogCapture log(LogInfo);
    AppModules m(1, kPools);
    StartupMgr s;
    s.mgr.scripts.erase(op);
    m.app().SetMgrRequester(&s.mgr);
    EXPECT_FALSE(m.app().downloadStartupState()) << "missing answer " << op;
  }
  // No master mgr at all.
  AppModules m(1, kPools);
  StartupMgr s;
  s.mgr.present = false;
  m.app().SetMgrRequester(&s.mgr);
  EXPECT_FALSE(m.app().downloadStartupState());
  EXPECT_TRUE(s.mgr.requests.empty());
}

TEST(AppStartupSync, MetaGroupFailurePendsAllOsdsOnlyAfterThePendingTime) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  StartupMgr s;
  s.mgr.scripts.erase(GetMirrorGroupsRespMsg::kOpcode);
  App& app = m.app();
  app.SetMgrRequester(&s.mgr);
  app.initSyncObjects();
  std::list<uint16_t> ids;
  std::list<uint8_t> reach, cons;
  ASSERT_TRUE(StartupDownloads::DownloadAndSyncOsdStates(&s.mgr, app.osd_state_store(), ids, reach, cons));
  auto sync_meta_groups = [&](int64_t last_fetch_ms) {
    return StartupDownloads::SyncMetaMirrorGroups(&s.mgr, app.meta_mirror_mapper(), app.osd_store(),
                                                  app.osd_state_store(),
                                                  app.common_config()->timeout_osd_pending.Val(), last_fetch_ms);
  };
  EXPECT_FALSE(sync_meta_groups(Clock::Steady().NowMs()));
  EXPECT_TRUE(app.osd_state_store()->IsStateUpClean(1));
  EXPECT_FALSE(sync_meta_groups(Clock::Steady().NowMs() - 16000));  // default pending 15 s
  EXPECT_FALSE(app.osd_state_store()->IsStateUpClean(1));
  EXPECT_TRUE(log.Contains("Failed to fetch data from mgr node. Setting all osd states to n/a"));
}

TEST(AppSessions, StoredAtStopRestoredAtStartDeletedWhenServing) {
  LogCapture log(LogInfo);
  AppModules m(2, kPools);
  App& app = m.app();
  for (uint32_t id : {5u, 7u, 9u}) app.session_store()->UnrefSession(app.session_store()->RefSession(id, true));
  ASSERT_TRUE(SaveSessions(*app.session_store(), LocalSessionDirs(app.osd_store())));
  EXPECT_TRUE(log.Contains("3 sessions stored"));
  struct stat st;
  for (int osd : {1, 2}) {
    std::string path;
    for (auto& [id, dir] : app.osd_store()->LocalOsdDirs())
      if (id == osd) path = dir + "/sessions";
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_GT(st.st_size, 4);
  }
  ClientSessionSync::syncClientSessions(*app.session_store(), {});
  EXPECT_EQ(app.session_store()->GetSize(), 0u);
  ASSERT_TRUE(LoadSessions(*app.session_store(), LocalSessionDirs(app.osd_store())));
  EXPECT_EQ(app.session_store()->GetSize(), 3u);
  EXPECT_GE(app.session_store()->GetRefCount(7), 0);
  ASSERT_TRUE(DeleteSessionFiles(LocalSessionDirs(app.osd_store())));
  for (auto& [id, dir] : app.osd_store()->LocalOsdDirs()) EXPECT_NE(stat((dir + "/sessions").c_str(), &st), 0);
  // Nothing to restore now: no failure, no session.
  ClientSessionSync::syncClientSessions(*app.session_store(), {});
  EXPECT_TRUE(LoadSessions(*app.session_store(), LocalSessionDirs(app.osd_store())));
  EXPECT_EQ(app.session_store()->GetSize(), 0u);
}

TEST(AppStartupSync, PushedNoticesOnlyFromMgrAddresses) {
  AppModules m(1, kPools);
  App& app = m.app();
  app.initSyncObjects();
  struct Case {
    const char* from;
    bool mgr;
  } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}, {"10.1.2.3", false}};
  for (const Case& c : cases) {
    sockaddr_in a = InetAddr(c.from, 0);
    NetMessage::RespCtx ctx;
    ctx.peer_addr = reinterpret_cast<const sockaddr*>(&a);
    EXPECT_EQ(app.IsFromMgr(ctx), c.mgr) << c.from;
  }
  // A request whose peer cannot be told is refused.
  NetMessage::RespCtx none;
  EXPECT_FALSE(app.IsFromMgr(none));
}

TEST(AppBarriers, TwoBarriersStartedOnTwoWorkersBothComplete) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.Start();
  App& app = m.app();
  app.OperateBlockID(0, 0, 1);
  app.OperateBlockID(0, 1, 2);
  ASSERT_TRUE(app.block_io_flag());

  std::vector<Worker*> normal;
  for (Worker* w : app.workers())
    if (w->name().rfind("w0-", 0) == 0) normal.push_back(w);
  ASSERT_GE(normal.size(), 3u);
  ASSERT_TRUE(WaitFor([&] { return normal[0]->work_info() && normal[2]->work_info(); }, 10s));

  // A third worker stays busy until both removes have begun their barrier,
  // so the two barriers overlap: each waits for the other's worker.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> done{0};
  auto post = [&](Worker* w, std::function<void()> fn) {
    QueueOfWorker(app, w)->AddPersonalWork(new CallWork(std::move(fn)), w->personal_works());
  };
  post(normal[2], [&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, 20s, [&] { return release; });
  });
  post(normal[0], [&] {
    app.OperateBlockID(1, 0, 1);
    done++;
  });
  post(normal[1], [&] {
    app.OperateBlockID(1, 1, 2);
    done++;
  });
  auto starting = [&] {
    std::string t = log.Text();
    size_t n = 0;
    for (size_t p = t.find("Block notify work starting"); p != std::string::npos;
         p = t.find("Block notify work starting", p + 1))
      n++;
    return n;
  };
  // One from the first add above (the second found the flag set), two from
  // the removes.
  bool both = WaitFor([&] { return starting() >= 3; }, 10s);
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(both) << log.Text();
  EXPECT_TRUE(WaitFor([&] { return done.load() == 2; }, 20s)) << log.Text();
  EXPECT_FALSE(app.block_io_flag());
}

TEST(AppStartupSync, RefreshNoticeFromTheMgrIsAcknowledgedOthersIgnored) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.Start();
  ASSERT_NE(m.app().core_sync(), nullptr);
  // Sent from the mgr's address (cluster_addr) and from another one.
  struct Case {
    const char* from;
    bool acked;
  } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}};
  for (const Case& c : cases) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in src = InetAddr(c.from, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0) << c.from;
    sockaddr_in to = InetAddr("127.0.0.1", 0);
    to.sin_port = htons(m.port());
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    RefreshOsdStatesMsg notice;
    notice.SetAckId("refresh-1");
    std::vector<char> buf(notice.MeasureMessage());
    Encoder enc = notice.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
    ASSERT_FALSE(enc.Failed());
    ASSERT_EQ(sendto(fd, buf.data(), enc.length(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(enc.length()));
    char answer[512];
    ssize_t got = recv(fd, answer, sizeof(answer), 0);
    EXPECT_EQ(got > 0, c.acked) << c.from;
    close(fd);
  }
  EXPECT_TRUE(log.Contains("Refused RefreshOsdStatesMsg from a peer that is no mgr. from=[::ffff:127.0.0.2]"))
      << log.Text();
}

TEST(AppOsdStateExchange, ADroppedMirrorGroupEndsThePeerAfterARefresh) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  App& app = m.app();
  FakeMgrRequester mgr;
  std::mutex mu;
  std::list<uint16_t> gids{4}, masters{1}, slaves{6};
  std::list<uint16_t> osds{1, 6};
  std::list<uint8_t> reach{0, 0}, cons{0, 0};
  std::atomic<int> published{0};
  mgr.On<GetStatesAndMirrorGroupsRespMsg>([&](const NetMessage&) {
    std::lock_guard<std::mutex> lk(mu);
    auto a = std::make_unique<GetStatesAndMirrorGroupsRespMsg>();
    a->groupIds.own = gids;
    a->masters.own = masters;
    a->slaves.own = slaves;
    a->osdIds.own = osds;
    a->reachStates.own = reach;
    a->consistencyStates.own = cons;
    return a;
  });
  mgr.On<ChangeOsdConsistencyStatesRespMsg>([&](const NetMessage& r) {
    // Only the local osd is reported.
    EXPECT_EQ(static_cast<const ChangeOsdConsistencyStatesMsg&>(r).osdIds.get(), std::list<uint16_t>{1});
    published++;
    return std::make_unique<ChangeOsdConsistencyStatesRespMsg>(0);
  });
  app.SetMgrRequester(&mgr);
  m.Start();
  bool is_master = false;
  // The first exchange runs at once (the refresh flag starts raised).
  ASSERT_TRUE(WaitFor([&] { return app.mirror_mapper()->peer_osd_id(1, &is_master) == 6; }, 10s)) << log.Text();
  EXPECT_TRUE(is_master);
  EXPECT_TRUE(WaitFor([&] { return published.load() > 0; }, 10s));
  {
    std::lock_guard<std::mutex> lk(mu);
    gids.clear();
    masters.clear();
    slaves.clear();
  }
  app.core_sync()->refresh_osd_states_.store(1);
  EXPECT_TRUE(WaitFor([&] { return app.mirror_mapper()->peer_osd_id(1, &is_master) == 0; }, 10s));
  // The threads use the scripted mgr, which goes before the fixture.
  m.app().StopModules();
  m.app().joinModules();
}

// Each exchange feeds the osd store's mirror view and lifts a local master's
// switch block when its slave is not up and clean.
TEST(AppOsdStateExchange, FeedsTheMirrorViewAndLiftsABlockedMaster) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  App& app = m.app();
  FakeMgrRequester mgr;
  mgr.On<GetStatesAndMirrorGroupsRespMsg>([&](const NetMessage&) {
    auto a = std::make_unique<GetStatesAndMirrorGroupsRespMsg>();
    a->groupIds.own = {4};
    a->masters.own = {1};
    a->slaves.own = {6};
    a->osdIds.own = {1, 6};
    a->reachStates.own = {0, 2};
    a->consistencyStates.own = {0, 0};
    return a;
  });
  mgr.On<ChangeOsdConsistencyStatesRespMsg>(
      [&](const NetMessage&) { return std::make_unique<ChangeOsdConsistencyStatesRespMsg>(0); });
  app.SetMgrRequester(&mgr);
  OsdStore* store = app.osd_store();
  ASSERT_EQ(store->MirrorGroupOf(1), 0);
  store->SetSwitchInProgress(1, true);
  m.Start();
  EXPECT_TRUE(WaitFor([&] { return store->MirrorGroupOf(1) == 4 && store->MirrorGroupOf(6) == 4; }, 10s))
      << log.Text();
  EXPECT_TRUE(WaitFor([&] { return !store->IsMirrorSwitchInProgress(1); }, 10s)) << log.Text();
  EXPECT_TRUE(log.Contains("Set osd nonblock. master_osd_id=1")) << log.Text();
  m.app().StopModules();
  m.app().joinModules();
}

TEST(AppStartupSync, ClientListInMgrOrderRemovesOnlyTheUnlistedSession) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  App& app = m.app();
  FakeMgrRequester mgr;
  NodeVec listed;
  for (uint32_t id : {9u, 5u}) {
    auto n = std::make_shared<Node>("client" + std::to_string(id), id, 0, 0, std::list<NicAddress>{}, nullptr);
    n->type = NODETYPE_Client;
    listed.push_back(n);
  }
  mgr.On<GetNodesRespMsg>(
      [&](const NetMessage&) { return std::make_unique<GetNodesRespMsg>(&listed, 0, false); });
  app.SetMgrRequester(&mgr);
  for (uint32_t id : {5u, 7u, 9u}) app.session_store()->UnrefSession(app.session_store()->RefSession(id, true));
  StartupDownloads::DownloadAndSyncClients(&mgr, app.getClientNodes(), *app.session_store());
  EXPECT_GE(app.session_store()->GetRefCount(5), 0);
  EXPECT_EQ(app.session_store()->GetRefCount(7), -1);
  EXPECT_GE(app.session_store()->GetRefCount(9), 0);
  EXPECT_EQ(app.getClientNodes()->GetSize(), 2u);
  // No answer: nothing is removed.
  mgr.scripts.clear();
  StartupDownloads::DownloadAndSyncClients(&mgr, app.getClientNodes(), *app.session_store());
  EXPECT_EQ(app.session_store()->GetSize(), 2u);
}

// The client node store after one download, from a store that knows clients
// 5 and 7: no answer and an empty answer leave it alone, a list replaces it.
TEST(AppStartupSync, OnlyAClientListWithEntriesReplacesTheClientStore) {
  struct Case {
    const char* name;
    bool answered;
    std::vector<uint32_t> listed;
    std::vector<uint32_t> returned;
    std::vector<uint32_t> store_after;
  };
  const std::vector<Case> cases = {
      {"no answer", false, {}, {}, {5, 7}},
      {"empty answer", true, {}, {}, {5, 7}},
      {"one entry", true, {9}, {9}, {9}},
      {"entries", true, {7, 3}, {3, 7}, {3, 7}},
  };
  auto client = [](uint32_t id) {
    auto n = std::make_shared<Node>("client" + std::to_string(id), id, 0, 0, std::list<NicAddress>{}, nullptr);
    n->type = NODETYPE_Client;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogInfo);
    AppModules m(1, kPools);
    App& app = m.app();
    {
      NodeVec start = {client(5), client(7)};
      std::list<uint32_t> added, removed;
      app.getClientNodes()->SyncNodes(start, added, removed, true, nullptr);
    }
    FakeMgrRequester mgr;
    NodeVec listed;
    for (uint32_t id : c.listed) listed.push_back(client(id));
    if (c.answered)
      mgr.On<GetNodesRespMsg>(
          [&](const NetMessage&) { return std::make_unique<GetNodesRespMsg>(&listed, 0, false); });
    app.SetMgrRequester(&mgr);
    EXPECT_EQ(StartupDownloads::DownloadAndSyncClientNodes(&mgr, app.getClientNodes()), c.returned);
    std::vector<uint32_t> ids;
    for (const auto& n : app.getClientNodes()->RefAllNodes()) ids.push_back(n->num_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.store_after);
    app.SetMgrRequester(nullptr);
  }
}

TEST(AppStartupSync, LinkBlockingOverAStreamOnlyFromTheMgrAddress) {
  LogCapture log(LogInfo);
  AppModules m(1, kPools);
  m.Start();
  App& app = m.app();
  const auto& l = app.stream_listeners();
  ASSERT_TRUE(WaitFor([&] { return l[0]->running(); }, 5s));
  struct Case {
    const char* from;
    uint32_t link;
    int32_t result;
    bool blocked;
  } cases[] = {{"127.0.0.2", 31, 24, false}, {"127.0.0.1", 32, 0, true}};
  for (const Case& c : cases) {
    StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
    IpAddr from, to;
    ASSERT_TRUE(SocketTk::IpstrToAddr(c.from, &from));
    ASSERT_TRUE(SocketTk::IpstrToAddr("127.0.0.1", &to));
    s.Bind(from, 0);
    s.Connect(to, m.port());
    BlockIOOpMsg req(BlockIOOpMsg::kOpAdd, 0, c.link);
    std::vector<char> buf(req.MeasureMessage());
    Encoder enc = req.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
    ASSERT_FALSE(enc.Failed());
    ASSERT_EQ(s.Send(buf.data(), enc.length(), 0), static_cast<int64_t>(enc.length()));
    RpcTimeoutCfg cfg;
    cfg.timeout_ms = 10000;
    cfg.use_default = false;
    cfg.use_custom = true;
    MsgLib::RecvBuf got = MsgLib::RecvMsgBuf(&s, cfg);
    ASSERT_NE(got.buf, nullptr) << c.from;
    std::unique_ptr<NetMessage> answer(app.net_msg_factory()->CreateMessage(got.buf, got.len));
    auto* r = dynamic_cast<BlockIOOpRespMsg*>(answer.get());
    ASSERT_NE(r, nullptr) << c.from;
    EXPECT_EQ(r->result, c.result) << c.from;
    answer.reset();
    std::free(got.buf);
    EXPECT_EQ(app.block_links().Contains(0, c.link), c.blocked) << c.from;
  }
}
