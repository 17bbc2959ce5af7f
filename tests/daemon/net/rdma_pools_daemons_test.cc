// Two daemons whose pools talk over RDMA (the loopback stand-in, shared by
// both and this process): group 1 mirrors osd 1 of the first onto osd 2 of
// the second, and the stand-in lists each daemon with an RDMA twin of its
// address. A mirrored write's copy goes over an RDMA connection; when the
// master's RDMA connect then fails, the pair and its TCP twin are marked,
// the copy goes over TCP, and the NIC detector's probe finds the RDMA pair
// recovered. One start per suite.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/socket_tk.h"
#include "common/storage_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/sock/standard_socket.h"
#include "net/sock/verbs_loopback.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_suite.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr char kMasterAddr[] = "127.0.0.51";
constexpr char kSlaveAddr[] = "127.0.0.52";

DaemonOptions Node(const std::string& name, uint32_t id, uint16_t osd, const char* addr,
                   const std::string& rendezvous) {
  DaemonOptions o = NodeOptions(name, id, {osd});
  o.nic_addr = addr;
  // Pooled connections older than a second are closed when given back, so
  // later requests connect anew.
  o.args.insert(o.args.end(), {"log_level=4", "conn_fallback_secs=1"});
  o.env = {"ZARN_RDMA_LOOPBACK=" + rendezvous, "ZARN_TEST_INTERVALS=nic_pool=300,nic_tick=100"};
  return o;
}

ChunkTarget Mirrored(uint32_t session) {
  ChunkTarget t;
  t.osd = 1;
  t.session = session;
  t.path_info.ownerId = 7;
  t.path_info.parentEntryId = "mirror";
  t.write_flags = WriteChunkMsg::kReadWriteIntent;
  t.write_features = WriteChunkMsg::kMirror | WriteChunkMsg::kMirrorData;
  return t;
}

class RdmaPoolsTest : public MirrorPairSuite {
 protected:
  static void SetUpTestSuite() {
    rendezvous_ = new TestDir();
    for (const char* a : {kMasterAddr, kSlaveAddr}) {
      verbs_loopback::SetRendezvousDir(rendezvous_->path());
      verbs_loopback::DeviceConfig dev;
      dev.address = a;
      dev.name = "lbdev0";
      verbs_loopback::SetDevice(dev);
    }
    DaemonCluster& cluster = MakeCluster({Node("oss-rm", 81, 1, kMasterAddr, rendezvous_->path()),
                                          Node("oss-rs", 82, 2, kSlaveAddr, rendezvous_->path())});
    const std::string yaml = cluster.dir() / "rdma.yaml";
    WriteFile(yaml,
              std::string("network:\n  enable_rdma_ips:\n    - ") + kMasterAddr + "\n    - " + kSlaveAddr + "\n");
    for (size_t i = 0; i < 2; i++) cluster.daemon(i).mutable_options().args.push_back("yaml_cfg_file=" + yaml);
    StartMadeMirrorPair({"rdma_oss=1"});
  }
  static void TearDownTestSuite() {
    MirrorPairSuite::TearDownTestSuite();
    delete rendezvous_;
    rendezvous_ = nullptr;
  }
  static std::string SlaveCopy(const std::string& chunk) {
    PathInfo pi;
    pi.ownerId = 7;
    pi.parentEntryId = "mirror";
    return ReadFileText(slave().osd(1) + "/replica/" + StorageTk::GetFileChunkPath(&pi, chunk), "<missing>");
  }
  static std::unique_ptr<StandardSocket> ToMaster() { return ConnectLoopback(master().port()); }
  // Mirrored writes of `data` until one is answered in full.
  static bool WriteUntilWhole(const std::string& chunk, const std::string& data) {
    return WaitFor(
        [&] {
          try {
            auto s = ToMaster();
            return ChunkClient(s.get()).Write(Mirrored(500), chunk, 0, data.data(),
                                              static_cast<int64_t>(data.size())) ==
                   static_cast<int64_t>(data.size());
          } catch (const SocketException&) {
            return false;
          }
        },
        30s);
  }

  static TestDir* rendezvous_;
};

TestDir* RdmaPoolsTest::rendezvous_ = nullptr;

TEST_F(RdmaPoolsTest, MirrorCopyOverRdmaThenFallbackToTcp) {
  const std::string peer = std::string("oss@") + kSlaveAddr + ":" + std::to_string(slave().port());
  size_t mark = master().LogMark();
  const std::string first(1 << 20, 'r');
  ASSERT_TRUE(WriteUntilWhole("over-rdma", first)) << master().Tail(40) << slave().Tail(40);
  EXPECT_TRUE(SlaveCopy("over-rdma") == first);
  EXPECT_TRUE(master().LogHasAfter(mark, "Connected peer=" + peer + " protocol=rdma")) << master().Tail(60);

  // The master's next RDMA connect fails (pooled connections older than a
  // second are not reused): the copy goes over TCP, with the RDMA pair and
  // its TCP twin marked.
  mark = master().LogMark();
  ASSERT_TRUE(verbs_loopback::WriteHooksFile(rendezvous_->path(), master().pid(), "next_connect unreachable\n"));
  const std::string second(1 << 20, 't');
  const std::string failed = std::string("can't conn to peer=") + kSlaveAddr + "(rdma)";
  EXPECT_TRUE(
      WaitFor([&] { return WriteUntilWhole("over-tcp", second) && master().LogHasAfter(mark, failed); }, 30s))
      << master().Tail(60);
  EXPECT_TRUE(SlaveCopy("over-tcp") == second);
  EXPECT_TRUE(master().LogHasAfter(mark, "Connected peer=" + peer + " protocol=tcp")) << master().Tail(60);
  // The detector probes the marked pair over RDMA and clears it.
  EXPECT_TRUE(master().WaitLog(
      std::string("rdma: 0.0.0.0 -> ") + kSlaveAddr + ":" + std::to_string(slave().port()) + " is recovered", 30s,
      mark))
      << master().Tail(60);
}

}  // namespace
