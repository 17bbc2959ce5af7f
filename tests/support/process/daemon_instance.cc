#include "support/process/daemon_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
}

std::string LastLines(const std::string& text, int n) {
  size_t at = text.size();
  while (n-- > 0 && at > 0) {
    size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at == text.size() ? at : at + 1);
}

namespace {

size_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// The text of `path` after `mark`; all of it when the file is shorter (it
// was truncated since).
std::string TextAfter(const std::string& path, size_t mark) {
  std::string t = ReadWholeFile(path);
  return mark <= t.size() ? t.substr(mark) : t;
}

const char* PlaneText(DaemonPlane p) {
  switch (p) {
    case DaemonPlane::kOne:
      return "net_configs:\n  - net_name: all\n    cidr:\n      ipv4: 0.0.0.0/0\n      ipv6: \"\"\n";
    case DaemonPlane::kTwoClientNets:
      return "net_configs:\n  - net_name: lo\n    cidr:\n      ipv4: 127.0.0.0/8\n      ipv6: \"\"\n"
             "  - net_name: all\n    cidr:\n      ipv4: 0.0.0.0/0\n      ipv6: \"\"\n";
    case DaemonPlane::kLoopbackOnly: break;
  }
  return "net_configs:\n  - net_name: lo\n    cidr:\n      ipv4: 127.0.0.0/8\n      ipv6: \"\"\n";
}

}  // namespace

DaemonInstance::DaemonInstance(std::string oss_bin, std::string dir, uint16_t mgr_port, DaemonOptions opts)
    : oss_bin_(std::move(oss_bin)),
      dir_(std::move(dir)),
      mgr_port_(mgr_port),
      port_(FreePort()),
      opts_(std::move(opts)) {
  for (int i = 1; i <= opts_.nr_osds; i++) {
    mkdir(osd(i).c_str(), 0700);
    WriteWholeFile(osd(i) + "/format", "version=3\n");
    if (opts_.node_id != 0) WriteWholeFile(osd(i) + "/nodeid", std::to_string(opts_.node_id) + "\n");
    if (opts_.clean_start) WriteWholeFile(osd(i) + "/sessions", "");
    if (static_cast<size_t>(i) <= opts_.osd_ids.size() && opts_.osd_ids[i - 1] != 0)
      WriteWholeFile(osd(i) + "/osdid", std::to_string(opts_.osd_ids[i - 1]) + "\n");
    // Names of their own: the stand-in grants ids by osd name, and two
    // daemons started together could make the same one.
    if (!opts_.node_name.empty())
      WriteWholeFile(osd(i) + "/osdname", opts_.node_name + "-osd" + std::to_string(i) + "\n");
  }
  if (!opts_.node_name.empty() && opts_.nr_osds > 0) WriteWholeFile(osd(1) + "/nodename", opts_.node_name + "\n");
  std::vector<std::string> dirs = {"/host", "/host/proc", "/host/proc/sys", "/host/proc/sys/kernel"};
  if (opts_.numa_tree)
    dirs.insert(dirs.end(),
                {"/host/sys", "/host/sys/devices", "/host/sys/devices/system", "/host/sys/devices/system/node",
                 "/host/sys/devices/system/node/node0", "/host/sys/devices/system/node/node1",
                 "/host/sys/devices/system/node/node0/cpu1", "/host/sys/devices/system/node/node0/cpu2"});
  for (const std::string& d : dirs) mkdir((dir_ + d).c_str(), 0755);
  // The daemon writes its core pattern here instead of the host's /proc/sys.
  WriteWholeFile(host_root() + "/proc/sys/kernel/core_pattern", "");
  WriteWholeFile(plane_path(), PlaneText(opts_.plane));
}

DaemonInstance::DaemonInstance(std::string oss_bin, std::string dir, const StandInProcess& mgr,
                               DaemonOptions opts)
    : DaemonInstance(std::move(oss_bin), std::move(dir), mgr.port(), std::move(opts)) {
  mgr_ = &mgr;
}

uint16_t DaemonInstance::mgr_port() const { return mgr_ != nullptr ? mgr_->port() : mgr_port_; }

