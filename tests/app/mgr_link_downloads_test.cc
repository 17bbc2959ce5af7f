// The mgr link's rarer exchanges against the mgr stand-in process on
// loopback: the group snapshot and recycle downloads, the down-osd report
// with its verdicts, and the address-list datagrams of the mgr lookup (one
// encoded request over a list of addresses, a socket failure on one address
// moving the socket on and leaving the next address its send).
#include <arpa/inet.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_mgr_link.h"
#include "app/served_handlers.h"
#include "common/process_registry.h"
#include "net/message/catalogue/recycle_records.h"
#include "net/message/net_message_factory.h"
#include "net/server/ack_cache.h"
#include "net/server/net_filter.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/udp_server.h"
#include "net/server/udp_server_host.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "nodes/nodes_tk.h"
#include "support/log_capture.h"
#include "support/process/daemon_instance.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

NicAddress Loopback() {
  NicAddress n;
  n.name = "lo";
  n.ip.type = IpAddrType_V4;
  inet_pton(AF_INET, "127.0.0.1", n.ip.addr);
  return n;
}

// The stand-in with `scenario`, and the link to it as the daemon builds it.
class MgrLinkDownloads : public testing::Test {
 protected:
  MgrLinkDownloads() : mgr_(ZARN_MGR_STAND_IN_BIN, dir_.path()) {
    RegisterServedHandlers(factory_);
    saved_factory_ = ProcessRegistry::Get().msg_factory.exchange(&factory_);
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.local_nics = std::make_shared<std::list<NicAddress>>(std::list<NicAddress>{Loopback()});
    env.local_node_str = "mgr-link-test";
  }
  ~MgrLinkDownloads() override {
    (void)mgr_.Stop(10s);
    ProcessRegistry::Get().msg_factory.store(saved_factory_);
  }

  bool Start(std::vector<std::string> scenario) {
    // The TCP port is the UDP one's twin, so the node record needs one port.
    scenario.push_back("tcp_port=" + std::to_string(mgr_.port()));
    if (!mgr_.Start(scenario, 30s)) return false;
    auto node =
        std::make_shared<Node>("m1", 1, mgr_.port(), mgr_.port(), std::list<NicAddress>{Loopback()}, nullptr);
    node->type = NODETYPE_Mgr;
    node->is_master = true;
    if (!mgrs_.AddNode(node)) return false;
    mgr_node_ = node;
    link_ = std::make_unique<AppMgrLink>([this] { return mgrs_.RefFirstNode(); }, AppMgrLink::Env{});
    return true;
  }

  TestDir dir_;
  StandInProcess mgr_;
  NetMessageFactory factory_;
  AbstractNetMessageFactory* saved_factory_ = nullptr;
  NodeStoreServers mgrs_{NODETYPE_Mgr, true};
  std::shared_ptr<Node> mgr_node_;
  std::unique_ptr<AppMgrLink> link_;
};

TEST_F(MgrLinkDownloads, GroupsSnapshotComesInAnswerOrder) {
  ASSERT_TRUE(Start({"groups_snapshot=7:3:4,2:5:6"})) << mgr_.Log();
  std::list<uint16_t> ids{99}, masters, slaves;
  ASSERT_EQ(link_->FetchGroupsSnapshot(2, &ids, &masters, &slaves), MgrCall::Ok) << mgr_.Log();
  EXPECT_EQ(ids, (std::list<uint16_t>{7, 2}));
  EXPECT_EQ(masters, (std::list<uint16_t>{3, 5}));
  EXPECT_EQ(slaves, (std::list<uint16_t>{4, 6}));
  EXPECT_TRUE(mgr_.WaitLog("sent groups snapshot type=2 n=2", 5s)) << mgr_.Log();
}

TEST_F(MgrLinkDownloads, RecycleInfoAsksForAllAndTakesTheMap) {
  ASSERT_TRUE(Start({"recycles=4:/trash/a:3600,9:/trash/b:-1"})) << mgr_.Log();
  std::map<uint32_t, recycle::Recycle> got{{1, recycle::Recycle{}}};
  ASSERT_TRUE(link_->FetchRecycleInfo(&got)) << mgr_.Log();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(4).path, "/trash/a");
  EXPECT_EQ(got.at(4).expire_time, 3600);
  EXPECT_EQ(got.at(9).path, "/trash/b");
  // Op 1 carries the key alone on the wire.
  EXPECT_TRUE(mgr_.WaitLog("sent recycles op=1 key=0 ", 5s)) << mgr_.Log();
}

