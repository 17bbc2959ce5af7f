// What the benchmarks that drive the real daemon share: the build tree's
// paths, loopback client connections, timed runs of client threads, the
// plain chunk write as one op of such a run, a process's CPU seconds, and
// perf attached to a daemon for the span of one run. Each call is used by
// the benchmark's main thread, except the ops, which the run's threads call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "handlers/chunk/chunk_client.h"

class Socket;
class StandardSocket;

// Seconds on the monotonic clock.
double BenchNow();
// A file of the build tree, from the benchmark binary's place in it
// (bench/<area>/<name>/<binary>).
std::string BuildPath(const char* self, const std::string& rel);
// The daemon's conn_auth_file for every bench daemon (given to it and to the
// stand-in) and for the bench's own connections; empty: none. False, with
// `why`, when the file cannot be read or is too short. Set before any
// daemon starts.
bool SetBenchAuthFile(const std::string& path, std::string* why);
const std::string& BenchAuthFile();
// A TCP connection to `addr`:`port` without Nagle, as the daemon's own,
// authenticated first when a bench auth file is set.
std::unique_ptr<StandardSocket> Connect(uint16_t port, const std::string& addr = "127.0.0.1");
// utime + stime of a process and all its threads, in seconds.
double ProcCpuSeconds(pid_t pid);

// The machine's CPU time (the first line of /proc/stat), in ticks: what the
// hypervisor took (steal) is what makes a run on a shared host worthless.
struct HostCpu {
  int64_t total = 0;
  int64_t steal = 0;
};
HostCpu ReadHostCpu();
// The share of the CPU time between two readings that was stolen, in
// percent; -1 when no time passed.
double StealPercent(const HostCpu& before, const HostCpu& after);
// The line a benchmark ends with: the median (when given, >= 0) and worst
// stolen share of its cells, flagged when one cell lost more than 5 %.
void PrintSteal(double median_pct, double worst_pct);

// Runs `op(c, rng)` in a loop on `n` threads, all started together, until
// `secs` have passed; the requests done, the time taken, and whether an op
// returned false (which ends every thread's loop).
struct Timed {
  int64_t ops = 0;
  double secs = 0;
  bool failed = false;
};
Timed RunFor(int n, double secs, uint64_t seed, const std::function<bool(int, std::mt19937_64&)>& op);

// One plain chunk write on `sock`; false, with the reason in `why`, when it
// failed or was not answered with its length.
bool PlainWrite(Socket* sock, const ChunkTarget& t, const std::string& chunk, int64_t off, const char* buf,
                int64_t size, std::string* why);

// The path of `name` in $PATH; empty when it is not there.
std::string FindInPath(const std::string& name);
// Runs `perf <args> -p pid -o out` with its events off, turns them on for
// `round` alone and ends perf; false (round not run) when perf did not
// start or answer its control fifo. perf's messages go to out + ".stderr".
bool PerfAround(const std::string& perf, const std::vector<std::string>& args, pid_t pid, const std::string& out,
                const std::function<void()>& round);
