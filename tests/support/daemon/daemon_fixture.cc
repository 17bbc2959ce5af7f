#include "support/daemon/daemon_fixture.h"

#include "app/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/process/port_retry.h"

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

DaemonEnv::DaemonEnv(int nr_osds) : nr_osds_(nr_osds), mgr_port_(FreePort()), oss_port_(FreePort()) {
  // What the program entry sets before it builds an App in this process.
  Program::did_runtime_check_ = true;
  for (int i = 1; i <= nr_osds_; i++) {
    mkdir(osd(i).c_str(), 0700);
    WriteFile(osd(i) + "/format", "version=3\n");
  }
  for (const char* d : {"/host", "/host/proc", "/host/proc/sys", "/host/proc/sys/kernel", "/host/sys",
                        "/host/sys/devices", "/host/sys/devices/system", "/host/sys/devices/system/node",
                        "/host/sys/devices/system/node/node0", "/host/sys/devices/system/node/node1"})
    mkdir((dir_.path() + d).c_str(), 0755);
  WriteFile(host_root() + "/proc/sys/kernel/core_pattern", "");
  // Node 0 has CPUs 1 and 2; node 1 has none.
  for (const char* cpu : {"cpu1", "cpu2"})
    mkdir((host_root() + "/sys/devices/system/node/node0/" + cpu).c_str(), 0755);
  WriteFile(dir_ / "net_plane.yaml",
            "net_configs:\n  - net_name: lo\n    cidr:\n      ipv4: 127.0.0.0/8\n      ipv6: \"\"\n");
}

std::vector<std::string> DaemonEnv::Args(const std::vector<std::string>& extra) const {
  std::string osds;
  for (int i = 1; i <= nr_osds_; i++) osds += (i > 1 ? "," : "") + osd(i);
  std::vector<std::string> a = {
      "osd_data_dirs=" + osds,
      "log_file=" + log_path(),
      "log_level=4",
      "cidr_priority_file=" + (dir_ / "net_plane.yaml"),
      "cluster_addr=127.0.0.1",
      "conn_mgr_port_udp=" + std::to_string(mgr_port_),
      "conn_oss_port_udp=" + std::to_string(oss_port_),
      "conn_oss_port=" + std::to_string(oss_port_),
      "conn_subnet_filter_file=",
      "conn_ip_whitelist_file=",
      "sync_ip_whitelist_file=",
  };
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::vector<std::string> DaemonEnv::ArgsOnePlane(const std::vector<std::string>& extra) const {
  std::string file = dir_ / "one_plane.yaml";
  WriteFile(file, "net_configs:\n  - net_name: all\n    cidr:\n      ipv4: 0.0.0.0/0\n      ipv6: \"\"\n");
  std::vector<std::string> a = {"cidr_priority_file=" + file};
  a.insert(a.end(), extra.begin(), extra.end());
  return Args(a);
}

std::vector<std::string> DaemonEnv::Env() const { return {"ZARN_HOST_ROOT=" + host_root()}; }

std::string DaemonEnv::Log() const { return ReadFileText(log_path()); }
std::string DaemonEnv::MgrLog() const { return ReadFileText(mgr_log_path()); }

std::unique_ptr<Child> DaemonEnv::StartStandIn(const std::vector<std::string>& scenario) const {
  std::unique_ptr<Child> mgr;
  auto attempt = [&] {
    const size_t mark = MgrLog().size();
    std::vector<std::string> args = {"--udp-port", std::to_string(mgr_port()), "--log", mgr_log_path(),
                                     "--control",  mgr_control_path()};
    args.insert(args.end(), scenario.begin(), scenario.end());
    mgr = std::make_unique<Child>(ZARN_MGR_STAND_IN_BIN, args, std::vector<std::string>{}, dir_ / "mgr.stderr");
    auto listening = [&] { return MgrLog().find("listening", mark) != std::string::npos; };
    WaitFor([&] { return listening() || !mgr->Running(); }, kStartTimeout);
    if (listening()) return StartOutcome::kUp;
    return !mgr->Running() && TellsPortTaken(ReadFileText(dir_ / "mgr.stderr")) ? StartOutcome::kPortTaken
                                                                                : StartOutcome::kFailed;
  };
  auto repick = [&] { return RepickPort(&mgr_port_); };
  if (StartRetryingPorts("zarn-mgr-stand-in in " + dir_.path(), attempt, repick) != StartOutcome::kUp)
    return nullptr;
  return mgr;
}

Child DaemonEnv::StartOss(const std::vector<std::string>& extra, const std::vector<std::string>& vars) {
  return StartOssWith([&] { return ArgsOnePlane(extra); }, vars, "Service ready for io");
}

Child DaemonEnv::StartOssWith(const std::function<std::vector<std::string>()>& args,
                              const std::vector<std::string>& vars, const std::string& ready,
                              std::chrono::milliseconds timeout, const std::string& binary) {
  Child d;
  auto attempt = [&] {
    const size_t mark = Log().size();
    d = Child(binary, args(), vars.empty() ? Env() : vars, stderr_path());
    WaitFor([&] { return Log().find(ready, mark) != std::string::npos || !d.Running(); }, timeout);
    if (Log().find(ready, mark) != std::string::npos || d.Running()) return StartOutcome::kUp;
    return EndedOnTakenPort(mark) ? StartOutcome::kPortTaken : StartOutcome::kFailed;
  };
  auto repick = [&] { return RepickPort(&oss_port_); };
  StartRetryingPorts("zarn-oss in " + dir_.path(), attempt, repick);
  return d;
}
bool DaemonEnv::EndedOnTakenPort(size_t mark) const {
  const std::string log = Log();
  return TellsPortTaken(log.substr(std::min(mark, log.size())) + Stderr());
}

std::string DaemonEnv::Stderr() const { return ReadFileText(stderr_path()); }

bool DaemonEnv::WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return LogHas(text); }, timeout);
}

