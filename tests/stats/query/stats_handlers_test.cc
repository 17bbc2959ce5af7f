// The statistics handlers over a scripted environment, answering into a
// capturing connection: the node information from fixture /proc files, the
// high-resolution sums and refusals, and answers cut to the send buffer
// (client rows, samples, debug text) instead of being dropped.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>

#include "common/process_registry.h"
#include "common/socket_tk.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/response_sink.h"
#include "net/sock/standard_socket.h"
#include "stats/query/debug_msg_ex.h"
#include "stats/query/stats_query_env.h"
#include "stats/query/stats_query_handlers.h"
#include "stats/storage_node_op_stats.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

class CaptureSink : public ResponseSink {
 public:
  void Sendto(const void* buf, size_t len, int, const sockaddr*, socklen_t) override {
    sent.assign(static_cast<const char*>(buf), len);
  }
  std::string ToStr() const override { return "capture"; }
  std::string sent;
};

// Runs `req` with a send buffer of `buf_size` and decodes the answer.
template <class Answer>
bool Serve(NetMessage& req, uint32_t buf_size, Answer* answer) {
  CaptureSink sink;
  std::string buf(buf_size, '\0');
  NetMessage::RespCtx ctx;
  ctx.sock = &sink;
  ctx.send_buf = buf.data();
  ctx.send_buf_size = buf_size;
  EXPECT_TRUE(req.Process(ctx));
  NetMessageHeader h;
  // Kept past the call: a decoded text may point into it.
  static std::string wire;
  wire = sink.sent;
  if (wire.size() < NetMessageHeader::kLength || !NetMessageHeader::Parse(wire.data(), wire.size(), &h))
    return false;
  if (h.opcode != answer->opcode()) return false;
  answer->header = h;
  return answer->DecodePayload(wire.data() + NetMessageHeader::kLength, wire.size() - NetMessageHeader::kLength);
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

HighResolutionCidrStatsMap SampleAt(uint64_t t, std::map<int, uint32_t> reqs) {
  HighResolutionCidrStatsMap m;
  m.time_ms = t;
  for (auto [id, n] : reqs) {
    m.raw_vals[id].work_reqs = n;
    m.raw_vals[id].bytes_written = n * 10ull;
  }
  return m;
}

struct EnvGuard {
  explicit EnvGuard(const StatsQueryEnv* e) { ProcessRegistry::Get().stats_query = e; }
  ~EnvGuard() { ProcessRegistry::Get().stats_query = nullptr; }
};

}  // namespace

TEST(NodeInfoHandler, ReadsTheProcFilesOfTheHostRoot) {
  TestDir dir;
  ASSERT_EQ(system(("mkdir -p " + dir / "a/proc " + dir / "b/proc").c_str()), 0);
  std::string four;
  for (int i = 0; i < 4; ++i)
    four += "processor\t: " + std::to_string(i) + "\nmodel name\t:  Xeon  \ncpu MHz\t\t: 2394.454\n\n";
  Write(dir / "a/proc/cpuinfo", four);
  Write(dir / "a/proc/meminfo", "MemTotal:       16384 kB\nMemFree:         2048 kB\n");
  Write(dir / "b/proc/cpuinfo", "processor\t: 0\nprocessor\t: 1\n");
  // More KiB than an i32 holds: the most it holds.
  Write(dir / "b/proc/meminfo", "MemTotal:  4294967296 kB\nMemFree:  3000000000 kB\n");
  struct Case {
    std::string root, model;
    int mhz, count, total, free;
  } cases[] = {
      {dir / "a", "Xeon", 2394, 4, 16384, 2048},
      {dir / "b", "", 0, 2, INT32_MAX, INT32_MAX},
      {dir / "none", "", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    std::string model = "x";
    int mhz = -1, count = -1, total = -1, free = -1;
    GetNodeInfoMsgEx::getCPUInfo(c.root, &model, &mhz, &count);
    GetNodeInfoMsgEx::getMemInfo(c.root, &total, &free);
    EXPECT_EQ(model, c.model);
    EXPECT_EQ(mhz, c.mhz);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(free, c.free);
  }
  StatsQueryEnv env;
  env.host_root = dir / "a";
  env.log_file = [] { return std::string("/var/log/zarn-oss.log"); };
  env.node_name = [] { return std::string("oss-7"); };
  env.node_id = [] { return 7u; };
  EnvGuard g(&env);
  GetNodeInfoMsgEx req;
  GetNodeInfoRespMsg a;
  ASSERT_TRUE(Serve(req, 4096, &a));
  EXPECT_EQ(a.cpu_count, 4);
  EXPECT_EQ(a.log_path, "/var/log/zarn-oss.log");
  EXPECT_EQ(a.node_name, "oss-7");
}

TEST(HighResHandler, SumsTheChosenNetworksAndReportsUnknownOnes) {
  StatsCollector::History g0 = {SampleAt(3000, {{0, 5}, {1, 7}}), SampleAt(2000, {{1, 1}})};
  size_t lists = 4;
  StatsQueryEnv env;
  env.gather = [&](uint64_t since, std::vector<StatsCollector::History>& out) {
    StatsCollector::History newer;
    for (const auto& s : g0)
      if (s.time_ms > since) newer.push_back(s);
    for (size_t i = 0; i < lists; ++i) out.push_back(i == 0 ? newer : StatsCollector::History{});
  };
  env.check_cidr = [](const std::string& n) { return n == "a" || n == "b"; };
  env.cidr_to_id = [](const std::string& n) { return n == "a" ? 0 : n == "b" ? 1 : -1; };
  EnvGuard g(&env);
  struct Case {
    const char* cidrs;  // null: no feature bit
    uint64_t since;
    std::vector<uint32_t> reqs;  // group 0, newest first
    int status;
    const char* log;
  } cases[] = {
      {nullptr, 0, {12, 1}, -1, nullptr},
      {" a, ,b,a", 0, {12, 1}, 0, nullptr},
      {",,", 0, {12, 1}, 0, nullptr},
      {"a", 0, {5, 0}, 0, nullptr},
      {"a,zz", 0, {5, 0}, 20, "Cidr=zz is invalid"},
      {"zz", 0, {0, 0}, 20, "Cidr=zz is invalid"},
      {nullptr, 3000, {}, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidrs ? c.cidrs : "(none)");
    LogCapture cap;
    GetHighResStatsMsgEx req;
    req.since = c.since;
    if (c.cidrs) {
      req.header.featureFlags = 0x1;
      req.cidrs = c.cidrs;
    }
    GetHighResStatsRespMsg a;
    ASSERT_TRUE(Serve(req, 65536, &a));
    EXPECT_EQ(a.header.featureFlags, c.cidrs ? 0x5 : 0x1);
    if (c.status >= 0) {
      EXPECT_EQ(a.status, c.status);
    }
    std::vector<uint32_t> got;
    for (const auto& e : a.lists[0]) got.push_back(e.work_reqs);
    EXPECT_EQ(got, c.reqs);
    if (!a.lists[0].empty()) {
      EXPECT_EQ(a.lists[0].front().reserved, 3000u);
    }
    if (c.log) {
      EXPECT_TRUE(cap.Contains(c.log));
    }
  }
  // A collector answering other than four lists: four one-element zero lists.
  lists = 3;
  LogCapture cap;
  GetHighResStatsMsgEx req;
  GetHighResStatsRespMsg a;
  ASSERT_TRUE(Serve(req, 65536, &a));
  EXPECT_TRUE(cap.Contains("Unexpect stats size expect=4 actual=3"));
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(a.lists[i].size(), 1u);
    EXPECT_EQ(a.lists[i].front().reserved, 0u);
  }
  // A buffer too small for every sample: the newest that fit.
  lists = 4;
  for (int i = 0; i < 60; ++i) g0.push_back(SampleAt(1000 - i, {{0, 1}}));
  GetHighResStatsMsgEx small;
  GetHighResStatsRespMsg cut;
  ASSERT_TRUE(Serve(small, 40 + 16 + 10 * 52, &cut));
  ASSERT_EQ(cut.lists[0].size(), 10u);
  EXPECT_EQ(cut.lists[0].front().reserved, 3000u);
}

