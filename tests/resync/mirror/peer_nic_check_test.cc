// The NIC check of a resync run over a real NIC detector and the mirror
// node's real pools: both pools' marked pairs are probed on the job's
// thread before the start notice, which then goes over the request pool;
// a pair that works again is cleared and the run goes on to DONE, a pair
// still unreachable stays marked, its pools wait for the detector's passes,
// and the run ends FAILED without a push, to be started again later.
#include "resync/mirror/peer_nic_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <string>

#include "fake_mirror_env.h"
#include "fake_peer/fake_peer.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/peer_nic_list.h"
#include "net/sock/socket.h"
#include "net/sock/socket_exception.h"
#include "nic/nic_detector_v2.h"
#include "nodes/test_nics.h"
#include "resync/mirror/mirror_resync_job.h"
#include "resync/mirror/mirror_resyncer.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

// A loopback port that refuses connections: bound, never listening.
struct RefusingPort {
  RefusingPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~RefusingPort() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  uint16_t port = 0;
};

struct LocalNics {
  LocalNics() {
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    saved_local = env.local_nics;
    saved_sync = env.sync_nics;
    env.local_nics = std::make_shared<std::list<NicAddress>>(
        std::list<NicAddress>{TestNic("127.0.0.1", NICADDRTYPE_STANDARD, 0, "lo")});
    env.sync_nics.reset();
  }
  ~LocalNics() {
    NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
    env.local_nics = saved_local;
    env.sync_nics = saved_sync;
  }
  std::shared_ptr<std::list<NicAddress>> saved_local, saved_sync;
};

TEST(PeerNicCheck, NoDetectorNoCheck) { EXPECT_FALSE(resync::MakePeerNicCheck(nullptr)); }

TEST(PeerNicCheck, ProbesBothPoolsBeforeTheNotice) {
  struct Case {
    const char* name;
    bool mirror_listens;
    int32_t want;
  };
  const Case cases[] = {
      {"a marked pair that works again", true, RESYNC_JOB_DONE},
      {"a pair still unreachable", false, RESYNC_JOB_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalNics nics;
    std::unique_ptr<fakepeer::FakePeer> mirror;
    RefusingPort refusing;
    uint16_t port = refusing.port;
    if (c.mirror_listens) {
      mirror = std::make_unique<fakepeer::FakePeer>();
      mirror->SetDefault(OpCodes::kMirrorPing,
                         fakepeer::Action::Reply(fakepeer::FakePeer::Encode(MirrorPongMsg(0))));
      port = mirror->port();
    }
    ASSERT_NE(port, 0);

    TestDir dir;
    ::mkdir((dir.path() + "/replica").c_str(), 0755);
    FakeMirrorEnv f(dir.path());
    f.settings.nr_threads_treewalk = 1;
    f.settings.nr_threads_resync = 2;
    f.node = std::make_shared<Node>("mirror", 7, 0, port, std::list<NicAddress>{TestNic("127.0.0.1")}, nullptr);
    f.node->type = NODETYPE_Oss;
    {
      std::lock_guard<std::mutex> lk(f.node->mutex);
      f.node->version_text = "7.3.0.1";
    }
    // The mirror's one address, marked unreachable in both pools by an
    // earlier failed connect.
    NodeConnPool* pools[] = {f.node->conn_pool.get(), f.node->sync_pool.get()};
    for (NodeConnPool* p : pools) p->nic_list_ptr()->AddUnreachable(&p->nic_list_ptr()->front(), nullptr);
    auto marked = [&](NodeConnPool* p) {
      auto peers = p->nic_list_ptr();
      return !peers->GetMarks(&peers->front()).empty();
    };

    NicDetectorV2 det(1, NicDetectorV2::Periods{60000, 60000, 1000});
    f.env.detect_nics = resync::MakePeerNicCheck(&det);
    bool marked_at_notice[2] = {true, true};
    f.env.send_start_notice = [&](const std::shared_ptr<Node>& node, uint16_t) {
      for (int i = 0; i < 2; ++i) marked_at_notice[i] = marked(pools[i]);
      f.Log("notice");
      try {
        Socket* s = node->conn_pool->AcquireSocket(nullptr, *NodeConnPoolEnv::Get().local_nics, false);
        if (s == nullptr) return PeerCall{ZarnErr_RpcSendFailed, 0};
        node->conn_pool->InvalidateSock(s);
        return PeerCall{ZarnErr_OK, 0};
      } catch (const SocketException&) {
        return PeerCall{ZarnErr_RpcSendFailed, 0};
      }
    };
    LogCapture log(LogInfo);
    {
      MirrorResyncer resyncer(&f.env);
      ASSERT_EQ(resyncer.startResync(FakeMirrorEnv::kLocal), ZarnErr_OK);
      ASSERT_TRUE(f.WaitRuns(1));
      EXPECT_EQ(resyncer.FindJob(FakeMirrorEnv::kLocal)->status(), c.want);
    }
    const std::string check = "Check for peer nic status before sync osd_id=1";
    EXPECT_TRUE(log.Contains(check)) << log.Text();
    const std::string text = log.Text();
    EXPECT_LT(text.find(check), text.find("Failed to notify mirror") == std::string::npos
                                    ? text.find("Finished mirror resync job")
                                    : text.find("Failed to notify mirror"));
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "request pool" : "sync pool");
      // Probed before the notice: cleared when the mirror answers, else
      // still marked and waiting for the detector's passes.
      EXPECT_EQ(marked_at_notice[i], !c.mirror_listens);
      EXPECT_EQ(marked(pools[i]), !c.mirror_listens);
      EXPECT_EQ(det.HasDetectPool(pools[i]), !c.mirror_listens);
    }
    EXPECT_TRUE(f.Has("notice"));
    EXPECT_EQ(f.Has("needs cleared"), c.mirror_listens);
    if (!c.mirror_listens) {
      EXPECT_TRUE(f.pieces.empty());
      EXPECT_TRUE(f.Has("mgr 2 2"));  // the mgr is told the mirror is in warning
    }
  }
}

}  // namespace
