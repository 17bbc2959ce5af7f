// Child processes for the tests and benchmarks that run the real daemon and
// the mgr stand-in: one started binary with its output in a file, and a free
// loopback port to give it. A Child belongs to the thread that made it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

// A started child process; killed (SIGKILL) and reaped if still running at
// destruction. Its standard output and error go to `output_path`; it starts
// with no signal blocked, whatever the starting thread blocks. With
// `parent_death_signal` it gets that signal when the starting thread ends
// (a run stopped by Ctrl-C runs no destructor), which suits a process
// started from the main thread only. With `mount_ns` (a namespace file,
// such as "/proc/PID/ns/mnt") the child enters that mount namespace before
// it runs the binary, so it sees the mounts made there; it ends with 126
// when it cannot. `net_ns` (such as "/proc/PID/ns/net") the same way for a
// network namespace: the child sees only the interfaces made there.
class Child {
 public:
  Child(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& output_path, int parent_death_signal = 0, const std::string& mount_ns = {},
        const std::string& net_ns = {});
  // No process: to be assigned a started one.
  Child() noexcept : reaped_(true) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The moved-from object holds no process; an assigned one first kills and
  // reaps what it held.
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  // -1 when fork failed.
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Exit code once the child ended within `timeout` (scaled by
  // TestTimeScale()); -1 on time-out (or when it never started), 128+n when
  // killed by signal n.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();
  // "exit code N" or "signal N" once it ended; empty before.
  std::string HowEnded() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// A port free for both UDP and TCP on every address, picked below the
// kernel's ephemeral range (where no outgoing connection takes it) and
// claimed for this process's lifetime against every other process that
// picks through FreePort; 0 when none was found. Some other program may
// still bind it before the child it is meant for: the start helpers then
// start again on a new one (support/process/port_retry.h).
uint16_t FreePort();

// The kernel names (comm) of the threads of `pid`, 0 for this process; empty
// when the process is gone.
std::multiset<std::string> ThreadNames(pid_t pid = 0);

// How many times slower than a plain build the processes of this build run:
// 3 with AddressSanitizer or ThreadSanitizer (known when the support code is
// compiled), else 1. ZARN_TEST_TIME_SCALE, a whole number from 1 to 20,
// overrides it (scripts/test-sanitizers sets it; a machine slow for other
// reasons may too). Every wait of the support code is stretched by it
// (WaitFor and all that waits through it, Child::Wait), so a time-out
// stated for a plain build keeps its margin over what it bounds.
int TestTimeScale();
// `t` times TestTimeScale().
std::chrono::milliseconds Scaled(std::chrono::milliseconds t);

// The one time-out of a child's start, before scaling: the start helpers
// wait this long for the child's own readiness (its line, its port) or its
// end, and state their other waits as shares of it. A child that is ready
// or gone ends the wait at once, so the length costs only a start that
// hangs.
inline constexpr std::chrono::milliseconds kStartTimeout = std::chrono::seconds(60);

// Polls `cond` every `every` until it holds or `timeout` (scaled by
// TestTimeScale()) passes. A `cond` that also acts (sends a request, reads
// a queue) passes the pace it may act at.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds every = std::chrono::milliseconds(20));
