// The device choice and SO_BINDTODEVICE binding, inside private network
// namespaces: etcd listens on 198.51.100.1 in one, the tool runs in another
// on 198.51.100.2/24 over a veth. Nothing is made in the host's namespace.
#include <gtest/gtest.h>

#include <sys/types.h>

#include "etcd_tool_run.h"
#include "support/process/etcd_cluster.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

namespace {

// A process that only holds a new network namespace open.
std::unique_ptr<Child> HoldNamespace(const std::string& out) {
  return std::make_unique<Child>("/usr/bin/unshare", std::vector<std::string>{"-n", "sleep", "600"},
                                 std::vector<std::string>{}, out);
}

// `sh -c script` inside the namespace of `pid`; its exit code.
int InNs(pid_t pid, const std::string& script, const std::string& out) {
  Child c("/usr/bin/nsenter", {"-t", std::to_string(pid), "-n", "sh", "-c", script}, {}, out);
  return c.Wait(std::chrono::seconds(30));
}

TEST(EtcdDeviceBinding, ChannelBoundToTheVeth) {
  std::string why = EtcdCluster::SkipReason();
  ZARN_SKIP_WITHOUT(RealPart::kEtcd, why);
  TestDir dir;
  auto a = HoldNamespace(dir / "a.out");
  auto b = HoldNamespace(dir / "b.out");
  // unshare execs sleep once the namespace exists: wait for that.
  auto in_own_ns = [](pid_t p) {
    char self[64] = {}, other[64] = {};
    if (readlink("/proc/self/ns/net", self, sizeof(self) - 1) < 0) return false;
    if (readlink(("/proc/" + std::to_string(p) + "/ns/net").c_str(), other, sizeof(other) - 1) < 0) return false;
    return std::string(self) != other && ReadFileText("/proc/" + std::to_string(p) + "/comm") == "sleep\n";
  };
  if (!WaitFor([&] { return in_own_ns(a->pid()) && in_own_ns(b->pid()); }, std::chrono::seconds(10)))
    ZARN_SKIP_WITHOUT(RealPart::kNetNamespaces,
                      "cannot make network namespaces here: " + ReadFileText(dir / "a.out"));
  const std::string pb = std::to_string(b->pid());
  if (InNs(a->pid(),
           "ip link set lo up && ip link add va type veth peer name vb netns " + pb +
               " && ip addr add 198.51.100.1/24 dev va && ip link set va up",
           dir / "setup-a.out") != 0)
    ZARN_SKIP_WITHOUT(RealPart::kNetNamespaces,
                      "no veth pair in a private namespace: " + ReadFileText(dir / "setup-a.out"));
  // A second device on the same subnet whose peer answers nobody: its
  // channel never comes up, so the next device is tried.
  ASSERT_EQ(InNs(b->pid(),
                 "ip link set lo up && ip addr add 198.51.100.2/24 dev vb && ip link set vb up && "
                 "ip link add d0 type veth peer name d1 && ip addr add 198.51.100.3/24 dev d0 && "
                 "ip link set d0 up && ip link set d1 up",
                 dir / "setup-b.out"),
            0)
      << ReadFileText(dir / "setup-b.out");

  const std::string port = std::to_string(FreePort());
  const std::string peer = std::to_string(FreePort());
  const std::string url = "http://198.51.100.1:" + port;
  Child etcd("/usr/bin/nsenter",
             {"-t", std::to_string(a->pid()), "-n", "/usr/bin/etcd", "--name", "n0", "--data-dir",
              dir / "n0.etcd", "--listen-client-urls", url, "--advertise-client-urls", url, "--listen-peer-urls",
              "http://127.0.0.1:" + peer, "--initial-advertise-peer-urls", "http://127.0.0.1:" + peer,
              "--initial-cluster", "n0=http://127.0.0.1:" + peer},
             {}, dir / "etcd.out");
  ASSERT_TRUE(WaitFor(
      [&] {
        return InNs(b->pid(), "ETCDCTL_API=3 /usr/bin/etcdctl --endpoints " + url + " endpoint health",
                    dir / "health.out") == 0;
      },
      std::chrono::seconds(60)))
      << ReadFileText(dir / "etcd.out");

  // Traffic flows once both ends of a veth are up, but the device shows as
  // running only after the kernel's link watch has run, which a loaded
  // machine delays: the tool's inventory leaves out a device not running.
  ASSERT_TRUE(WaitFor(
      [&] {
        return InNs(b->pid(),
                    "ip -o link show vb | grep -q 'state UP' && ip -o link show d0 | grep -q 'state UP'",
                    dir / "links.out") == 0;
      },
      std::chrono::seconds(30)))
      << ReadFileText(dir / "links.out");

  EtcdToolRunner runner(dir.path());
  // --master stands for "no switch": the parallel search.
  for (const std::string search : {"--sequential", "--master"}) {
    const std::string value = search.substr(2);
    std::string path;
    auto tool = std::make_unique<Child>(
        "/usr/bin/nsenter",
        std::vector<std::string>{"-t", pb, "-n", ZARN_ETCD_TOOL_BIN, "--endpoints", url, "--timeout-sec", "2",
                                 search, "simple-set", "k", value, "--then", "get", "k"},
        std::vector<std::string>{"ZARN_HOST_ROOT=" + runner.host_root()}, path = dir / ("tool." + value));
    EXPECT_EQ(tool->Wait(std::chrono::seconds(60)), 0) << ReadFileText(path);
    std::string out = ReadFileText(path);
    EXPECT_NE(out.find("Try to connect 198.51.100.1:" + port + " by device d0"), std::string::npos) << out;
    EXPECT_NE(out.find("Try to connect 198.51.100.1:" + port + " by device vb"), std::string::npos) << out;
    EXPECT_EQ(out.find("Try to connect 198.51.100.1:" + port + "\n"), std::string::npos) << "unbound try\n"
                                                                                         << out;
    EXPECT_NE(out.find("value=" + value + "\n"), std::string::npos) << out;
  }
}

}  // namespace
