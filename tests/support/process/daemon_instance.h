// One zarn-oss instance and one mgr stand-in as child processes, with their
// files in a directory the caller owns: the start helper of the tests (the
// several-daemon fixture in tests/support/daemon/daemon_fixture.h) and of the chunk
// benchmark. No test framework here. Each object belongs to the thread that
// made it (as Child does).
//
// An instance's directory holds osd1..osdN (each with "format"), the host
// tree that ZARN_HOST_ROOT points at, the network-plane file, the log
// ("oss.log") and the standard error ("stderr.txt"). Its port is picked
// once, so a restart comes back on the same one, unless a start finds it
// taken by another process: the start is then made again on a new port
// (support/process/port_retry.h), so port() is read after the start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process/child_process.h"
#include "support/process/port_retry.h"

// The network-plane file an instance gets.
enum class DaemonPlane {
  kOne,  // one plane over every address ("all", 0.0.0.0/0)
  kTwoClientNets,  // two client networks: "lo" (127.0.0.0/8) and "all"
  kLoopbackOnly,  // one plane over 127.0.0.0/8 only
};

struct DaemonOptions {
  int nr_osds = 1;
  // Written before the first start when set: "nodename" in the first osd
  // directory, "nodeid" in every osd directory, "osdid" in osd i (with an
  // "osdname" next to it, which the daemon wants with a fixed id).
  std::string node_name;
  uint32_t node_id = 0;
  std::vector<uint16_t> osd_ids;
  DaemonPlane plane = DaemonPlane::kOne;
  // A NUMA tree with node 0 holding CPUs 1 and 2 and an empty node 1 (what
  // the start-up tests look at); without it only the core pattern file.
  bool numa_tree = true;
  // Given to every start, before the start's own arguments.
  std::vector<std::string> args;
  // See Child: the signal the daemon gets when the starting thread ends.
  int parent_death_signal = 0;
  // More environment of every start (e.g. ZARN_FAULT_FILE=...).
  std::vector<std::string> env;
  // Written before the first start: an empty "sessions" file in every osd
  // directory, the mark of a clean stop, so the osds start clean rather
  // than dirty (a new osd counts as not cleanly stopped).
  bool clean_start = false;
  // An IPv4 loopback address of its own (127.0.0.x): the daemon takes it as
  // its only NIC (ZARN_HOST_NICS), so its peers and the stand-in see it as
  // the sender; empty: the host's NICs.
  std::string nic_addr;
  // A mount namespace (its "/proc/PID/ns/mnt") the daemon runs in, such as a
  // LoopFs helper's, so that its mount table shows the file system under
  // its osd; empty: the test's own.
  std::string mount_ns;
  // A network namespace (its "/proc/PID/ns/net") the daemon runs in: it
  // sees, enumerates and binds only the interfaces made there.
  std::string net_ns;
};

class StandInProcess;

class DaemonInstance {
 public:
  // `dir` must exist and be absolute; `mgr_port` is the stand-in's UDP port.
  DaemonInstance(std::string oss_bin, std::string dir, uint16_t mgr_port, DaemonOptions opts);
  // The same against `mgr`, whose port each start reads (it moves when the
  // stand-in's start found its first pick taken); `mgr` outlives this.
  DaemonInstance(std::string oss_bin, std::string dir, const StandInProcess& mgr, DaemonOptions opts);
  ~DaemonInstance();
  DaemonInstance(const DaemonInstance&) = delete;
  DaemonInstance& operator=(const DaemonInstance&) = delete;

  const std::string& dir() const { return dir_; }
  std::string osd(int i) const { return dir_ + "/osd" + std::to_string(i); }
  std::string log_path() const { return dir_ + "/oss.log"; }
  std::string stderr_path() const { return dir_ + "/stderr.txt"; }
  std::string host_root() const { return dir_ + "/host"; }
  std::string plane_path() const { return dir_ + "/net_plane.yaml"; }
  // UDP and TCP (the same number).
  uint16_t port() const { return port_; }
  uint16_t mgr_port() const;
  const DaemonOptions& options() const { return opts_; }
  // For the next starts (e.g. another environment after a kill).
  DaemonOptions& mutable_options() { return opts_; }

