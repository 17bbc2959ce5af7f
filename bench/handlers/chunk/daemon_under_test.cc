#include "daemon_under_test.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench_cells.h"

namespace {

std::string MakeRunDir(const std::string& base) {
  std::filesystem::create_directories(base);
  // The daemon wants absolute paths.
  std::string tmpl =
      std::filesystem::weakly_canonical(std::filesystem::absolute(base)).string() + "/chunkbench-daemon-XXXXXX";
  return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

// What every bench daemon runs with: the host's CPUs, one plane, and an end
// when the bench ends (a bench stopped by Ctrl-C runs no destructor).
DaemonOptions BenchOptions(DaemonOptions o) {
  o.numa_tree = false;
  o.parent_death_signal = SIGTERM;
  return o;
}

}  // namespace

DaemonUnderTest::DaemonUnderTest(std::string oss_bin, std::string mgr_bin, const std::string& base,
                                 uint16_t osd_id, std::vector<std::string> env)
    : oss_bin_(std::move(oss_bin)), mgr_bin_(std::move(mgr_bin)), dir_(MakeRunDir(base)) {
  DaemonOptions o;
  o.plane = DaemonPlane::kOne;
  o.env = std::move(env);
  opts_.push_back(BenchOptions(o));
  scenario_ = {"first_osd_id=" + std::to_string(osd_id)};
}

DaemonUnderTest::DaemonUnderTest(std::string oss_bin, std::string mgr_bin, const std::string& base,
                                 std::vector<DaemonOptions> daemons, std::vector<std::string> scenario)
    : oss_bin_(std::move(oss_bin)),
      mgr_bin_(std::move(mgr_bin)),
      dir_(MakeRunDir(base)),
      scenario_(std::move(scenario)) {
  for (DaemonOptions& o : daemons) opts_.push_back(BenchOptions(std::move(o)));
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
  if (mgr_->port() == 0) {
    why_ = "no free loopback port";
    return false;
  }
  // A single daemon keeps the run directory to itself, as it always did.
  for (size_t i = 0; i < opts_.size(); i++) {
    std::string d = opts_.size() == 1 ? dir_ : dir_ + "/d" + std::to_string(i);
    mkdir(d.c_str(), 0755);
    oss_.push_back(std::make_unique<DaemonInstance>(oss_bin_, d, *mgr_, opts_[i]));
    if (oss_.back()->port() == 0) {
      why_ = "no free loopback port";
      return false;
    }
  }
  std::vector<std::string> scenario = {"name=mgr-stand-in", "node_id=1",
                                       "tcp_port=" + std::to_string(mgr_->port())};
  scenario.insert(scenario.end(), scenario_.begin(), scenario_.end());
  std::vector<std::string> oss_config;
  if (!BenchAuthFile().empty()) {
    scenario.insert(scenario.end(), {"--auth-file", BenchAuthFile()});
    oss_config.push_back("conn_auth_file=" + BenchAuthFile());
  }
  oss_config.insert(oss_config.end(), config.begin(), config.end());
  if (!mgr_->Start(scenario, std::chrono::seconds(5), SIGTERM)) {
    why_ = "the mgr stand-in did not start";
    return false;
  }
  for (size_t i = 0; i < oss_.size(); i++) {
    if (!oss_[i]->Start(oss_config)) {
      why_ = "daemon " + std::to_string(i) + ": " + oss_[i]->why();
      return false;
    }
  }
  for (size_t i = 0; i < oss_.size(); i++) {
    if (!oss_[i]->WaitReady(std::chrono::seconds(timeout_s))) {
      why_ = "daemon " + std::to_string(i) + ": " + oss_[i]->why();
      return false;
    }
  }
  return true;
}

std::string DaemonUnderTest::Tail(int lines) const {
  std::string out;
  for (const auto& o : oss_) out += o->Tail(lines);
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
  for (auto& o : oss_) stop(o, "zarn-oss");
  stop(mgr_, "the mgr stand-in");
  if (!dir_.empty() && getenv("KEEP") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool DaemonUnderTest::Control(const std::string& line) const { return mgr_ && mgr_->Control(line); }
