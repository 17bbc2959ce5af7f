#include "quota_cost.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>

#include "bench_cells.h"
#include "daemon_under_test.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"

namespace {

constexpr uint32_t kWriter = 7;  // uid and gid of every write
constexpr int64_t kChunkSpan = 16 << 20;  // offsets of one connection's chunk

DaemonOptions Node() {
  DaemonOptions o;
  o.node_name = "bench-quota";
  o.node_id = 51;
  o.osd_ids = {1};
  o.plane = DaemonPlane::kOne;
  return o;
}

// The mgr's four sets, `n` ids each from 1000000 up; false with the reason
// when one is not taken.
bool PushSets(uint16_t port, int64_t n, std::string* why) {
  auto sock = Connect(port);
  ChunkClient client(sock.get(), 30000);
  const std::pair<int32_t, int32_t> sets[] = {{QuotaDataType_USER, QuotaLimitType_SIZE},
                                              {QuotaDataType_USER, QuotaLimitType_INODE},
                                              {QuotaDataType_GROUP, QuotaLimitType_SIZE},
                                              {QuotaDataType_GROUP, QuotaLimitType_INODE}};
  for (const auto& [type, limit] : sets) {
    SetExceededQuotaMsg push;
    push.pool_id = 1;
    push.quota_data_type = type;
    push.limit_type = limit;
    for (int64_t i = 0; i < n; ++i) push.ids.own.push_back(static_cast<uint32_t>(1000000 + i));
    SetExceededQuotaRespMsg r;
    ChunkAnswer a = client.Call(push, r);
    if (!a.ok || r.value != 0) {
      *why = "the exceeded set type=" + std::to_string(type) + " limit=" + std::to_string(limit) +
             " was not taken: " + a.text + " value=" + std::to_string(r.value);
      return false;
    }
  }
  return true;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Side {
  const char* name;
  std::unique_ptr<DaemonUnderTest> d;
  std::vector<std::unique_ptr<StandardSocket>> socks;
};

}  // namespace

int QuotaCostMain(const QuotaCostOptions& o) {
  Side on{"enforced", nullptr, {}}, off{"off", nullptr, {}};
  on.d = std::make_unique<DaemonUnderTest>(o.oss, o.mgr, o.base, std::vector<DaemonOptions>{Node()},
                                           std::vector<std::string>{"pools=1:1@0@51"});
  off.d = std::make_unique<DaemonUnderTest>(o.oss, o.mgr, o.base, std::vector<DaemonOptions>{Node()},
                                            std::vector<std::string>{"pools=1:1@0@51", "quota_off=1"});
  printf("starting two zarn-oss (quotas enforced with %lld ids per set, quotas off); up to %d s each\n",
         static_cast<long long>(o.ids), o.ready_timeout_s);
  fflush(stdout);
  for (Side* s : {&on, &off}) {
    if (!s->d->Start(o.ready_timeout_s)) {
      fprintf(stderr, "zarn-oss (%s) is not ready: %s\n%s", s->name, s->d->why().c_str(), s->d->Tail(20).c_str());
      return 1;
    }
  }
  if (!off.d->daemon(0).WaitLog("Quota is disabled by mgr", std::chrono::seconds(10))) {
    fprintf(stderr, "the second daemon did not switch quotas off\n%s", off.d->Tail(20).c_str());
    return 1;
  }
  std::string why;
  if (!PushSets(on.d->tcp_port(), o.ids, &why)) {
    fprintf(stderr, "%s\n%s", why.c_str(), on.d->Tail(20).c_str());
    return 1;
  }
  const int max_conns = *std::max_element(o.conns.begin(), o.conns.end());
  std::vector<char> buf(static_cast<size_t>(o.size), 'q');
  try {
    for (Side* s : {&on, &off})
      for (int c = 0; c < max_conns; ++c) s->socks.push_back(Connect(s->d->tcp_port()));
  } catch (const SocketException& e) {
    fprintf(stderr, "cannot connect: %s\n", e.what());
    return 1;
  }
  auto target = [](int c) {
    ChunkTarget t;
    t.session = static_cast<uint32_t>(300 + c);
    t.path_info.ownerId = 1;
    t.path_info.parentEntryId = "benchquota";
    t.write_flags = WriteChunkMsg::kReadWriteIntent;
    t.write_features = WriteChunkMsg::kOwnerIds;
    t.user = kWriter;
    t.group = kWriter;
    return t;
  };
  // Every connection's chunk exists before the cells: the first write of
  // each creates its file, which the rates should not include.
  for (Side* s : {&on, &off})
    for (int c = 0; c < max_conns; ++c)
      if (!PlainWrite(s->socks[static_cast<size_t>(c)].get(), target(c), "q" + std::to_string(c), 0, buf.data(),
                      o.size, &why)) {
        fprintf(stderr, "%s: the first write failed: %s\n", s->name, why.c_str());
        return 1;
      }
  std::map<std::pair<int, int>, std::vector<double>> rates, cpu;  // (side, conns)
  uint64_t seed = 1;
  const double cell_s = o.cell_ms / 1000.0;
  for (int round = 0; round < o.rounds; ++round) {
    for (int conns : o.conns) {
      // The order of the two sides alternates, so neither always runs on a
      // warmer machine.
      Side* order[2] = {&on, &off};
      if (round % 2 == 1) std::swap(order[0], order[1]);
      for (Side* s : order) {
        const pid_t pid = s->d->oss_pid();
        const double cpu0 = ProcCpuSeconds(pid);
        Timed r = RunFor(conns, cell_s, seed++, [&](int c, std::mt19937_64& rng) {
          const int64_t off_bytes =
              static_cast<int64_t>(rng() % static_cast<uint64_t>(kChunkSpan / o.size)) * o.size;
          std::string w;
          bool ok = PlainWrite(s->socks[static_cast<size_t>(c)].get(), target(c), "q" + std::to_string(c),
                               off_bytes, buf.data(), o.size, &w);
          if (!ok) fprintf(stderr, "%s: write failed: %s\n", s->name, w.c_str());
          return ok;
        });
        if (r.failed) return 1;
        const int key = s == &on ? 0 : 1;
        rates[{key, conns}].push_back(static_cast<double>(r.ops) / r.secs);
        cpu[{key, conns}].push_back((ProcCpuSeconds(pid) - cpu0) * 1e6 /
                                    static_cast<double>(std::max<int64_t>(r.ops, 1)));
      }
    }
  }
  printf("%lld-byte buffered writes with owner ids, %d rounds of %d ms cells; medians\n",
         static_cast<long long>(o.size), o.rounds, o.cell_ms);
  printf("%5s %14s %14s %10s %10s %8s\n", "conns", "enforced k/s", "off k/s", "cpu on µs", "cpu off µs",
         "on/off");
  for (int conns : o.conns) {
    const double a = Median(rates[{0, conns}]), b = Median(rates[{1, conns}]);
    printf("%5d %14.1f %14.1f %10.1f %10.1f %7.1f%%\n", conns, a / 1000, b / 1000, Median(cpu[{0, conns}]),
           Median(cpu[{1, conns}]), b > 0 ? 100.0 * a / b : 0.0);
  }
  return 0;
}
