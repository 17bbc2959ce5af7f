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
  // scenario settings; null when it does not listen within 5 s.
  std::unique_ptr<Child> StartStandIn(const std::vector<std::string>& scenario = {}) const;
  std::string mgr_log_path() const { return dir_ / "mgr.log"; }
  std::string MgrLog() const;
  std::string Stderr() const;
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout) const;

  // The daemon's arguments with one network plane over every address, so
  // its connections reach the mgr stand-in on loopback (the host's NIC list
  // leaves loopback out).
  std::vector<std::string> ArgsOnePlane(const std::vector<std::string>& extra = {}) const;

  // Runs the daemon to its end; the exit code, -1 when it did not end.
  int RunToEnd(const std::vector<std::string>& extra, std::chrono::milliseconds timeout);

 private:
  TestDir dir_;
  int nr_osds_;
  uint16_t mgr_port_;
  uint16_t oss_port_;
};

void WriteFile(const std::string& path, const std::string& text);
