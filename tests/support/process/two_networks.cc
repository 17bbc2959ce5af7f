#include "support/process/two_networks.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

// Waits for `pid` to end; its exit status, -1 when killed.
int Reap(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

pid_t TwoNetworks::Holder(int* ctl_fd) {
  int status[2], ctl[2];
  if (pipe2(status, O_CLOEXEC) != 0) return -1;
  if (pipe2(ctl, O_CLOEXEC) != 0) {
    close(status[0]);
    close(status[1]);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // System calls only: the parent may have threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(status[0]);
    close(ctl[1]);
    int err = unshare(CLONE_NEWNET) == 0 ? 0 : errno;
    ssize_t w = write(status[1], &err, sizeof(err));
    (void)w;
    close(status[1]);
    if (err != 0) _exit(1);
    char c;
    while (read(ctl[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(status[1]);
  close(ctl[0]);
  int err = -1;
  const bool got = pid > 0 && read(status[0], &err, sizeof(err)) == static_cast<ssize_t>(sizeof(err));
  close(status[0]);
  if (!got || err != 0) {
    why_not_ = pid < 0 ? "fork failed"
                       : std::string("no private network namespace here (unshare: ") +
                             (err > 0 ? strerror(err) : "no answer") + ")";
    close(ctl[1]);
    if (pid > 0) Reap(pid);
    return -1;
  }
  *ctl_fd = ctl[1];
  return pid;
}

int TwoNetworks::Ip(pid_t ns_holder, const std::vector<std::string>& args) {
  const std::string ns = NsPath(ns_holder);
  std::vector<std::string> argv_s{"ip"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setns(fd, CLONE_NEWNET) != 0) _exit(126);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp("ip", argv.data());
    _exit(127);
  }
  close(fd);
  return pid < 0 ? -1 : Reap(pid);
}

std::string TwoNetworks::PlaneText() {
  return "net_configs:\n"
         "  - net_name: A\n    cidr:\n      ipv4: 198.51.100.0/24\n      ipv6: \"\"\n"
         "  - net_name: B\n    cidr:\n      ipv4: 203.0.113.0/24\n      ipv6: \"\"\n";
}

TwoNetworks::TwoNetworks(bool with_c) {
  node_ = Holder(&node_ctl_);
  if (node_ < 0) return;
  cluster_ = Holder(&cluster_ctl_);
  if (cluster_ < 0) return;
  const std::string peer_ns = std::to_string(cluster_);
  struct Step {
    bool in_node;
    std::vector<std::string> args;
  } steps[] = {
      {true, {"link", "set", "lo", "up"}},
      {false, {"link", "set", "lo", "up"}},
      {true, {"link", "add", "va0", "type", "veth", "peer", "name", "ca0", "netns", peer_ns}},
      {true, {"link", "add", "vb0", "type", "veth", "peer", "name", "cb0", "netns", peer_ns}},
      // No generated link-local addresses: they would sit tentative through
      // duplicate address detection, unbindable, and read as down records.
      {true, {"link", "set", "dev", "va0", "addrgenmode", "none"}},
      {true, {"link", "set", "dev", "vb0", "addrgenmode", "none"}},
      {false, {"link", "set", "dev", "ca0", "addrgenmode", "none"}},
      {false, {"link", "set", "dev", "cb0", "addrgenmode", "none"}},
      {true, {"addr", "add", std::string(kNodeA) + "/24", "dev", "va0"}},
      {true, {"addr", "add", std::string(kNodeLinkLocal) + "/64", "dev", "va0", "nodad"}},
      {true, {"addr", "add", std::string(kNodeB) + "/24", "dev", "vb0"}},
      {false, {"addr", "add", std::string(kClusterA) + "/24", "dev", "ca0"}},
      {false, {"addr", "add", std::string(kClusterB) + "/24", "dev", "cb0"}},
      {true, {"link", "set", "va0", "up"}},
      {true, {"link", "set", "vb0", "up"}},
      {false, {"link", "set", "ca0", "up"}},
      {false, {"link", "set", "cb0", "up"}},
  };
  std::vector<Step> all(std::begin(steps), std::end(steps));
  if (with_c) {
    all.push_back({true, {"link", "add", "vc0", "type", "veth", "peer", "name", "cc0", "netns", peer_ns}});
    all.push_back({true, {"link", "set", "dev", "vc0", "addrgenmode", "none"}});
    all.push_back({false, {"link", "set", "dev", "cc0", "addrgenmode", "none"}});
    all.push_back({true, {"addr", "add", std::string(kNodeC) + "/24", "dev", "vc0"}});
    all.push_back({false, {"addr", "add", std::string(kClusterC) + "/24", "dev", "cc0"}});
    all.push_back({true, {"link", "set", "vc0", "up"}});
    all.push_back({false, {"link", "set", "cc0", "up"}});
  }
  for (const Step& s : all) {
    const int rc = s.in_node ? IpInNode(s.args) : IpInCluster(s.args);
    if (rc == 0) continue;
    std::string cmd = "ip";
    for (const std::string& a : s.args) cmd += " " + a;
    why_not_ =
        "cannot set up the two networks (" + cmd + " ended with " + std::to_string(rc) + "; veth may be missing)";
    return;
  }
}

TwoNetworks::~TwoNetworks() {
  for (int* fd : {&node_ctl_, &cluster_ctl_})
    if (*fd >= 0) close(*fd);
  for (pid_t p : {node_, cluster_})
    if (p > 0) Reap(p);
}
