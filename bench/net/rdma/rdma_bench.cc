// The RDMA transport over the loopback verbs stand-in, in one process: what
// the software path costs, since this machine has no RDMA hardware and the
// stand-in moves every byte through a local stream socket. Hardware bandwidth
// cannot be measured here.
//
// 1. Two-sided sends of 4 KiB, 32 KiB and 1 MiB between two connected RDMA
//    sockets: process CPU µs per message and ms per MiB (sender and receiver
//    both in this process), next to a memcpy of the same bytes in the same
//    run (the stand-in's floor).
// 2. One-sided writev chains (16 entries of 64 KiB into the peer's
//    registered region): CPU per chain and per MiB.
// 3. The chunk roads: 1 MiB and 4 KiB reads and writes through the real chunk
//    handlers (the handler tests' in-process server over a real osd
//    directory), over the one-sided roads on an RDMA connection and over the
//    TCP roads on a socket pair: µs per request (wall) and CPU per MiB.
// 4. Registrations of the stand-in (counted, not timed) after the warm-up
//    and after every measured request: no request registers anything.
//
//   build/bench/net/rdma/bench_net_rdma [--secs S] (default 1 per cell)
// Files go under $ZARN_TEST_TMPDIR, else build/test-tmp. Ends with 1 when a
// transfer fails or a request registers memory.
#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/socket_tk.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/chunk_server_fixture.h"
#include "net/message/plain_resp_msgs.h"
#include "net/sock/ibvsock.h"
#include "net/sock/rdma_socket.h"
#include "net/sock/verbs_api.h"
#include "net/sock/verbs_loopback.h"

namespace {

constexpr const char* kAddr = "10.251.0.1";
constexpr uint32_t kKeyMask = 0xffffffffu;
bool g_failed = false;

double CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}
double WallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Pair {
  std::unique_ptr<RDMASocketImpl> listener;
  std::unique_ptr<RDMASocketImpl> client;
  std::unique_ptr<Socket> server;
};

// A connected pair over the stand-in: the listener accepts on its own
// thread while the client connects.
Pair Connect(uint16_t port, uint32_t buf_num, uint32_t buf_size) {
  Pair p;
  p.listener = std::make_unique<RDMASocketImpl>(std::list<NicAddress>{});
  p.listener->BindToAddr(inet_addr(kAddr), port);
  p.listener->Listen();
  std::thread acceptor([&] {
    for (int i = 0; i < 1000 && !p.server; ++i) {
      pollfd pf{p.listener->GetFD(), POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0 && !p.listener->CheckDelayedEvents()) continue;
      Socket* s = p.listener->Accept(nullptr, nullptr);
      if (s != nullptr) p.server.reset(s);
    }
  });
  p.client = std::make_unique<RDMASocketImpl>(std::list<NicAddress>{});
  p.client->SetBuffers(buf_num, buf_size);
  IpAddr ip;
  SocketTk::IpstrToAddr(kAddr, &ip);
  try {
    p.client->Connect(ip, port);
  } catch (...) {
    acceptor.join();
    throw;
  }
  acceptor.join();
  if (!p.server) throw SocketException("no connection accepted");
  return p;
}

long Registrations() { return verbs_loopback::GetCounters().reg_mr_calls; }

void TwoSided(double secs) {
  printf("\n1. two-sided sends over the stand-in (process CPU, sender and receiver)\n");
  printf("%10s %12s %12s %14s %16s %8s\n", "size", "msgs", "CPU us/msg", "CPU ms/MiB", "memcpy ms/MiB", "ratio");
  uint16_t port = 18100;
  for (uint64_t size : {uint64_t{4096}, uint64_t{32768}, uint64_t{1} << 20}) {
    Pair p = Connect(port++, 16, static_cast<uint32_t>(std::min<uint64_t>(size, 65536)));
    std::vector<char> out(size, 'x'), in(size);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
      try {
        while (!stop.load()) {
          p.client->Send(out.data(), size, 0);
          sent.fetch_add(1);
        }
        uint64_t zero = 0;
        p.client->Send(&zero, 1, 0);  // one byte closes the receiver's count
      } catch (const SocketException& e) {
        fprintf(stderr, "send: %s\n", e.what());
        g_failed = true;
      }
    });
    double c0 = CpuNow(), w0 = WallNow();
    uint64_t got = 0;
    std::thread timer([&] {
      std::this_thread::sleep_for(std::chrono::duration<double>(secs));
      stop = true;
    });
    try {
      // Messages are never shorter than 4 KiB: a 1-byte one is the end.
      for (;;) {
        int64_t n = p.server->RecvT(in.data(), size, 0, 5000);
        if (n == 1) break;
        got += static_cast<uint64_t>(n);
      }
    } catch (const SocketException& e) {
      fprintf(stderr, "recv: %s\n", e.what());
      g_failed = true;
    }
    double cpu = CpuNow() - c0, wall = WallNow() - w0;
    timer.join();
    sender.join();
    const double msgs = static_cast<double>(got / size);
    const double mib = msgs * size / 1048576.0;
    // The floor: the same bytes copied once.
    std::vector<char> dst(size);
    double m0 = CpuNow();
    for (uint64_t i = 0; i < got / size; ++i) {
      memcpy(dst.data(), out.data(), size);
      asm volatile("" : : "r"(dst.data()) : "memory");
    }
    double mcpu = CpuNow() - m0;
    printf("%10llu %12.0f %12.2f %14.3f %16.4f %8.1f   (%.2f s wall)\n", static_cast<unsigned long long>(size),
           msgs, cpu / msgs * 1e6, cpu / mib * 1e3, mcpu / mib * 1e3, mcpu > 0 ? cpu / mcpu : 0.0, wall);
  }
}

