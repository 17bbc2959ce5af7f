#include "daemon_under_test.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// A port the kernel hands out that is free for both UDP and TCP on 127.0.0.1.
uint16_t FreePort() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
              getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    close(u);
    if (!ok) continue;
    int t = socket(AF_INET, SOCK_STREAM, 0);
    ok = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(t);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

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

DaemonUnderTest::DaemonUnderTest(std::string oss_bin, std::string mgr_bin, const std::string& base, uint16_t osd_id)
    : oss_bin_(std::move(oss_bin)), mgr_bin_(std::move(mgr_bin)), osd_id_(osd_id) {
  std::filesystem::create_directories(base);
  // The daemon wants absolute paths.
  std::string tmpl = std::filesystem::weakly_canonical(std::filesystem::absolute(base)).string() + "/chunkbench-daemon-XXXXXX";
  if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
}

pid_t DaemonUnderTest::Spawn(const std::string& bin, const std::vector<std::string>& args, const std::string& out_path,
                             const std::vector<std::string>& env) {
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; e++) env_s.push_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A bench stopped by Ctrl-C runs no destructor: nothing must outlive it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

bool DaemonUnderTest::Start(int timeout_s) {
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
  mgr_ = Spawn(mgr_bin_,
               {"--udp-port", std::to_string(mgr_udp_port_), "--log", dir_ + "/mgr.log", "name=mgr-stand-in",
                "node_id=1", "tcp_port=" + std::to_string(mgr_tcp_port_), "first_osd_id=" + std::to_string(osd_id_)},
               dir_ + "/mgr.out", {});
  oss_ = Spawn(oss_bin_,
               {"osd_data_dirs=" + osd_dir_, "log_file=" + log_path(), "cidr_priority_file=" + dir_ + "/net_plane.yaml",
                "cluster_addr=127.0.0.1", "conn_mgr_port_udp=" + std::to_string(mgr_udp_port_),
                "conn_oss_port_udp=" + std::to_string(oss_udp_port_), "conn_oss_port=" + std::to_string(oss_tcp_port_),
                "conn_subnet_filter_file=", "conn_ip_whitelist_file=", "sync_ip_whitelist_file="},
               dir_ + "/stderr.txt", {"ZARN_HOST_ROOT=" + dir_ + "/host"});
  if (mgr_ < 0 || oss_ < 0) {
    why_ = "fork failed";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    if (ReadText(log_path()).find("Service ready for io") != std::string::npos) return true;
    int status = 0;
    if (waitpid(oss_, &status, WNOHANG) == oss_) {
      oss_ = -1;
      why_ = "zarn-oss ended before it was ready (" +
             (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status))) +
             ")";
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      why_ = "zarn-oss did not log \"Service ready for io\" within " + std::to_string(timeout_s) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string DaemonUnderTest::Tail(int lines) const {
  return "--- last lines of " + log_path() + ":\n" + LastLines(ReadText(log_path()), lines) +
         "--- standard error of zarn-oss:\n" + LastLines(ReadText(dir_ + "/stderr.txt"), lines) +
         "--- mgr stand-in log:\n" + LastLines(ReadText(dir_ + "/mgr.log"), lines);
}

void DaemonUnderTest::Stop(pid_t& pid, const char* name) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {  // 10 s to stop cleanly
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fprintf(stderr, "%s did not stop on SIGTERM within 10 s; killing it\n", name);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
}

DaemonUnderTest::~DaemonUnderTest() {
  Stop(oss_, "zarn-oss");
  Stop(mgr_, "the mgr stand-in");
  if (!dir_.empty() && getenv("KEEP") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}
