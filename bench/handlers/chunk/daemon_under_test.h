// The real storage daemons for the benchmarks: starts the mgr stand-in and
// one or more zarn-oss instances as child processes on free loopback ports,
// each with its osds, host tree and log in one run directory on the disk,
// and waits for every daemon to say it serves io. Owned by the benchmark's
// main thread; the destructor stops every process and removes the directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process/daemon_instance.h"

class DaemonUnderTest {
 public:
  // One daemon with one osd; the stand-in grants the osd the id `osd_id`.
  // `base` is the folder the run directory goes under; `env` is more
  // environment of the daemon (KEY=value).
  DaemonUnderTest(std::string oss_bin, std::string mgr_bin, const std::string& base, uint16_t osd_id,
                  std::vector<std::string> env = {});
  // One daemon per entry (their node names, ids and osds as the options
  // say; daemon i lives in "d<i>"), served by one stand-in with `scenario`.
  DaemonUnderTest(std::string oss_bin, std::string mgr_bin, const std::string& base,
                  std::vector<DaemonOptions> daemons, std::vector<std::string> scenario);
  ~DaemonUnderTest();
  DaemonUnderTest(const DaemonUnderTest&) = delete;
  DaemonUnderTest& operator=(const DaemonUnderTest&) = delete;

  // Starts the stand-in and every daemon and waits up to `timeout_s` for
  // each one's "Service ready for io". False with why() set when a process
  // did not start, a daemon ended, or the line did not come in time.
  // `config` are more key=value arguments for every zarn-oss; they come
  // after the bench's own, so they win.
  bool Start(int timeout_s, const std::vector<std::string>& config = {});
  const std::string& why() const { return why_; }

  size_t size() const { return oss_.size(); }
  DaemonInstance& daemon(size_t i) { return *oss_.at(i); }
  // Of the first daemon; 0 / -1 / empty before Start.
  uint16_t tcp_port() const { return oss_.empty() ? 0 : oss_[0]->port(); }
  pid_t oss_pid() const { return oss_.empty() ? -1 : oss_[0]->pid(); }
  const std::string& dir() const { return dir_; }
  std::string osd_dir() const { return oss_.empty() ? std::string() : oss_[0]->osd(1); }
  std::string log_path() const { return oss_.empty() ? std::string() : oss_[0]->log_path(); }
  // The last lines of every daemon's log and standard error, and the
  // stand-in's log.
  std::string Tail(int lines) const;
  // One key=value line to the stand-in's control FIFO (its scenario, e.g.
  // the osd states it serves); false before Start or when it cannot be sent.
  bool Control(const std::string& line) const;

 private:
  std::string oss_bin_, mgr_bin_, dir_, why_;
  std::vector<DaemonOptions> opts_;
  std::vector<std::string> scenario_;
  // The stand-in first: it stops after the daemons.
  std::unique_ptr<StandInProcess> mgr_;
  std::vector<std::unique_ptr<DaemonInstance>> oss_;
};