int DaemonEnv::RunToEnd(const std::vector<std::string>& extra, std::chrono::milliseconds timeout) {
  int code = -1;
  auto attempt = [&] {
    const size_t mark = Log().size();
    Child c(ZARN_OSS_BIN, Args(extra), Env(), stderr_path());
    code = c.Wait(timeout);
    return code > 0 && EndedOnTakenPort(mark) ? StartOutcome::kPortTaken : StartOutcome::kUp;
  };
  auto repick = [&] { return RepickPort(&oss_port_); };
  StartRetryingPorts("zarn-oss in " + dir_.path(), attempt, repick);
  return code;
}

DaemonCluster::DaemonCluster(std::vector<DaemonOptions> daemons)
    : DaemonCluster(std::move(daemons), ZARN_OSS_BIN) {}

DaemonCluster::DaemonCluster(std::vector<DaemonOptions> daemons, const std::string& oss_bin)
    : mgr_(ZARN_MGR_STAND_IN_BIN, dir_.path()) {
  Program::did_runtime_check_ = true;
  for (size_t i = 0; i < daemons.size(); i++) {
    std::string d = dir_ / ("d" + std::to_string(i));
    mkdir(d.c_str(), 0755);
    DaemonOptions& o = daemons[i];
    o.args.insert(o.args.begin(), "log_level=4");
    daemons_.push_back(std::make_unique<DaemonInstance>(oss_bin, d, mgr_, o));
  }
}

// The daemons stop before the stand-in, so their way out still has a mgr.
DaemonCluster::~DaemonCluster() { daemons_.clear(); }

bool DaemonCluster::StartStandIn(const std::vector<std::string>& scenario) {
  if (mgr_.Start(scenario)) return true;
  why_ = "the mgr stand-in did not listen: " + ReadFileText(dir_ / "mgr.stderr") + LastLines(mgr_.Log(), 10);
  return false;
}

bool DaemonCluster::StartCleanPair(const std::vector<std::string>& scenario) {
  if (!StartStandIn(scenario)) return false;
  const auto states = std::find_if(scenario.begin(), scenario.end(),
                                   [](const std::string& s) { return s.rfind("osd_states=", 0) == 0; });
  if (states == scenario.end()) {
    why_ = "the scenario of a clean pair names no osd_states";
    return false;
  }
  DaemonInstance& first = daemon(1);
  DaemonInstance& second = daemon(0);
  // A start may take the whole start time-out, an orderly stop half of it.
  const auto stop = kStartTimeout / 2;
  if (first.StartReady(kStartTimeout) && second.StartReady(kStartTimeout) && second.Stop(stop) == 0 &&
      first.Stop(stop) == 0 && Control(*states) && first.StartReady(kStartTimeout) &&
      second.StartReady(kStartTimeout))
    return true;
  why_ = "the pair did not come up clean: " + second.why() + first.why() + "\n" + Tails();
  return false;
}

bool DaemonCluster::StartAll(std::chrono::milliseconds timeout, const std::vector<std::string>& extra) {
  for (size_t i = 0; i < daemons_.size(); i++) {
    if (!daemons_[i]->Start(extra)) {
      why_ = "daemon " + std::to_string(i) + ": " + daemons_[i]->why();
      return false;
    }
  }
  for (size_t i = 0; i < daemons_.size(); i++) {
    if (!daemons_[i]->WaitReady(timeout)) {
      why_ = "daemon " + std::to_string(i) + ": " + daemons_[i]->why() + "\n" + Tails();
      return false;
    }
  }
  return true;
}

bool DaemonCluster::WaitMeshed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  for (size_t i = 0; i < daemons_.size(); i++) {
    for (size_t j = 0; j < daemons_.size(); j++) {
      const DaemonOptions& o = daemons_[j]->options();
      std::string line = "Add new node name=" + o.node_name + " id=" + std::to_string(o.node_id) + " ";
      if (i != j && !daemons_[i]->WaitLog(line, left())) {
        why_ = "daemon " + std::to_string(i) + " never learned daemon " + std::to_string(j) + "\n" + Tails();
        return false;
      }
    }
    size_t mark = daemons_[i]->LogMark();
    if (!daemons_[i]->WaitLog("Syncing osd mappings", left(), mark)) {
      why_ = "daemon " + std::to_string(i) + " fetched no osd map after it knew every node\n" + Tails();
      return false;
    }
  }
  return true;
}

std::string DaemonCluster::Tails(int lines) const {
  std::string out;
  for (size_t i = 0; i < daemons_.size(); i++)
    out += "=== daemon " + std::to_string(i) + "\n" + daemons_[i]->Tail(lines);
  return out + "=== mgr stand-in\n" + LastLines(mgr_.Log(), lines);
}
