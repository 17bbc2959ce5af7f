// A seeded mutation driver for the fuzz target where libFuzzer is not at
// hand (gcc builds; the bounded CI run). It starts from SeedInputs(),
// RefusalSeeds() and random bytes, applies a few random mutations per input
// and runs each through RunOne. A finding (sanitizer report, crash, escaped
// exception or an input that runs longer than --hang-seconds) leaves the
// input in --out-dir as crash-<n>/hang-<n> and exits non-zero, so it can be
// replayed with --replay FILE. Same seed, same inputs.
//
//   zarn-fuzz-message [--seconds N] [--runs N] [--seed N] [--out-dir D]
//                     [--hang-seconds N] [--replay FILE...] [--write-seeds DIR]
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz_message_target.h"
#include "tools/common/tool_cli.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_FUZZ_ASAN 1
#endif
#endif
#ifdef ZARN_FUZZ_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

constexpr size_t kMaxLen = 4096;

// The input being run, for the death paths (signal handler, sanitizer death
// callback), which may only write it out with plain system calls.
uint8_t g_input[kMaxLen];
size_t g_input_len = 0;
char g_crash_path[4096] = "crash-input";
char g_hang_path[4096] = "hang-input";

void DumpInput(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < g_input_len) {
    ssize_t n = ::write(fd, g_input + off, g_input_len - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  const char msg[] = "fuzz: the input is saved in ";
  (void)!::write(2, msg, sizeof msg - 1);
  (void)!::write(2, path, std::strlen(path));
  (void)!::write(2, "\n", 1);
}

void OnDeath() { DumpInput(g_crash_path); }

void OnFatalSignal(int sig) {
  DumpInput(sig == SIGALRM ? g_hang_path : g_crash_path);
  if (sig == SIGALRM) {
    const char msg[] = "fuzz: an input ran past the hang limit\n";
    (void)!::write(2, msg, sizeof msg - 1);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig == SIGALRM ? SIGABRT : sig);
}

bool Run(const std::vector<uint8_t>& in, unsigned hang_seconds) {
  bool decoded = false;
  g_input_len = in.size() < kMaxLen ? in.size() : kMaxLen;
  if (g_input_len) std::memcpy(g_input, in.data(), g_input_len);
  alarm(hang_seconds);
  try {
    decoded = zarn_fuzz::RunOne(g_input, g_input_len);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz: exception escaped the receive path: %s\n", e.what());
    OnDeath();
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "fuzz: unknown exception escaped the receive path\n");
    OnDeath();
    std::abort();
  }
  alarm(0);
  return decoded;
}

// Values that sit on the edges decoders get wrong: lengths and counts of
// zero, one, all ones, and just past 2^31 and 2^32.
const uint32_t kEdges[] = {0,      1,       2,          0x7f,       0x80,       0xff,      0x100,
                           0xffff, 0x10000, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};

void Mutate(std::vector<uint8_t>& in, std::mt19937_64& rng) {
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % (n ? n : 1)); };
  // The first six bytes (form, opcode, flags) stay mostly as the seed had them,
  // so the payload of a known class is what gets mutated.
  const size_t lo = (in.size() > 6 && rng() % 8 != 0) ? 6 : 0;
  int count = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < count; ++i) {
    size_t span = in.size() > lo ? in.size() - lo : 0;
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (span) in[lo + pick(span)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // a random byte
        if (span) in[lo + pick(span)] = static_cast<uint8_t>(rng());
        break;
      case 2: {  // an edge value as u32 (or its low bytes) at a random place
        if (span < 4) break;
        uint32_t v = kEdges[pick(std::size(kEdges))];
        size_t at = lo + pick(span - 3);
        size_t w = size_t{1} << (rng() % 3);  // 1, 2 or 4 bytes
        for (size_t b = 0; b < w; ++b) in[at + b] = static_cast<uint8_t>(v >> (8 * b));
        break;
      }
      case 3:  // cut the tail
        if (span) in.resize(lo + pick(span));
        break;
      case 4: {  // insert random bytes
        size_t n = 1 + pick(16);
        if (in.size() + n > kMaxLen) break;
        size_t at = lo + pick(span + 1);
        std::vector<uint8_t> add(n);
        for (auto& b : add) b = static_cast<uint8_t>(rng());
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
        break;
      }
      case 5: {  // erase a few bytes
        if (!span) break;
        size_t at = lo + pick(span);
        size_t n = 1 + pick(in.size() - at);
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at),
                 in.begin() + static_cast<std::ptrdiff_t>(at + (n < 8 ? n : 8)));
        break;
      }
      case 6:  // another opcode, or the other form
        if (in.size() >= 3) {
          if (rng() % 2) {
            in[1] = static_cast<uint8_t>(rng());
            in[2] = static_cast<uint8_t>(rng());
          } else {
            in[0] ^= 1;
          }
        }
        break;
    }
  }
}

