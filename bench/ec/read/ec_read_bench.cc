// Erasure-coded read rates through six real zarn-oss daemons (one osd each,
// one 4+2 group, 64 KiB blocks) on loopback, next to what bounds them in the
// same run:
//   - the raw ISA-L decode of one core, rebuilding 1 and 2 lost data blocks
//     of a 4+2 stripe, and the daemon's ReedSolomon::DecodePartial on the same
//     stripes (its share of raw; the goal is at least 80 %);
//   - the master's stripe read of 1 MiB at stripe-aligned offsets with 0, 1
//     and 2 data osds down (their daemons stopped and marked down at the
//     stand-in; degraded: the missing data blocks are rebuilt from parity),
//     at 1 and 4 clients, every client on its own chunk;
//   - plain chunk reads of the same bytes from the master's osd;
//   - the master's CPU seconds per GiB, and the decode share: the time the
//     rebuilt bytes take at the raw decode rate over the master's CPU seconds.
// Every cell runs --seconds (3) seconds. Everything goes under
// $ZARN_TEST_TMPDIR, else <build>/test-tmp. Ends with 1 when the daemons are
// not ready in time, a fill write failed or a read did not return its bytes.
#include <isa-l/erasure_code.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../common/ec_bench_util.h"
#include "daemon_under_test.h"
#include "ec/reed_solomon.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "support/process/ec_layout.h"
#include "tools/common/ec_write_client.h"

using ecbench::kMiB;

namespace {

constexpr int kK = 4, kM = 2;
constexpr uint32_t kBlock = 64 * 1024;  // a stripe holds 256 KiB
constexpr int64_t kChunkSize = 32 * kMiB;  // each client reads inside its own chunk

const char kUsage[] = "usage: bench_ec_read [--seconds S] [--clients 1,4] [--oss BIN] [--mgr BIN]\n";

struct Options {
  double seconds = 3;
  std::vector<int> clients = {1, 4};
  std::string oss, mgr;
};

bool TakeOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--seconds") {
      o->seconds = atof(v.c_str());
    } else if (a == "--clients") {
      o->clients.clear();
      std::stringstream ss(v);
      for (std::string n; std::getline(ss, n, ',');) o->clients.push_back(atoi(n.c_str()));
    } else if (a == "--oss") {
      o->oss = v;
    } else if (a == "--mgr") {
      o->mgr = v;
    } else {
      return false;
    }
  }
  return o->seconds > 0 && !o->clients.empty();
}

struct Stripe {
  explicit Stripe(size_t bs) : mem(static_cast<size_t>(kK + kM) * bs + 2 * bs) {
    std::mt19937 rng(3);
    for (auto& b : mem) b = static_cast<uint8_t>(rng());
    for (int i = 0; i < kK + kM + 2; ++i) ptr[i] = mem.data() + bs * static_cast<size_t>(i);
  }
  std::vector<uint8_t> mem;
  uint8_t* ptr[kK + kM + 2];  // the stripe's blocks, then two outputs
};

