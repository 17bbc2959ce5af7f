// Runs the real daemon binary (and the mgr stand-in) as child processes on
// loopback ports, with osd directories, a host tree for the core pattern and
// NUMA files, a network-plane file and a log file, all in a TestDir.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process/child_process.h"
#include "support/process/daemon_instance.h"
#include "support/test_dir.h"

class DaemonEnv {
 public:
  explicit DaemonEnv(int nr_osds = 1);

  const TestDir& dir() const { return dir_; }
  std::string osd(int i) const { return dir_ / ("osd" + std::to_string(i)); }
  std::string log_path() const { return dir_ / "oss.log"; }
  std::string stderr_path() const { return dir_ / "stderr.txt"; }
  std::string host_root() const { return dir_ / "host"; }
  uint16_t mgr_port() const { return mgr_port_; }
  uint16_t oss_port() const { return oss_port_; }

  // The daemon's arguments: every osd, the ports, the log and the network
  // plane; `extra` come last and win.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const;
  std::vector<std::string> Env() const;
  std::string Log() const;
  // The mgr stand-in on mgr_port(), its log in mgr_log_path(), with these
  // scenario settings, once it listens; null when it ended first or did not
  // listen within the start time-out (kStartTimeout). A start
  // that finds the port taken is made again on a new one, so the daemon's
  // arguments are made after this.
  std::unique_ptr<Child> StartStandIn(const std::vector<std::string>& scenario = {}) const;

  // zarn-oss over this env with ArgsOnePlane(extra) and `vars` (Env() when
  // empty), returned once its log shows "Service ready for io" after this
  // start, or it ended, or 60 s passed: the caller still checks which. A
  // start that ended on a port another process took between the pick and
  // the bind is made again on a new oss_port() (support/process/
  // port_retry.h), which is read after this.
  Child StartOss(const std::vector<std::string>& extra = {}, const std::vector<std::string>& vars = {});
  // The same with the arguments `args` makes (anew for each start, since
  // they carry the ports), up to the log line `ready`, through `binary`.
  Child StartOssWith(const std::function<std::vector<std::string>()>& args, const std::vector<std::string>& vars,
                     const std::string& ready, std::chrono::milliseconds timeout = kStartTimeout,
                     const std::string& binary = ZARN_OSS_BIN);
  std::string mgr_log_path() const { return dir_ / "mgr.log"; }
  // The stand-in's control FIFO: one key=value line changes its scenario.
  std::string mgr_control_path() const { return dir_ / "mgr.ctl"; }
  bool Control(const std::string& line) const { return WriteControlLine(mgr_control_path(), line); }
  std::string MgrLog() const;
  std::string Stderr() const;
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout) const;

  // The daemon's arguments with one network plane over every address, so
  // its connections reach the mgr stand-in on loopback (the host's NIC list
  // leaves loopback out).
  std::vector<std::string> ArgsOnePlane(const std::vector<std::string>& extra = {}) const;

  // Runs the daemon to its end; the exit code, -1 when it did not end. A run
  // that ended on a taken port runs again on a new one.
  int RunToEnd(const std::vector<std::string>& extra, std::chrono::milliseconds timeout);

 private:
  // Whether the log since `mark` or the standard error says that a bind of
  // the daemon that ended found its port taken.
  bool EndedOnTakenPort(size_t mark) const;

  TestDir dir_;
  int nr_osds_;
  // Moved by a start that found them taken.
  mutable uint16_t mgr_port_;
  uint16_t oss_port_;
};

void WriteFile(const std::string& path, const std::string& text);

// Several daemons and one mgr stand-in on loopback, in one TestDir: daemon i
// (from 0) lives in "d<i>" with its own ports, osds, log, host tree and node
// name (DaemonOptions, in support/process/daemon_instance.h); the stand-in's
// log and control FIFO sit at the top. Every daemon runs with log_level=4
// before its own arguments. Start the stand-in first: the daemons learn its
// port from the start.
class DaemonCluster {
 public:
  explicit DaemonCluster(std::vector<DaemonOptions> daemons);
  // Every daemon started through `oss_bin` (a launcher that execs zarn-oss
  // with the arguments, say inside a private mount namespace).
  DaemonCluster(std::vector<DaemonOptions> daemons, const std::string& oss_bin);
  ~DaemonCluster();

  const TestDir& dir() const { return dir_; }
  size_t size() const { return daemons_.size(); }
  DaemonInstance& daemon(size_t i) { return *daemons_.at(i); }
  StandInProcess& mgr() { return mgr_; }

  // The stand-in with these scenario settings, waiting until it listens.
  bool StartStandIn(const std::vector<std::string>& scenario = {});
  // The stand-in with `scenario`, which names the osd_states, then daemons 1
  // and 0 started, stopped in the other order and started again. A fresh osd
  // has no orderly stop behind it, so its start-up decision takes it as
  // dirty: the restart gives each osd its sessions file and so a clean
  // start, the stand-in is handed the scenario's osd_states again (it
  // forgets what the first starts published), and each daemon finds the
  // other in its first node download (a slave takes forwarded copies only
  // from a node it knows). False with why() naming what failed, with every
  // log's tail.
  bool StartCleanPair(const std::vector<std::string>& scenario);
  // Starts every daemon at once, then waits for each one's "Service ready
  // for io"; false with why() naming the first that failed, and its log.
  bool StartAll(std::chrono::milliseconds timeout, const std::vector<std::string>& extra = {});
  const std::string& why() const { return why_; }
  // After StartAll: waits until every daemon has every other one (by the
  // node name and id of its options) in its oss node store and has fetched
  // the osd map once more since, so that the map covers every daemon's osds.
  // False with why() naming the first daemon that did not.
  bool WaitMeshed(std::chrono::milliseconds timeout);
  // One key=value line to the stand-in's control FIFO.
  bool Control(const std::string& line) { return mgr_.Control(line); }
  // The tails of every log, for a failure message.
  std::string Tails(int lines = 30) const;

 private:
  TestDir dir_;
  StandInProcess mgr_;
  std::vector<std::unique_ptr<DaemonInstance>> daemons_;
  std::string why_;
};