DaemonInstance::~DaemonInstance() {
  if (child_ && child_->Running()) Stop(kStartTimeout / 6);
  child_.reset();  // kills what still runs, and reaps it
}

std::vector<std::string> DaemonInstance::Args(const std::vector<std::string>& extra) const {
  std::string osds;
  for (int i = 1; i <= opts_.nr_osds; i++) osds += (i > 1 ? "," : "") + osd(i);
  std::vector<std::string> a = {
      "osd_data_dirs=" + osds,
      "log_file=" + log_path(),
      "cidr_priority_file=" + plane_path(),
      "cluster_addr=127.0.0.1",
      "conn_mgr_port_udp=" + std::to_string(mgr_port()),
      "conn_oss_port_udp=" + std::to_string(port_),
      "conn_oss_port=" + std::to_string(port_),
      "conn_subnet_filter_file=",
      "conn_ip_whitelist_file=",
      "sync_ip_whitelist_file=",
  };
  a.insert(a.end(), opts_.args.begin(), opts_.args.end());
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::vector<std::string> DaemonInstance::Env() const {
  std::vector<std::string> env = {"ZARN_HOST_ROOT=" + host_root()};
  if (!opts_.nic_addr.empty()) env.push_back("ZARN_HOST_NICS=lo=" + opts_.nic_addr);
  env.insert(env.end(), opts_.env.begin(), opts_.env.end());
  env.insert(env.end(), start_env_.begin(), start_env_.end());
  return env;
}

bool DaemonInstance::Start(const std::vector<std::string>& extra) {
  if (child_ && child_->Running()) {
    why_ = "already running";
    return false;
  }
  child_.reset();
  if (access(oss_bin_.c_str(), X_OK) != 0) {
    why_ = oss_bin_ + " is not there (build it first)";
    return false;
  }
  start_mark_ = LogMark();
  start_extra_ = extra;
  child_ = std::make_unique<Child>(oss_bin_, Args(extra), Env(), stderr_path(), opts_.parent_death_signal,
                                   opts_.mount_ns, opts_.net_ns);
  if (child_->pid() < 0) {
    why_ = "fork failed";
    return false;
  }
  return true;
}

StartOutcome DaemonInstance::WaitStarted(std::chrono::milliseconds timeout) {
  const char* kReady = "Service ready for io";
  WaitFor([&] { return LogHasAfter(start_mark_, kReady) || !child_->Running(); }, timeout);
  if (LogHasAfter(start_mark_, kReady)) return StartOutcome::kUp;
  if (!child_->Running()) {
    why_ = "zarn-oss ended before it was ready (" + child_->HowEnded() + ")";
    if (TellsPortTaken(TextAfter(log_path(), start_mark_) + ReadWholeFile(stderr_path())))
      return StartOutcome::kPortTaken;
  } else {
    why_ =
        "zarn-oss did not log \"Service ready for io\" within " + std::to_string(Scaled(timeout).count()) + " ms";
  }
  return StartOutcome::kFailed;
}

bool DaemonInstance::WaitReady(std::chrono::milliseconds timeout) {
  if (!child_) {
    why_ = "not started";
    return false;
  }
  bool first = true;
  auto attempt = [&] {
    if (!first && !Start(start_extra_)) return StartOutcome::kFailed;
    first = false;
    return WaitStarted(timeout);
  };
  auto repick = [&] { return RepickPort(&port_); };
  return StartRetryingPorts("zarn-oss in " + dir_, attempt, repick) == StartOutcome::kUp;
}

bool DaemonInstance::StartReady(std::chrono::milliseconds timeout, const std::vector<std::string>& extra) {
  return Start(extra) && WaitReady(timeout);
}

int DaemonInstance::Stop(std::chrono::milliseconds timeout) {
  if (!child_) return -1;
  child_->Signal(SIGTERM);
  return child_->Wait(timeout);
}

void DaemonInstance::Kill() {
  if (!child_) return;
  child_->Signal(SIGKILL);
  child_->Wait(std::chrono::seconds(10));
}

bool DaemonInstance::Running() { return child_ && child_->Running(); }

std::string DaemonInstance::Log() const { return ReadWholeFile(log_path()); }
size_t DaemonInstance::LogMark() const { return FileSize(log_path()); }

bool DaemonInstance::LogHasAfter(size_t mark, const std::string& text) const {
  return TextAfter(log_path(), mark).find(text) != std::string::npos;
}

bool DaemonInstance::WaitLog(const std::string& text, std::chrono::milliseconds timeout, size_t mark) const {
  return WaitFor([&] { return LogHasAfter(mark, text); }, timeout);
}

std::string DaemonInstance::Tail(int lines) const {
  return "--- last lines of " + log_path() + ":\n" + LastLines(Log(), lines) +
         "--- standard error of zarn-oss:\n" + LastLines(ReadWholeFile(stderr_path()), lines);
}

StandInProcess::StandInProcess(std::string bin, std::string dir)
    : bin_(std::move(bin)), dir_(std::move(dir)), port_(FreePort()) {}

StandInProcess::~StandInProcess() {
  if (child_ && child_->Running()) Stop(kStartTimeout / 6);
}

bool StandInProcess::Start(const std::vector<std::string>& scenario, std::chrono::milliseconds timeout,
                           int parent_death_signal) {
  if (access(bin_.c_str(), X_OK) != 0) return false;
  std::vector<std::string> settings = scenario;
  auto attempt = [&] {
    size_t mark = LogMark();
    std::vector<std::string> args = {"--udp-port", std::to_string(port_), "--log",
                                     log_path(),   "--control",           control_path()};
    if (!bind_.empty()) args.insert(args.end(), {"--bind", bind_});
    args.insert(args.end(), settings.begin(), settings.end());
    child_ = std::make_unique<Child>(bin_, args, std::vector<std::string>{}, dir_ + "/mgr.stderr",
                                     parent_death_signal, std::string(), net_ns_);
    if (child_->pid() < 0) return StartOutcome::kFailed;
    auto listening = [&] { return TextAfter(log_path(), mark).find("listening") != std::string::npos; };
    WaitFor([&] { return listening() || !child_->Running(); }, timeout);
    if (listening()) return StartOutcome::kUp;
    return !child_->Running() && TellsPortTaken(ReadWholeFile(dir_ + "/mgr.stderr")) ? StartOutcome::kPortTaken
                                                                                     : StartOutcome::kFailed;
  };
  auto repick = [&] {
    const std::string old_tcp = "tcp_port=" + std::to_string(port_);
    std::string moved = RepickPort(&port_);
    // A TCP port given as the UDP one's number stays its twin.
    for (std::string& s : settings)
      if (s == old_tcp) s = "tcp_port=" + std::to_string(port_);
    return moved;
  };
  return StartRetryingPorts("zarn-mgr-stand-in in " + dir_, attempt, repick) == StartOutcome::kUp;
}

bool StandInProcess::Control(const std::string& line) const { return WriteControlLine(control_path(), line); }

bool WriteControlLine(const std::string& fifo, const std::string& line) {
  // Non-blocking: a stand-in that is not there fails the write at once
  // instead of hanging the test.
  int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text = line + "\n";
  ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  return n == static_cast<ssize_t>(text.size());
}

int StandInProcess::Stop(std::chrono::milliseconds timeout) {
  if (!child_) return -1;
  child_->Signal(SIGTERM);
  return child_->Wait(timeout);
}

std::string StandInProcess::Log() const { return ReadWholeFile(log_path()); }
size_t StandInProcess::LogMark() const { return FileSize(log_path()); }

bool StandInProcess::WaitLog(const std::string& text, std::chrono::milliseconds timeout, size_t mark) const {
  return WaitFor([&] { return TextAfter(log_path(), mark).find(text) != std::string::npos; }, timeout);
}

size_t StandInProcess::CountLog(const std::string& text, size_t mark) const {
  std::string t = TextAfter(log_path(), mark);
  size_t n = 0;
  for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + text.size())) n++;
  return n;
}