// Rebuilt bytes per second of one core over `seconds`: raw ISA-L with the
// decode tables made once, or the daemon's codec (which builds them for each
// call, as a read batch does).
double DecodeMiBs(size_t bs, int lost, bool raw, double seconds) {
  Stripe s(bs);
  std::vector<uint8_t> matrix((kK + kM) * kK), tables(32 * kK * kM);
  gf_gen_cauchy1_matrix(matrix.data(), kK + kM, kK);
  ec_init_tables(kK, kM, matrix.data() + kK * kK, tables.data());
  ec_encode_data(static_cast<int>(bs), kK, kM, tables.data(), s.ptr, s.ptr + kK);
  // Data blocks 0 .. lost-1 are lost; the survivors are the next k blocks.
  uint8_t* src[kK];
  std::vector<uint8_t> sub(kK * kK), inv(kK * kK), dec(kM * kK), dtables(32 * kK * kM);
  for (int i = 0; i < kK; ++i) {
    src[i] = s.ptr[lost + i];
    std::memcpy(&sub[static_cast<size_t>(i) * kK], &matrix[static_cast<size_t>(lost + i) * kK], kK);
  }
  gf_invert_matrix(sub.data(), inv.data(), kK);
  for (int j = 0; j < lost; ++j)
    std::memcpy(&dec[static_cast<size_t>(j) * kK], &inv[static_cast<size_t>(j) * kK], kK);
  ec_init_tables(kK, lost, dec.data(), dtables.data());
  ReedSolomon rs(kK, kM);
  std::vector<uint8_t*> table(s.ptr, s.ptr + kK + kM);
  int64_t rounds = 0;
  auto t0 = std::chrono::steady_clock::now();
  double secs = 0;
  do {
    for (int i = 0; i < 16; i++) {
      if (raw) {
        ec_encode_data(static_cast<int>(bs), kK, lost, dtables.data(), src, s.ptr + kK + kM);
      } else {
        std::vector<uint8_t> erased, wanted;
        for (int j = 0; j < lost; ++j) {
          erased.push_back(static_cast<uint8_t>(j));
          wanted.push_back(static_cast<uint8_t>(j));
        }
        // Rebuilt in place: the lost blocks' buffers take the output.
        if (!rs.DecodePartial(table.data(), erased, wanted, static_cast<int>(bs))) return -1;
      }
    }
    rounds += 16;
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (secs < seconds);
  return static_cast<double>(rounds) * static_cast<double>(bs) * lost / kMiB / secs;
}

std::string States(const ECLayout& l, const std::vector<uint16_t>& down) {
  std::string rows;
  for (const ECLayoutGroup& g : l.groups)
    for (uint16_t o : g.osds) {
      bool is_down = std::find(down.begin(), down.end(), o) != down.end();
      rows += (rows.empty() ? "" : ",") + std::to_string(o) + (is_down ? ":2:0" : ":0:0");
    }
  return "osd_states=" + rows;
}

ChunkTarget ECTarget(uint32_t session) {
  ChunkTarget t;
  t.osd = 1;  // the group
  t.session = session;
  t.path_info.parentEntryId = "bench";
  t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
  t.ec_block_size = static_cast<int32_t>(kBlock);
  t.ec_start_index = 0;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!TakeOptions(argc, argv, &opt)) {
    fputs(kUsage, stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string self = argv[0];
  if (char* rp = realpath(argv[0], nullptr)) {
    self = rp;
    free(rp);
  }
  if (opt.oss.empty()) opt.oss = ecbench::BuildPath(self, "src/app/zarn-oss");
  if (opt.mgr.empty()) opt.mgr = ecbench::BuildPath(self, "tools/mgr-stand-in/zarn-mgr-stand-in");
  const char* t = getenv("ZARN_TEST_TMPDIR");
  std::string base = t && *t ? t : ecbench::BuildPath(self, "test-tmp");
  std::filesystem::create_directories(base);
  struct statfs sf {};
  if (statfs(base.c_str(), &sf) == 0 && sf.f_type == 0x01021994 /* tmpfs */)
    printf("warning: %s is on tmpfs; the disk figures mean nothing there\n", base.c_str());

  printf("decode of one core, 4+2 (rebuilt MiB/s; ReedSolomon as a share of raw ISA-L):\n");
  double raw_rate[3] = {0, 0, 0};
  for (int lost : {1, 2})
    for (size_t bs : {size_t{kBlock}, size_t(kMiB)}) {
      // The best of five short rounds each, taken in turns: on a shared
      // machine one long round measures the neighbours as much as the code.
      double raw = 0, rs = 0;
      for (int round = 0; round < 5; ++round) {
        raw = std::max(raw, DecodeMiBs(bs, lost, true, 0.2));
        rs = std::max(rs, DecodeMiBs(bs, lost, false, 0.2));
      }
      if (bs == kBlock) raw_rate[lost] = raw;
      printf("  %d lost, %4zu KiB blocks: raw %.0f, ReedSolomon %.0f (%.0f %%)\n", lost, bs / 1024, raw, rs,
             raw > 0 ? 100 * rs / raw : 0);
    }
  fflush(stdout);

  ECLayout layout = ECLayoutSixByOne("bench");
  if (!layout.own_addrs) printf("note: %s\n", layout.why_shared.c_str());
  DaemonUnderTest d(opt.oss, opt.mgr, base, layout.daemons, layout.Scenario());
  if (!d.Start(90, {"osd_down_timeout_sec=1", "interval_update_osd_states=1"})) {
    fprintf(stderr, "daemons not ready: %s\n%s", d.why().c_str(), d.Tail(40).c_str());
    return 1;
  }
  const uint16_t port = d.daemon(0).port();
  const pid_t master = d.daemon(0).pid();
  const int max_clients = *std::max_element(opt.clients.begin(), opt.clients.end());
  std::vector<std::unique_ptr<StandardSocket>> socks;
  for (int c = 0; c < max_clients; c++) socks.push_back(ecbench::Connect(port));

  // Fill: every client's EC chunk through EC writes, and its plain chunk with
  // the same bytes on the master's osd.
  std::mt19937_64 rng(7);
  std::string block(kMiB, '\0');
  for (auto& ch : block) ch = static_cast<char>(rng());
  for (int c = 0; c < max_clients; c++) {
    ECWriteClient ec(socks[static_cast<size_t>(c)].get());
    ChunkClient plain(socks[static_cast<size_t>(c)].get());
    ECWriteTarget w;
    w.group = 1;
    w.block_size = kBlock;
    w.session = static_cast<uint32_t>(100 + c);
    w.path_info.parentEntryId = "bench";
    ChunkTarget p;
    p.osd = 1;
    p.session = static_cast<uint32_t>(100 + c);
    p.path_info.parentEntryId = "bench";
    for (int64_t off = 0; off < kChunkSize; off += kMiB) {
      block[0] = static_cast<char>(off / kMiB);
      // Right after the start the master may not know every member's node
      // yet: the first writes are tried again for a while.
      bool done = false;
      for (int tries = 0; tries < 300 && !done; ++tries) {
        done = ec.Write(w, "ecr-" + std::to_string(c), off, block.data(), kMiB) == kMiB &&
               plain.Write(p, "plain-" + std::to_string(c), off, block.data(), kMiB) == kMiB;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!done) {
        fprintf(stderr, "fill write failed\n%s", d.Tail(30).c_str());
        return 1;
      }
    }
  }

  printf(
      "\n| read | down | clients | EC MiB/s | plain MiB/s | EC/plain | master CPU s/GiB EC | plain | decode "
      "share |\n");
  printf("|---|---|---|---|---|---|---|---|---|\n");
  bool all_ok = true;
  // Osds 2 and 3 hold data blocks 1 and 2 of every stripe at start index 0.
  const std::vector<std::vector<uint16_t>> downs = {{}, {2}, {2, 3}};
  for (const auto& down : downs) {
    // A down osd's daemon is stopped: one that stays alive while only marked
    // down keeps reporting itself, and the master may take it as up again
    // for a moment and read from it.
    for (uint16_t o : down)
      if (d.daemon(static_cast<size_t>(o - 1)).Running())
        (void)d.daemon(static_cast<size_t>(o - 1)).Stop(std::chrono::seconds(30));
    if (!d.Control(States(layout, down))) {
      fprintf(stderr, "stand-in control failed\n");
      return 1;
    }
    // The master reads without the down osds once it has their states: wait
    // until a read no longer reaches them.
    bool settled = false;
    for (int tries = 0; tries < 200 && !settled; ++tries) {
      std::vector<size_t> marks;
      for (uint16_t o : down) marks.push_back(d.daemon(static_cast<size_t>(o - 1)).LogMark());
      std::string buf(kMiB, '\0');
      int64_t got = 0;
      int64_t word = ChunkClient(socks[0].get()).Read(ECTarget(100), "ecr-0", 0, kMiB, buf.data(), &got);
      settled = word == 0 && got == kMiB;
      for (size_t i = 0; i < down.size() && settled; ++i)
        settled =
            d.daemon(static_cast<size_t>(down[i] - 1)).Log().find("Received read msg=(fh=0#ecr-0 ", marks[i]) ==
            std::string::npos;
      if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!settled) {
      fprintf(stderr, "the master did not take the states of osds down=%zu\n%s", down.size(), d.Tail(30).c_str());
      return 1;
    }
    for (int clients : opt.clients) {
      auto read_op = [&](bool ec, int c, int64_t round) -> int64_t {
        ChunkClient cl(socks[static_cast<size_t>(c)].get());
        ChunkTarget tg = ec ? ECTarget(static_cast<uint32_t>(100 + c)) : ChunkTarget{};
        if (!ec) {
          tg.osd = 1;
          tg.session = static_cast<uint32_t>(100 + c);
          tg.path_info.parentEntryId = "bench";
        }
        const int64_t off = (round * 7 % (kChunkSize / kMiB)) * kMiB;
        thread_local std::string buf(kMiB, '\0');
        int64_t got = 0;
        try {
          int64_t w = cl.Read(tg, (ec ? "ecr-" : "plain-") + std::to_string(c), off, kMiB, buf.data(), &got);
          // Every MiB holds the fill block with its number in the first byte.
          bool right = w == 0 && got == kMiB && buf[0] == static_cast<char>(off / kMiB) &&
                       std::memcmp(buf.data() + 1, block.data() + 1, kMiB - 1) == 0;
          if (!right) {
            size_t at = 1;
            while (got == kMiB && at < static_cast<size_t>(kMiB) && buf[at] == block[at]) ++at;
            fprintf(stderr, "%s read of client %d at %lld: word %lld, %lld bytes, first wrong byte %zu\n",
                    ec ? "EC" : "plain", c, static_cast<long long>(off), static_cast<long long>(w),
                    static_cast<long long>(got), at);
          }
          return right ? got : -1;
        } catch (const std::exception& e) {
          fprintf(stderr, "read of client %d: %s\n", c, e.what());
          return -1;
        }
      };
      ecbench::Cell e =
          ecbench::RunCell(clients, opt.seconds, master, [&](int c, int64_t r) { return read_op(true, c, r); });
      ecbench::Cell p =
          ecbench::RunCell(clients, opt.seconds, master, [&](int c, int64_t r) { return read_op(false, c, r); });
      all_ok = all_ok && e.ok && p.ok;
      const double gib = 1024.0 * kMiB;
      const int lost = static_cast<int>(down.size());
      // Every read rebuilds `lost` of its k data blocks.
      double share =
          lost > 0 && e.cpu > 0 && raw_rate[lost] > 0 ? (e.bytes * lost / kK / kMiB / raw_rate[lost]) / e.cpu : 0;
      char share_text[32] = "-";  // nothing is rebuilt with every osd up
      if (lost > 0) snprintf(share_text, sizeof(share_text), "%.1f %%", 100 * share);
      printf("| 1 MiB | %d | %d | %.0f%s | %.0f%s | %.2f | %.2f | %.2f | %s |\n", lost, clients, e.mib_s,
             e.ok ? "" : " (failed)", p.mib_s, p.ok ? "" : " (failed)", p.mib_s > 0 ? e.mib_s / p.mib_s : 0,
             e.bytes > 0 ? e.cpu / (e.bytes / gib) : 0, p.bytes > 0 ? p.cpu / (p.bytes / gib) : 0, share_text);
      fflush(stdout);
    }
  }
  (void)d.Control(States(layout, {}));
  if (!all_ok) fprintf(stderr, "some reads failed:\n%s", d.Tail(30).c_str());
  return all_ok ? 0 : 1;
}