  // Every osd, the ports, the log and the plane, then the options' args,
  // then `extra`: later ones win.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const;
  std::vector<std::string> Env() const;

  // Starts the daemon (after a stop or kill, on the same ports); false when
  // it still runs or fork failed. WaitReady then waits for a "Service ready
  // for io" logged after this start; when the daemon ended on a port another
  // process took, it starts it again on a new port with the same `extra`
  // and waits anew (up to kPortTries starts, each with `timeout`).
  bool Start(const std::vector<std::string>& extra = {});
  bool WaitReady(std::chrono::milliseconds timeout);
  // Start and WaitReady; false with why() set.
  bool StartReady(std::chrono::milliseconds timeout, const std::vector<std::string>& extra = {});
  // SIGTERM and wait: the exit code, -1 when it did not end in time.
  int Stop(std::chrono::milliseconds timeout);
  // kill -9 and reap.
  void Kill();
  bool Running();
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  Child* child() { return child_.get(); }
  const std::string& why() const { return why_; }

  std::string Log() const;
  // The log's size now: a mark to look for lines logged after it.
  size_t LogMark() const;
  bool LogHasAfter(size_t mark, const std::string& text) const;
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout, size_t mark = 0) const;
  // The last lines of the log and of the standard error, for a failure text.
  std::string Tail(int lines) const;

  // More environment for the starts from now on, after the options' own
  // (a test-only setting for some starts of the same daemon); empty: none.
  void SetStartEnv(std::vector<std::string> env) { start_env_ = std::move(env); }

 private:
  // One wait for the latest start's outcome.
  StartOutcome WaitStarted(std::chrono::milliseconds timeout);

  std::string oss_bin_, dir_, why_;
  uint16_t mgr_port_, port_;
  const StandInProcess* mgr_ = nullptr;
  DaemonOptions opts_;
  std::unique_ptr<Child> child_;
  size_t start_mark_ = 0;
  std::vector<std::string> start_env_;
  std::vector<std::string> start_extra_;
};

// The mgr stand-in with its log ("mgr.log") and control FIFO ("mgr.ctl") in
// `dir`, on a UDP port picked once (TCP: a free one it announces, or the
// scenario's tcp_port). A start that finds the UDP port taken is made again
// on a new one (a tcp_port equal to it moves along), so port() is read after
// Start; a DaemonInstance made over the stand-in itself follows it.
class StandInProcess {
 public:
  StandInProcess(std::string bin, std::string dir);
  ~StandInProcess();

  uint16_t port() const { return port_; }
  std::string log_path() const { return dir_ + "/mgr.log"; }
  std::string control_path() const { return dir_ + "/mgr.ctl"; }
  // Starts it with these key=value settings (and arguments) and waits until
  // it listens or ends, up to `timeout`; false unless it listens.
  bool Start(const std::vector<std::string>& scenario, std::chrono::milliseconds timeout = kStartTimeout,
             int parent_death_signal = 0);
  // Before Start: the stand-in runs in this network namespace ("/proc/PID/
  // ns/net") and binds `bind` there (say 0.0.0.0, to listen on every
  // address of the namespace); the readiness check then looks at its log.
  void SetNetNs(std::string net_ns, std::string bind) {
    net_ns_ = std::move(net_ns);
    bind_ = std::move(bind);
  }
  // Writes one control line (a newline is added) to the FIFO.
  bool Control(const std::string& line) const;
  int Stop(std::chrono::milliseconds timeout);
  Child* child() { return child_.get(); }

  std::string Log() const;
  size_t LogMark() const;
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout, size_t mark = 0) const;
  // How often `text` occurs in the log after `mark`.
  size_t CountLog(const std::string& text, size_t mark = 0) const;

 private:
  std::string bin_, dir_;
  std::string net_ns_, bind_;
  uint16_t port_;
  std::unique_ptr<Child> child_;
};

// Writes one control line (a newline is added) to a stand-in's FIFO without
// blocking; false when no stand-in reads it.
bool WriteControlLine(const std::string& fifo, const std::string& line);

// Helpers of the above, for files of the run.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& text);
std::string LastLines(const std::string& text, int n);
