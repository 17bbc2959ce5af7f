// The chunk store's directory cache under the coresync loop of the real
// daemon: chunks in many directories fill the cache to its limit (the
// sweep at insert keeps it there), and the loop's background sweep, every
// 5 s while the cache is small and every 2 s after a sweep that had work,
// trims it to half of `dir_cache_limit` and then finds nothing more to do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "handlers/chunk/chunk_client.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/process/child_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr int kLimit = 40;

struct Sweep {
  int64_t before = 0, after = 0, limit = 0;
};

// The daemon's lines of the background sweeps that had work, in order.
std::vector<Sweep> Sweeps(const std::string& log) {
  std::vector<Sweep> out;
  std::istringstream in(log);
  const std::string key = "Swept chunk dir cache size_before=";
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    Sweep s;
    if (sscanf(line.c_str() + at + key.size(), "%ld cache_size=%ld limit=%ld", &s.before, &s.after, &s.limit) ==
        3)
      out.push_back(s);
  }
  return out;
}

TEST(DirCacheDaemon, TheSyncLoopTrimsTheDirectoryCacheToHalfItsLimit) {
  DaemonEnv env(1);
  auto mgr = env.StartStandIn();
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  Child d = env.StartOss({"log_level=4", "timeout_loop_sleep=1", "dir_cache_limit=" + std::to_string(kLimit)});
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  const std::string id = ReadFileText(env.osd(1) + "/osdid");
  ASSERT_FALSE(id.empty());

  // One chunk per parent directory: each brings directories of its own.
  auto s = ConnectLoopback(env.oss_port());
  ASSERT_TRUE(s);
  ChunkClient c(s.get(), 30000);
  const std::string data(512, 'd');
  for (int i = 0; i < 2 * kLimit; ++i) {
    ChunkTarget t;
    t.osd = static_cast<uint16_t>(std::stoul(id));
    t.session = 7;
    t.path_info.ownerId = 0x10;
    t.path_info.parentEntryId = "D" + std::to_string(i);
    ASSERT_EQ(c.Write(t, "5A-" + std::to_string(i), 0, data.data(), 512), 512) << i;
  }

  // Sweeps until the cache is at half the limit; the next passes find
  // nothing more (no line).
  const int64_t half = (kLimit + 1) / 2;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<Sweep> sw = Sweeps(env.Log());
        return !sw.empty() && sw.back().after <= half;
      },
      60s))
      << env.Log();
  std::vector<Sweep> sw = Sweeps(env.Log());
  EXPECT_GT(sw.front().before, half) << "the cache was above half its limit";
  for (const Sweep& one : sw) {
    EXPECT_EQ(one.limit, half);
    EXPECT_LT(one.after, one.before);
  }
  const size_t sweeps = sw.size();
  // Four more passes of the loop: the sweep, due 2 s after one that had
  // work, has been asked again and found nothing to do.
  auto passes = [&] {
    const std::string log = env.Log();
    size_t n = 0;
    for (size_t at = log.find("Running every:"); at != std::string::npos; at = log.find("Running every:", at + 1))
      ++n;
    return n;
  };
  const size_t from = passes();
  ASSERT_TRUE(WaitFor([&] { return passes() >= from + 4; }, 30s)) << env.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
  EXPECT_EQ(Sweeps(env.Log()).size(), sweeps) << "a cache at half its limit is left alone";
}

}  // namespace
