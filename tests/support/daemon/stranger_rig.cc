#include "support/daemon/stranger_rig.h"

#include <chrono>
#include <string>

#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

void StrangerRig::SetUp() {
  mgr_ = env_.StartStandIn({"osd_states=1:0:0"});
  ASSERT_NE(mgr_, nullptr) << env_.MgrLog();
  daemon_ = std::make_unique<Child>(env_.StartOss());
  ASSERT_TRUE(env_.WaitLog("Service ready for io", 60s)) << env_.Log() << env_.MgrLog();
  osd_ = static_cast<uint16_t>(std::stoul(ReadFileText(env_.osd(1) + "/osdid")));
}

bool StrangerRig::CanSendAsStranger() const { return ConnectLoopbackFrom(kStranger, env_.oss_port()) != nullptr; }
