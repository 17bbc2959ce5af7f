#include "daemon_under_test.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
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

}  // namespace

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
  osd_dir_ = dir_ + "/osd1";
  for (const char* d : {"/osd1", "/host", "/host/proc", "/host/proc/sys", "/host/proc/sys/kernel"})
    mkdir((dir_ + d).c_str(), 0755);
  WriteText(osd_dir_ + "/format", "version=3\n");
  // The daemon writes its core pattern here instead of the host's /proc/sys.
  WriteText(dir_ + "/host/proc/sys/kernel/core_pattern", "");
  // One plane over every address: the daemon reaches the stand-in over TCP
  // on loopback only through a plane that holds it.
  WriteText(dir_ + "/net_plane.yaml",
            "net_configs:\n  - net_name: all\n    cidr:\n      ipv4: 0.0.0.0/0\n      ipv6: \"\"\n");
  mgr_udp_port_ = FreePort();
  mgr_tcp_port_ = mgr_udp_port_;
  oss_udp_port_ = FreePort();
  oss_tcp_port_ = oss_udp_port_;
  if (mgr_udp_port_ == 0 || oss_udp_port_ == 0) {
    why_ = "no free loopback port";
    return false;
  }
  // A bench stopped by Ctrl-C runs no destructor: nothing must outlive it.
  std::vector<std::string> mgr_args{"--udp-port",
                                    std::to_string(mgr_udp_port_),
                                    "--log",
                                    dir_ + "/mgr.log",
                                    "name=mgr-stand-in",
                                    "node_id=1",
                                    "tcp_port=" + std::to_string(mgr_tcp_port_),
                                    "first_osd_id=" + std::to_string(osd_id_)};
  std::vector<std::string> oss_args{"osd_data_dirs=" + osd_dir_,
                                    "log_file=" + log_path(),
                                    "cidr_priority_file=" + dir_ + "/net_plane.yaml",
                                    "cluster_addr=127.0.0.1",
                                    "conn_mgr_port_udp=" + std::to_string(mgr_udp_port_),
                                    "conn_oss_port_udp=" + std::to_string(oss_udp_port_),
                                    "conn_oss_port=" + std::to_string(oss_tcp_port_),
                                    "conn_subnet_filter_file=",
                                    "conn_ip_whitelist_file=",
                                    "sync_ip_whitelist_file="};
  oss_args.insert(oss_args.end(), config.begin(), config.end());
  mgr_ = std::make_unique<Child>(mgr_bin_, mgr_args, std::vector<std::string>{}, dir_ + "/mgr.out", SIGTERM);
  oss_ = std::make_unique<Child>(oss_bin_, oss_args, std::vector<std::string>{"ZARN_HOST_ROOT=" + dir_ + "/host"},
                                 dir_ + "/stderr.txt", SIGTERM);
  if (mgr_->pid() < 0 || oss_->pid() < 0) {
    why_ = "fork failed";
    return false;
  }
  auto ready = [this] { return ReadText(log_path()).find("Service ready for io") != std::string::npos; };
  WaitFor([&] { return ready() || !oss_->Running(); }, std::chrono::seconds(timeout_s));
  if (ready()) return true;
  if (!oss_->Running()) {
    why_ = "zarn-oss ended before it was ready (" + oss_->HowEnded() + ")";
    return false;
  }
  why_ = "zarn-oss did not log \"Service ready for io\" within " + std::to_string(timeout_s) + " s";
  return false;
}

std::string DaemonUnderTest::Tail(int lines) const {
  return "--- last lines of " + log_path() + ":\n" + LastLines(ReadText(log_path()), lines) +
         "--- standard error of zarn-oss:\n" + LastLines(ReadText(dir_ + "/stderr.txt"), lines) +
         "--- mgr stand-in log:\n" + LastLines(ReadText(dir_ + "/mgr.log"), lines);
}

void DaemonUnderTest::Stop(std::unique_ptr<Child>& child, const char* name) {
  if (!child) return;
  child->Signal(SIGTERM);
  if (child->Wait(std::chrono::seconds(10)) == -1 && child->Running()) {
    fprintf(stderr, "%s did not stop on SIGTERM within 10 s; killing it\n", name);
  }
  child.reset();  // kills what still runs, and reaps it
}

DaemonUnderTest::~DaemonUnderTest() {
  Stop(oss_, "zarn-oss");
  Stop(mgr_, "the mgr stand-in");
  if (!dir_.empty() && getenv("KEEP") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}