std::vector<uint8_t> RandomInput(std::mt19937_64& rng) {
  std::vector<uint8_t> in(3 + rng() % 200);
  for (auto& b : in) b = static_cast<uint8_t>(rng());
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  uint64_t runs = 0;
  uint64_t seed = 1;
  unsigned hang_seconds = 10;
  std::string out_dir = ".";
  std::vector<std::string> replay;
  std::string write_seeds;
  CLI::App app{
      "The seeded mutation driver of the receive path's fuzzing: every served class through the\n"
      "factory, from one seed; --replay runs saved inputs again."};
  toolcli::Setup(app, "zarn-fuzz-message");
  app.add_option("--seconds", seconds, "how long to run (10)")->check(CLI::NonNegativeNumber);
  toolcli::AddInt(app, "--runs", &runs, "stop after this many inputs (0: no bound)");
  toolcli::AddInt(app, "--seed", &seed, "the seed (1)");
  toolcli::AddInt(app, "--hang-seconds", &hang_seconds, "an input running longer is a hang (10)", 1);
  app.add_option("--out-dir", out_dir, "where findings go (.)");
  app.add_option("--replay", replay, "run these inputs again")->type_name("FILE...");
  app.add_option("--write-seeds", write_seeds, "write the starting corpus into DIR and end")->type_name("DIR");
  if (int rc = toolcli::Parse(app, argc, argv); rc >= 0) return rc;
  std::snprintf(g_crash_path, sizeof g_crash_path, "%s/crash-%llu", out_dir.c_str(),
                static_cast<unsigned long long>(seed));
  std::snprintf(g_hang_path, sizeof g_hang_path, "%s/hang-%llu", out_dir.c_str(),
                static_cast<unsigned long long>(seed));
#ifdef ZARN_FUZZ_ASAN
  __sanitizer_set_death_callback(OnDeath);
#endif
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM}) std::signal(sig, OnFatalSignal);

  if (!write_seeds.empty()) {
    // A starting corpus for libFuzzer (scripts/fuzz-message).
    size_t i = 0;
    std::vector<std::vector<uint8_t>> all = zarn_fuzz::SeedInputs();
    for (auto& in : zarn_fuzz::RefusalSeeds()) all.push_back(std::move(in));
    for (const auto& in : all) {
      std::ofstream f(write_seeds + "/seed-" + std::to_string(i++), std::ios::binary);
      f.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
    }
    std::printf("fuzz: %zu seeds written to %s\n", i, write_seeds.c_str());
    return 0;
  }

  if (!replay.empty()) {
    for (const auto& path : replay) {
      std::ifstream f(path, std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", path.c_str());
        return 2;
      }
      std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      Run(in, hang_seconds);
      std::printf("fuzz: replayed %s\n", path.c_str());
    }
    return 0;
  }

  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint8_t>> pool = zarn_fuzz::SeedInputs();
  const size_t seeds = pool.size();
  std::printf("fuzz: %zu opcodes, %zu seeds, seed %llu\n", zarn_fuzz::KnownOpcodes().size(), seeds,
              static_cast<unsigned long long>(seed));
  // Every seed once as it is. A bare default record of each class must
  // decode, or the seeds do not reach the decoders they are meant for; with
  // every feature flag at once some classes read another form than they
  // write (flags that exclude each other), which is only counted.
  size_t flagged_failed = 0;
  for (size_t i = 0; i < seeds; ++i) {
    if (Run(pool[i], hang_seconds)) continue;
    const bool bare = pool[i][4] == 0 && pool[i][5] == 0;
    const uint16_t op =
        zarn_fuzz::KnownOpcodes()[(pool[i][1] | (pool[i][2] << 8)) % zarn_fuzz::KnownOpcodes().size()];
    if (bare) {
      std::fprintf(stderr, "fuzz: the default record of opcode %u does not decode\n", op);
      return 1;
    }
    ++flagged_failed;
    std::printf("fuzz: opcode %u with all its feature flags does not decode again\n", op);
  }
  if (flagged_failed) std::printf("fuzz: %zu flagged seeds do not decode again\n", flagged_failed);
  // The refusal seeds must be refused, or they no longer reach the road
  // they were made for.
  size_t refusals = 0;
  for (auto& in : zarn_fuzz::RefusalSeeds()) {
    if (Run(in, hang_seconds)) {
      std::fprintf(stderr, "fuzz: refusal seed %zu decodes\n", refusals);
      return 1;
    }
    pool.push_back(std::move(in));
    ++refusals;
  }
  std::printf("fuzz: %zu refusal seeds refused\n", refusals);
  const size_t fixed = pool.size();  // the seeds, never replaced

  const auto start = std::chrono::steady_clock::now();
  uint64_t n = 0;
  for (;; ++n) {
    if (runs ? n >= runs
             : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds)
      break;
    std::vector<uint8_t> in = (rng() % 16 == 0) ? RandomInput(rng) : pool[rng() % pool.size()];
    Mutate(in, rng);
    Run(in, hang_seconds);
    // Keep a few mutants as starting points, so mutations stack up over a run.
    if (rng() % 64 == 0) {
      if (pool.size() < fixed * 4)
        pool.push_back(in);
      else
        pool[fixed + rng() % (pool.size() - fixed)] = in;
    }
  }
  std::printf("fuzz: %llu inputs, no finding\n", static_cast<unsigned long long>(n + seeds));
  return 0;
}