TEST(ClientStatsHandler, AnAnswerTooLargeForTheBufferIsTrimmedAndSaysMore) {
  // 20000 clients and no payload limit: the answer is cut to the buffer.
  StorageNodeOpStats stats;
  for (uint32_t i = 0; i < 20000; ++i) {
    auto refs = stats.GetNodeMapOpCounterList("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                                              1, -1, "uuid-" + std::to_string(i), 100 + i);
    refs.client_set->counters[0].fetch_add(1);
  }
  StatsQueryEnv env;
  env.op_stats = &stats;
  env.payload_limit = [] { return uint64_t{0}; };
  EnvGuard g(&env);
  GetClientStatsMsgEx req;
  req.header.featureFlags = 0x6;
  GetClientStatsRespMsg a;
  const uint32_t buf = 1 << 20;
  ASSERT_TRUE(Serve(req, buf, &a));
  ASSERT_GE(a.values.size(), 8u);
  EXPECT_EQ(a.values[1], 1u);
  EXPECT_GT(a.keys.size(), 1000u);
  EXPECT_LT(a.keys.size(), 20000u);
  EXPECT_EQ(a.values.size(), 8 + 24 * a.keys.size());
  EXPECT_EQ(a.ips.size(), a.keys.size());
  EXPECT_EQ(a.cidrs.size(), a.keys.size());
  EXPECT_LE(a.MeasureMessage(), buf);
  // Without feature bits: values and ips only.
  GetClientStatsMsgEx plain;
  GetClientStatsRespMsg p;
  ASSERT_TRUE(Serve(plain, 64 << 20, &p));
  EXPECT_EQ(p.header.featureFlags, 0x1);
  EXPECT_EQ(p.ips.size(), 20000u);
  EXPECT_TRUE(p.keys.empty());
  EXPECT_EQ(p.values[1], 0u);
}

TEST(DebugHandler, OutputIsCutToTheBuffer) {
  DebugEnv env;
  std::set<std::string> many;
  for (int i = 0; i < 100000; ++i) many.insert("chunk-" + std::to_string(i));
  env.chunk_locks = [&](uint16_t, std::set<std::string>* out) {
    *out = many;
    return true;
  };
  ProcessRegistry::Get().debug = &env;
  DebugMsgEx req("chunklockstore 1");
  DebugRespMsg a;
  ASSERT_TRUE(Serve(req, 64 * 1024, &a));
  EXPECT_EQ(a.Text().size(), 64u * 1024 - 49);
  EXPECT_EQ(a.Text().substr(0, 8), "chunk-0\n");
  ProcessRegistry::Get().debug = nullptr;
}