void WritevChains(double secs) {
  printf("\n2. one-sided writev chains, 16 entries of 64 KiB (1 MiB per chain)\n");
  Pair p = Connect(18200, 16, 4096);
  constexpr uint64_t kEntry = 64 * 1024, kEntries = 16;
  std::vector<char> local(kEntries * kEntry, 'w');
  std::vector<char> remote(kEntries * kEntry + 4096);
  auto* c = static_cast<RDMASocketImpl*>(p.client.get());
  ibv_mr* mr = (Verbs().ibv_reg_mr)(c->ibv()->comm_ctx->pd, remote.data(), remote.size(),
                                    IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
  if (mr == nullptr) {
    g_failed = true;
    return;
  }
  uint64_t la[kEntries], lens[kEntries], ra[kEntries];
  for (uint64_t i = 0; i < kEntries; ++i) {
    la[i] = reinterpret_cast<uint64_t>(local.data()) + i * kEntry;
    lens[i] = kEntry;
    ra[i] = reinterpret_cast<uint64_t>(remote.data()) + i * kEntry;
  }
  for (int i = 0; i < 3; ++i) p.server->writev(local.data(), kEntries, la, lens, 0, ra, mr->rkey & kKeyMask);
  const long regs = Registrations();
  double c0 = CpuNow(), w0 = WallNow();
  uint64_t chains = 0;
  while (WallNow() - w0 < secs) {
    if (p.server->writev(local.data(), kEntries, la, lens, 0, ra, mr->rkey & kKeyMask) != 0) {
      g_failed = true;
      break;
    }
    ++chains;
  }
  double cpu = CpuNow() - c0;
  printf("%12s %12s %14s %18s\n", "chains", "CPU us/chain", "CPU ms/MiB", "registrations");
  printf("%12llu %12.1f %14.3f %18ld\n", static_cast<unsigned long long>(chains), cpu / chains * 1e6,
         cpu / chains * 1e3, Registrations() - regs);
  if (Registrations() != regs) g_failed = true;
  if (memcmp(remote.data(), local.data(), local.size()) != 0) g_failed = true;
  Verbs().ibv_dereg_mr(mr);
}

// The client's registered region for the chunk roads and its buffer list.
struct GdsClient {
  std::vector<char> mem;
  ibv_mr* mr = nullptr;
  void Describe(GdsInfo& g, uint64_t len) const {
    const uint64_t entry = std::min<uint64_t>(len, 64 * 1024);
    g.dma_count = 0;
    for (uint64_t at = 0; at < len; at += entry) {
      g.gds_first[g.dma_count] = reinterpret_cast<uint64_t>(mem.data());
      g.gds_third[g.dma_count] = at;
      g.gds_second[g.dma_count] = std::min(at + entry, len);
      ++g.dma_count;
    }
    g.key = mr->rkey;
  }
};

void ChunkRoads(double secs) {
  printf("\n3. chunk roads: one-sided over the stand-in against TCP over a socket pair\n");
  printf("%6s %6s %6s %10s %12s %14s %18s\n", "road", "op", "size", "requests", "us/request", "CPU ms/MiB",
         "registrations");
  ChunkServer s(4 << 20);
  Pair p = Connect(18300, 16, 4096);
  std::atomic<bool> serving{true};
  std::thread server([&] {
    ServeBuffers bufs{s.recv_buf, 64 * 1024, s.send_buf, 4 << 20, &s.traffic};
    std::vector<char> recv(64 * 1024);
    std::unique_ptr<char, decltype(&free)> send(static_cast<char*>(aligned_alloc(4096, 4 << 20)), &free);
    bufs.recv = recv.data();
    bufs.send = send.get();
    while (serving.load() && ServeOneRequest(*p.server, s.factory, bufs, 20000) == ServeResult::kHandled) {
    }
  });
  GdsClient gc;
  gc.mem.assign(1 << 20, 0);
  auto* c = static_cast<RDMASocketImpl*>(p.client.get());
  gc.mr = (Verbs().ibv_reg_mr)(c->ibv()->comm_ctx->pd, gc.mem.data(), gc.mem.size(),
                               IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
  if (gc.mr == nullptr) {
    g_failed = true;
  } else {
    const std::string data = Pattern(1 << 20, 3);
    memcpy(gc.mem.data(), data.data(), data.size());
    ChunkClient tcp(s.client.get(), 20000);
    ChunkClient rdma(p.client.get(), 20000);
    ChunkTarget t;
    t.osd = kOsd;
    t.session = 5;
    t.path_info.ownerId = 0x10;
    t.path_info.parentEntryId = "P";
    if (tcp.Write(t, "bench", 0, data.data(), 1 << 20) != 1 << 20) g_failed = true;
    std::vector<char> back(1 << 20);
    for (const char* op : {"write", "read"}) {
      for (int64_t size : {int64_t{4096}, int64_t{1} << 20}) {
        for (const char* road : {"rdma", "tcp"}) {
          const bool one_sided = road[0] == 'r';
          auto once = [&]() -> bool {
            if (!one_sided) {
              if (op[0] == 'w') return tcp.Write(t, "bench", 0, data.data(), size) == size;
              int64_t got = 0;
              return tcp.Read(t, "bench", 0, size, back.data(), &got) == 0 && got == size;
            }
            if (op[0] == 'w') {
              WriteChunkMsg m;
              m.header.featureFlags = WriteChunkMsg::kGds;
              m.count = size;
              m.flags = WriteChunkMsg::kReadWriteIntent;
              const std::string fh = "0#bench";
              m.SetFh(fh);
              m.client = 5;
              m.osd = kOsd;
              m.path_info = t.path_info;
              gc.Describe(m.gds, static_cast<uint64_t>(size));
              WriteChunkRespMsg resp;
              ChunkAnswer a = rdma.Call(m, resp);
              return a.ok && resp.value == size;
            }
            ReadChunkMsg m;
            m.header.featureFlags = ReadChunkMsg::kGds;
            m.len = size;
            const std::string fh = "0#bench";
            m.SetFh(fh);
            m.session_id = 5;
            m.osd = kOsd;
            m.path_info = t.path_info;
            gc.Describe(m.gds, static_cast<uint64_t>(size));
            std::vector<char> wire(m.MeasureMessage());
            Encoder e = m.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
            p.client->Send(wire.data(), e.length(), 0);
            int64_t word = 0;
            p.client->RecvExactT(&word, 8, 0, 20000);
            return word == size;
          };
          for (int i = 0; i < 5; ++i) g_failed = !once() || g_failed;
          const long regs = Registrations();
          double c0 = CpuNow(), w0 = WallNow();
          uint64_t n = 0;
          while (WallNow() - w0 < secs) {
            if (!once()) {
              g_failed = true;
              break;
            }
            ++n;
          }
          double cpu = CpuNow() - c0, wall = WallNow() - w0;
          const long added = one_sided ? Registrations() - regs : 0;
          if (added != 0) g_failed = true;
          printf("%6s %6s %6s %10llu %12.1f %14.3f %18s\n", road, op, size == 4096 ? "4k" : "1m",
                 static_cast<unsigned long long>(n), wall / n * 1e6, cpu / (n * size / 1048576.0) * 1e3,
                 one_sided ? std::to_string(added).c_str() : "-");
        }
      }
    }
    if (memcmp(gc.mem.data(), data.data(), data.size()) != 0) g_failed = true;
    Verbs().ibv_dereg_mr(gc.mr);
  }
  serving = false;
  p.client->Shutdown();
  server.join();
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  double secs = 1.0;
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--secs") == 0 && i + 1 < argc) secs = atof(argv[++i]);
  const char* tmp = getenv("ZARN_TEST_TMPDIR");
  std::string base = tmp != nullptr ? tmp : "build/test-tmp";
  std::string dir = base + "/rdma-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    fprintf(stderr, "cannot make a rendezvous directory under %s\n", base.c_str());
    return 1;
  }
  setenv("ZARN_RDMA_LOOPBACK", dir.c_str(), 1);
  verbs_loopback::SetRendezvousDir(dir);
  verbs_loopback::SetDevice({kAddr, "lbdev0"});
  printf("RDMA over the loopback verbs stand-in (no hardware here: the figures are the software path's)\n");
  try {
    TwoSided(secs);
    WritevChains(secs);
    ChunkRoads(secs);
  } catch (const SocketException& e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  printf("\nregistrations ever made: %ld; %s\n", Registrations(), g_failed ? "FAILED" : "ok");
  return g_failed ? 1 : 0;
}