TEST_F(MgrLinkDownloads, FailedDownloadsLeaveTheOutputs) {
  ASSERT_TRUE(Start({"refuse_opcodes=1111,1198", "groups_snapshot=7:3:4"})) << mgr_.Log();
  LogCapture log(LogWarn);
  std::list<uint16_t> ids{99}, masters{98}, slaves{97};
  EXPECT_EQ(link_->FetchGroupsSnapshot(2, &ids, &masters, &slaves), MgrCall::Failed);
  EXPECT_EQ(ids, std::list<uint16_t>{99});
  EXPECT_EQ(masters, std::list<uint16_t>{98});
  EXPECT_EQ(slaves, std::list<uint16_t>{97});
  // The failed call took the master mark, as a mgr that stopped being master.
  mgr_node_->is_master.store(true);
  recycle::Recycle kept;
  kept.path = "/kept";
  std::map<uint32_t, recycle::Recycle> got{{1, kept}};
  EXPECT_FALSE(link_->FetchRecycleInfo(&got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at(1).path, "/kept");
  EXPECT_TRUE(log.Contains("Failed to fetchRecycleInfo node = mgr.m1.1")) << log.Text();
}

TEST_F(MgrLinkDownloads, DownOsdReportReadsTheVerdict) {
  struct Case {
    const char* script;
    bool ok;
    size_t sends;
    size_t refusals;  // "Mgr reported a error" lines
    size_t failures;  // "DownOsdResp msg not receive or error" lines
  };
  // 24: PermissionDenied.
  const Case cases[] = {{"0", true, 1, 0, 0}, {"24,0", true, 2, 1, 1}, {"24,24", false, 2, 2, 2}};
  ASSERT_TRUE(Start({})) << mgr_.Log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const size_t mark = mgr_.LogMark();
    ASSERT_TRUE(mgr_.Control(std::string("down_osd_script=") + c.script));
    ASSERT_TRUE(mgr_.WaitLog(std::string("changed down_osd_script=") + c.script + " ", 5s, mark)) << mgr_.Log();
    LogCapture log(LogDbg);
    EXPECT_EQ(link_->StopServerSendDownOsd(NODETYPE_Oss, 31), c.ok);
    EXPECT_EQ(mgr_.CountLog("down osd request node_type=2 node_id=31 ", mark), c.sends) << mgr_.Log();
    EXPECT_TRUE(log.Contains("DownOsd msg NodeType=2, node_id=31")) << log.Text();
    EXPECT_EQ(log.Contains("Received DownOsdResp msg"), c.ok) << log.Text();
    EXPECT_FALSE(log.Contains("Failed to reference master mgr")) << log.Text();
    size_t refused = 0, failed = 0;
    for (const std::string& l : log.Lines()) {
      refused += l.find("Mgr reported a error. err=PermissionDenied") != std::string::npos;
      failed += l.find("DownOsdResp msg not receive or error, NodeType=2, node_id=31") != std::string::npos;
    }
    EXPECT_EQ(refused, c.refusals) << log.Text();
    EXPECT_EQ(failed, c.failures) << log.Text();
  }
}

TEST_F(MgrLinkDownloads, DownOsdReportWithoutMasterSendsNothing) {
  ASSERT_TRUE(Start({})) << mgr_.Log();
  AppMgrLink none([] { return std::shared_ptr<Node>(); }, AppMgrLink::Env{});
  LogCapture log(LogWarn);
  EXPECT_FALSE(none.StopServerSendDownOsd(NODETYPE_Oss, 31));
  EXPECT_TRUE(log.Contains("Failed to reference master mgr")) << log.Text();
  EXPECT_EQ(mgr_.CountLog("down osd request"), 0u) << mgr_.Log();
}

class LoopbackHost : public UdpServerHost {
 public:
  explicit LoopbackHost(AbstractNetMessageFactory* f) : UdpServerHost(f) {}
};

