#include "daemon_under_test.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

DaemonUnderTest::DaemonUnderTest(std::string oss_bin, std::string mgr_bin, const std::string& base,
                                 uint16_t osd_id)
    : oss_bin_(std::move(oss_bin)), mgr_bin_(std::move(mgr_bin)), osd_id_(osd_id) {
  std::filesystem::create_directories(base);
  // The daemon wants absolute paths.
  std::string tmpl =
      std::filesystem::weakly_canonical(std::filesystem::absolute(base)).string() + "/chunkbench-daemon-XXXXXX";
  if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
}

bool DaemonUnderTest::Start(int timeout_s, const std::vector<std::string>& config) {
  if (dir_.empty()) {
    why_ = "cannot make a run directory";
    return false;
  }
  for (const std::string* bin : {&oss_bin_, &mgr_bin_}) {
    if (access(bin->c_str(), X_OK) != 0) {
      why_ = *bin + " is not there (build it first)";
      return false;
    }
  }
  mgr_ = std::make_unique<StandInProcess>(mgr_bin_, dir_);
  // A bench stopped by Ctrl-C runs no destructor: nothing must outlive it.
  DaemonOptions opts;
  opts.numa_tree = false;  // the daemon runs on the host's CPUs
  opts.plane = DaemonPlane::kOne;
  opts.parent_death_signal = SIGTERM;
  oss_ = std::make_unique<DaemonInstance>(oss_bin_, dir_, mgr_->port(), opts);
  if (mgr_->port() == 0 || oss_->port() == 0) {
    why_ = "no free loopback port";
    return false;
  }
  if (!mgr_->Start({"name=mgr-stand-in", "node_id=1", "tcp_port=" + std::to_string(mgr_->port()),
                    "first_osd_id=" + std::to_string(osd_id_)},
                   std::chrono::seconds(5), SIGTERM)) {
    why_ = "the mgr stand-in did not start";
    return false;
  }
  if (oss_->StartReady(std::chrono::seconds(timeout_s), config)) return true;
  why_ = oss_->why();
  return false;
}

std::string DaemonUnderTest::Tail(int lines) const {
  std::string out = oss_ ? oss_->Tail(lines) : std::string();
  if (mgr_) out += "--- mgr stand-in log:\n" + LastLines(mgr_->Log(), lines);
  return out;
}

DaemonUnderTest::~DaemonUnderTest() {
  auto stop = [](auto& p, const char* name) {
    if (!p) return;
    if (p->Stop(std::chrono::seconds(10)) == -1 && p->child() != nullptr && p->child()->Running())
      fprintf(stderr, "%s did not stop on SIGTERM within 10 s; killing it\n", name);
    p.reset();  // kills what still runs, and reaps it
  };
  stop(oss_, "zarn-oss");
  stop(mgr_, "the mgr stand-in");
  if (!dir_.empty() && getenv("KEEP") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}
