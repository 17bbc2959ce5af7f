#include "support/process/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

Child::Child(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& output_path, int parent_death_signal, const std::string& mount_ns,
             const std::string& net_ns) {
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The given variables replace this process's of the same name: getenv
  // in the child finds the first entry, which would be the inherited one.
  auto named = [](const std::string& entry, const std::string& var) {
    const size_t eq = var.find('=');
    return eq != std::string::npos && entry.compare(0, eq + 1, var, 0, eq + 1) == 0;
  };
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; e++) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& v : env) replaced = replaced || named(entry, v);
    if (!replaced) env_s.push_back(entry);
  }
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int ns_fd = mount_ns.empty() ? -1 : open(mount_ns.c_str(), O_RDONLY | O_CLOEXEC);
  const int net_fd = net_ns.empty() ? -1 : open(net_ns.c_str(), O_RDONLY | O_CLOEXEC);
  pid_ = (mount_ns.empty() || ns_fd >= 0) && (net_ns.empty() || net_fd >= 0) ? fork() : -1;
  if (pid_ == 0) {
    if (parent_death_signal != 0) prctl(PR_SET_PDEATHSIG, parent_death_signal);
    // The forked child has one thread and a file-system context of its own,
    // which entering a mount namespace needs.
    if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNS) != 0) _exit(126);
    if (net_fd >= 0 && setns(net_fd, CLONE_NEWNET) != 0) _exit(126);
    int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 2);
      dup2(fd, 1);
      close(fd);
    }
    // The starting thread may have these blocked; the daemon must see them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (ns_fd >= 0) close(ns_fd);
  if (net_fd >= 0) close(net_fd);
  // Not started: nothing to wait for (a waitpid(-1) would reap any child).
  if (pid_ < 0) reaped_ = true;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_), reaped_(other.reaped_) {
  other.pid_ = -1;
  other.reaped_ = true;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    pid_ = other.pid_;
    status_ = other.status_;
    reaped_ = other.reaped_;
    other.pid_ = -1;
    other.reaped_ = true;
  }
  return *this;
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
  auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ < 0) return -1;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

std::string Child::HowEnded() const {
  if (!reaped_ || pid_ < 0) return {};
  if (WIFEXITED(status_)) return "exit code " + std::to_string(WEXITSTATUS(status_));
  return "signal " + std::to_string(WTERMSIG(status_));
}

namespace {

// Whether nothing holds `port` for this protocol on any address.
bool BindsAnywhere(int type, uint16_t port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// Claims `port` for this process against every other process that picks
// through FreePort (the parallel tests of this and other clones): a bound
// abstract socket named after the port, held until this process ends. Such
// a name is no file, and the kernel drops it with its last holder. False
// when another process holds the claim.
bool ClaimAgainstOtherPickers(uint16_t port) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // no claim to be had: the bind checks alone
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const int n =
      snprintf(a.sun_path + 1, sizeof(a.sun_path) - 1, "zarn-test-port-%u", static_cast<unsigned>(port));
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return errno != EADDRINUSE;
  }
  static std::vector<int> held;  // under FreePort's mutex
  held.push_back(fd);
  return true;
}

}  // namespace

uint16_t FreePort() {
  // The kernel's ephemeral range also gives every outgoing connection of the
  // machine its local port, so a port picked from it can be taken by some
  // other test's client between the pick and the daemon's bind. Below that
  // range only explicit binds compete; a random pick per process keeps
  // parallel test processes apart.
  int lo = 32768, hi = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> lo >> hi)) lo = 32768;
  constexpr int kBase = 10000;
  static std::mt19937 rng(static_cast<uint32_t>(getpid()) * 2654435761u ^
                          static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static std::mutex mutex;
  static std::set<uint16_t> handed_out;
  std::lock_guard<std::mutex> lock(mutex);
  if (lo > kBase + 1000) {
    for (int attempt = 0; attempt < 200; attempt++) {
      const auto port =
          static_cast<uint16_t>(kBase + static_cast<int>(rng() % static_cast<uint32_t>(lo - kBase)));
      // A port handed out before is free until its owner binds it: two
      // picks of one test (a mgr's and a daemon's) must not meet there.
      if (handed_out.count(port) != 0) continue;
      if (BindsAnywhere(SOCK_DGRAM, port) && BindsAnywhere(SOCK_STREAM, port) && ClaimAgainstOtherPickers(port)) {
        handed_out.insert(port);
        return port;
      }
    }
  }
  // No room below the range: what the kernel hands out.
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
    if (BindsAnywhere(SOCK_STREAM, port) && ClaimAgainstOtherPickers(port)) return port;
  }
  return 0;
}

// A daemon built with a sanitizer starts, serves and stops several times
// slower (under ThreadSanitizer a 200 ms stop takes about 3.5 s; instrumented
// daemons of an AddressSanitizer run outran 30 s waits for a map download
// and 5 s for the stand-in's first line on a busy machine).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZARN_TEST_SANITIZED 1
#endif
#endif
#ifdef ZARN_TEST_SANITIZED
constexpr int kBuildTimeScale = 3;
#else
constexpr int kBuildTimeScale = 1;
#endif

int TestTimeScale() {
  static const int scale = [] {
    const char* v = std::getenv("ZARN_TEST_TIME_SCALE");
    if (v == nullptr || *v == '\0') return kBuildTimeScale;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 1 || n > 20) {
      std::fprintf(stderr, "ZARN_TEST_TIME_SCALE=%s is no whole number from 1 to 20; using %d\n", v,
                   kBuildTimeScale);
      return kBuildTimeScale;
    }
    return static_cast<int>(n);
  }();
  return scale;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds t) { return t * TestTimeScale(); }

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds every) {
  auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

std::multiset<std::string> ThreadNames(pid_t pid) {
  std::multiset<std::string> names;
  std::string base = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(base + "/" + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name)) names.insert(name);
  }
  closedir(d);
  return names;
}
