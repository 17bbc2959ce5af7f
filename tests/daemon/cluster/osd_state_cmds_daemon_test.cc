// The consistency-state requests against the running daemon: who may set or
// read the states of its osd, over stream connections from chosen loopback
// addresses. The stand-in mgr (and the daemon itself) is 127.0.0.1;
// 127.0.0.3 is no node at all.
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/socket_tk.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/message/special_resp_msg.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

class OsdStateCmdsDaemon : public testing::Test {
 protected:
  void SetUp() override {
    mgr_ = env_.StartStandIn({"osd_states=1:0:0", "tcp_port=" + std::to_string(mgr_tcp_port_)});
    ASSERT_NE(mgr_, nullptr) << env_.MgrLog();
    daemon_ = std::make_unique<Child>(env_.StartOss());
    ASSERT_TRUE(env_.WaitLog("Service ready for io", 60s)) << env_.Log() << env_.MgrLog();
    osd_ = static_cast<uint16_t>(std::stoul(ReadFileText(env_.osd(1) + "/osdid")));
  }

  // One set request for the daemon's osd on `s`; the answer's value, or -1.
  int Set(StandardSocket& s, uint8_t state, bool force) {
    std::list<uint16_t> ids{osd_};
    std::list<uint8_t> states{state};
    SetOsdConsistencyStatesMsg m(&ids, &states);
    m.isForce = force;
    SendMessage(s, m);
    SetOsdConsistencyStatesRespMsg r;
    return DecodeAnswer(RecvMessage(s), &r) ? r.value : -1;
  }
  // The states of the daemon's osd and of osd 42 read over `s`; empty when
  // refused.
  std::vector<OsdConsistencyState> Get(StandardSocket& s) {
    SendMessage(s, GetOsdConsistencyStatesMsg({osd_, 42}));
    GetOsdConsistencyStatesRespMsg r;
    if (!DecodeAnswer(RecvMessage(s), &r)) return {};
    return r.consistencyStates;
  }

  DaemonEnv env_;
  const uint16_t mgr_tcp_port_ = FreePort();
  std::unique_ptr<Child> mgr_;
  std::unique_ptr<Child> daemon_;
  uint16_t osd_ = 0;
};

TEST_F(OsdStateCmdsDaemon, AStrangerIsRefusedAndTheConnectionStaysInStep) {
  auto mgr = ConnectClient(env_.oss_port(), "127.0.0.1");
  const std::vector<OsdConsistencyState> before = Get(*mgr);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[1], OsdConsistencyState_Warning);  // 42 is not local

  auto stranger = ConnectClient(env_.oss_port(), "127.0.0.3");
  const OsdConsistencyState other =
      before[0] == OsdConsistencyState_Clean ? OsdConsistencyState_Dirty : OsdConsistencyState_Clean;
  EXPECT_EQ(Set(*stranger, static_cast<uint8_t>(other), true), 24);
  EXPECT_TRUE(env_.WaitLog("Refused set osd states from a sender that is neither the mgr nor a partner.", 5s))
      << env_.Log();
  EXPECT_EQ(env_.Log().find("Refused set osd states"), env_.Log().rfind("Refused set osd states"))
      << "one line per refusal";
  // The next request on the same connection is read and answered.
  SendMessage(*stranger, GetOsdConsistencyStatesMsg({osd_}));
  std::string answer = RecvMessage(*stranger);
  NetMessageHeader h;
  ASSERT_TRUE(NetMessageHeader::Parse(answer.data(), answer.size(), &h));
  EXPECT_EQ(h.opcode, SpecialRespMsg::kOpcode);
  SendMessage(*stranger, MirrorPingMsg());
  EXPECT_EQ(RecvMessage(*stranger).size(), 44u);

  EXPECT_EQ(Get(*mgr), before);
}

// Right after start no resync has run: the mgr's request without force is
// refused by the store's epoch check.
TEST_F(OsdStateCmdsDaemon, TheMgrWithoutForceMeetsTheRestartCheck) {
  auto mgr = ConnectClient(env_.oss_port(), "127.0.0.1");
  const std::vector<OsdConsistencyState> before = Get(*mgr);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(Set(*mgr, OsdConsistencyState_Dirty, false), 24);
  EXPECT_TRUE(env_.WaitLog("May be restarted just now, so reject to set osd. osd_id=" + std::to_string(osd_), 5s))
      << env_.Log();
  EXPECT_EQ(Get(*mgr), before);
}

}  // namespace

namespace {

// The mgr forcing a state sets it in the store; the read shows it at once.
TEST_F(OsdStateCmdsDaemon, TheMgrsForcedRequestIsApplied) {
  auto mgr = ConnectClient(env_.oss_port(), "127.0.0.1");
  const std::vector<OsdConsistencyState> before = Get(*mgr);
  ASSERT_EQ(before.size(), 2u);
  const OsdConsistencyState other =
      before[0] == OsdConsistencyState_Dirty ? OsdConsistencyState_Warning : OsdConsistencyState_Dirty;
  EXPECT_EQ(Set(*mgr, static_cast<uint8_t>(other), true), 0) << env_.Log();
  EXPECT_EQ(Get(*mgr), (std::vector<OsdConsistencyState>{other, OsdConsistencyState_Warning}));
}

}  // namespace
