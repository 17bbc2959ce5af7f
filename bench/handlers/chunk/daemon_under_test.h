// The real storage daemon for the chunk benchmark: starts the mgr stand-in
// and zarn-oss as child processes on free loopback ports, with a temporary
// osd, host tree and log in one directory on the disk, and waits for the
// daemon to say it serves io. Owned by the benchmark's main thread; the
// destructor stops both processes and removes the directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process/daemon_instance.h"

class DaemonUnderTest {
 public:
  // `base` is the folder the run directory goes under; the stand-in grants
  // the osd the id `osd_id`.
  DaemonUnderTest(std::string oss_bin, std::string mgr_bin, const std::string& base, uint16_t osd_id);
  ~DaemonUnderTest();
  DaemonUnderTest(const DaemonUnderTest&) = delete;
  DaemonUnderTest& operator=(const DaemonUnderTest&) = delete;

  // Starts both and waits up to `timeout_s` for "Service ready for io". False
  // with why() set when a process did not start, the daemon ended, or the
  // line did not come in time. `config` are more key=value arguments for
  // zarn-oss; they come after the bench's own, so they win.
  bool Start(int timeout_s, const std::vector<std::string>& config = {});
  const std::string& why() const { return why_; }

  uint16_t tcp_port() const { return oss_ ? oss_->port() : 0; }
  // -1 before Start.
  pid_t oss_pid() const { return oss_ ? oss_->pid() : -1; }
  const std::string& dir() const { return dir_; }
  std::string osd_dir() const { return oss_ ? oss_->osd(1) : std::string(); }
  std::string log_path() const { return oss_ ? oss_->log_path() : std::string(); }
  // The last lines of the daemon's log and its standard error.
  std::string Tail(int lines) const;

 private:
  std::string oss_bin_, mgr_bin_, dir_, why_;
  uint16_t osd_id_;
  // The stand-in first: it stops after the daemon.
  std::unique_ptr<StandInProcess> mgr_;
  std::unique_ptr<DaemonInstance> oss_;
};
