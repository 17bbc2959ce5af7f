#include "app/daemon_fixture.h"

#include "common/abstract_app.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& stderr_path) {
  std::vector<std::string> argv_s{binary};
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
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 2);
      dup2(fd, 1);
      close(fd);
    }
    // The test binary may have these blocked; the daemon must see them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

bool Child::Running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    reaped_ = true;
    return false;
  }
  return true;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

uint16_t FreePort() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(u);
      continue;
    }
    uint16_t port = ntohs(a.sin_port);
    close(u);
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    b.sin_port = htons(port);
    bool ok = bind(t, reinterpret_cast<sockaddr*>(&b), sizeof(b)) == 0;
    close(t);
    if (ok) return port;
  }
  return 0;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

DaemonEnv::DaemonEnv(int nr_osds) : nr_osds_(nr_osds), mgr_port_(FreePort()), oss_port_(FreePort()) {
  // What the program entry sets before it builds an App in this process.
  AbstractApp::did_runtime_check_ = true;
  for (int i = 1; i <= nr_osds_; i++) {
    mkdir(osd(i).c_str(), 0700);
    WriteFile(osd(i) + "/format", "version=3\n");
  }
  for (const char* d : {"/host", "/host/proc", "/host/proc/sys", "/host/proc/sys/kernel",
                        "/host/sys", "/host/sys/devices", "/host/sys/devices/system",
                        "/host/sys/devices/system/node", "/host/sys/devices/system/node/node0",
                        "/host/sys/devices/system/node/node1"})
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
  std::vector<std::string> args = {"--udp-port", std::to_string(mgr_port()), "--log", mgr_log_path()};
  args.insert(args.end(), scenario.begin(), scenario.end());
  auto mgr = std::make_unique<Child>(ZARN_MGR_STAND_IN_BIN, args, std::vector<std::string>{}, dir_ / "mgr.stderr");
  using namespace std::chrono_literals;
  if (!WaitFor([&] { return MgrLog().find("listening") != std::string::npos; }, 5s)) return nullptr;
  return mgr;
}
std::string DaemonEnv::Stderr() const { return ReadFileText(stderr_path()); }

bool DaemonEnv::WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return LogHas(text); }, timeout);
}

int DaemonEnv::RunToEnd(const std::vector<std::string>& extra, std::chrono::milliseconds timeout) {
  Child c(ZARN_OSS_BIN, Args(extra), Env(), stderr_path());
  return c.Wait(timeout);
}