// A UDP server of the test's process that sends the address-list datagrams.
class AddressListSends : public MgrLinkDownloads {
 protected:
  AddressListSends() : host_(&factory_) {}
  ~AddressListSends() override {
    if (server_) {
      server_->TerminateSelf();
      server_->Join();
    }
  }
  void StartServer() {
    server_ =
        std::make_unique<UDPServer>(&host_, UdpServerSettings{}, &filter_, std::list<NicAddress>{}, &acks_, 0);
    server_->Start();
  }
  // Made before the server starts and dropped after it stopped: the capture
  // swaps the logger that the server's thread writes to.
  LogCapture& Capture(int level) { return log_.emplace(level); }

  LoopbackHost host_;
  NetFilter filter_;
  AckCache acks_;
  std::optional<LogCapture> log_;
  std::unique_ptr<UDPServer> server_;
};

TEST_F(AddressListSends, MgrAddressRequestGoesToEveryParsedAddress) {
  struct Case {
    bool ipv6;
    const char* features;
  };
  ASSERT_TRUE(Start({})) << mgr_.Log();
  LogCapture& log = Capture(LogDbg);
  StartServer();
  for (const Case& c : {Case{false, "features=0x0 "}, Case{true, "features=0x1 "}}) {
    SCOPED_TRACE(c.features);
    const size_t mark = mgr_.LogMark();
    // An entry that is no address is left out; the stand-in listens on the
    // IPv4 loopback only, so the IPv6 one is sent to but never heard.
    NodesTk::SendGetAllMgrIpMsg("127.0.0.1, not-an-address,::1", mgr_.port(), server_.get(), c.ipv6);
    EXPECT_TRUE(WaitFor([&] { return mgr_.CountLog("mgr address list request", mark) == 1; }, 10s)) << mgr_.Log();
    EXPECT_EQ(mgr_.CountLog(std::string("mgr address list request ") + c.features, mark), 1u) << mgr_.Log();
  }
  EXPECT_TRUE(log.Contains("Send GetAllMgrIpMsg. peer_ip=127.0.0.1")) << log.Text();
  EXPECT_TRUE(log.Contains("Send GetAllMgrIpMsg. peer_ip=::1")) << log.Text();
  EXPECT_FALSE(log.Contains("peer_ip=not-an-address")) << log.Text();
}

TEST_F(AddressListSends, SocketFailureMovesTheSocketOnAndTheNextAddressFollows) {
  ASSERT_TRUE(Start({})) << mgr_.Log();
  LogCapture& log = Capture(LogDbg);
  StartServer();
  const size_t mark = mgr_.LogMark();
  // A datagram to the broadcast address is refused without SO_BROADCAST.
  NodesTk::SendGetAllMgrIpMsg("255.255.255.255,127.0.0.1", mgr_.port(), server_.get(), false);
  EXPECT_TRUE(WaitFor([&] { return mgr_.CountLog("mgr address list request", mark) == 1; }, 10s)) << mgr_.Log();
  EXPECT_TRUE(log.Contains("Socket Exception: ")) << log.Text();
  EXPECT_TRUE(log.Contains("Try next udp socket id=")) << log.Text();
  EXPECT_TRUE(log.Contains("Send GetAllMgrIpMsg. peer_ip=127.0.0.1")) << log.Text();
}

TEST_F(AddressListSends, HeartbeatWaitSkipsAFailingAddress) {
  // No heartbeat answers: the wait runs out, after its first pass went out.
  ASSERT_TRUE(Start({"answer=0"})) << mgr_.Log();
  LogCapture& log = Capture(LogDbg);
  StartServer();
  const size_t mark = mgr_.LogMark();
  NodeStoreServers waiting{NODETYPE_Mgr, true};
  EXPECT_FALSE(NodesTk::WaitForMgrHeartbeats(nullptr, server_.get(), &waiting, "255.255.255.255,127.0.0.1",
                                             mgr_.port(), 1));
  EXPECT_TRUE(WaitFor([&] { return mgr_.CountLog("received opcode=1019 ", mark) >= 1; }, 10s)) << mgr_.Log();
  EXPECT_TRUE(log.Contains("Socket Exception: ")) << log.Text();
  EXPECT_TRUE(log.Contains("Send HeartbeatRequestMsg to peer_ip=127.0.0.1 port=" + std::to_string(mgr_.port())))
      << log.Text();
  EXPECT_TRUE(log.Contains("got master mgr timeout")) << log.Text();
}

}  // namespace
