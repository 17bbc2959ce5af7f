// Two private network namespaces of the test's own, "node" (the daemon's)
// and "cluster" (the mgr stand-in's and any peer's), joined by two veth
// pairs: network A, 198.51.100.0/24 (node va0 .2 with the link-local
// fe80::2, cluster ca0 .1), and network B, 203.0.113.0/24 (node vb0 .2,
// cluster cb0 .1). On request a third pair, network C, 192.0.2.0/24 (node
// vc0 .2, cluster cc0 .1), in no client network: a way between the two that
// stays when A and B are both down. Each namespace is held by a forked helper process; every
// link is made inside them, so no interface ever appears in the host's
// namespace and no host setting is touched. The namespaces, with their
// links, go when the object (or the test process) goes. Owned by one test;
// not thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class TwoNetworks {
 public:
  static constexpr const char* kNodeA = "198.51.100.2";
  static constexpr const char* kClusterA = "198.51.100.1";
  static constexpr const char* kNodeB = "203.0.113.2";
  static constexpr const char* kClusterB = "203.0.113.1";
  static constexpr const char* kNodeLinkLocal = "fe80::2";
  static constexpr const char* kNodeC = "192.0.2.2";
  static constexpr const char* kClusterC = "192.0.2.1";

  explicit TwoNetworks(bool with_c = false);
  ~TwoNetworks();
  TwoNetworks(const TwoNetworks&) = delete;
  TwoNetworks& operator=(const TwoNetworks&) = delete;

  bool ok() const { return why_not_.empty(); }
  // Why the namespaces or links could not be made (the skip message).
  const std::string& why_not() const { return why_not_; }
  // For a process to run in (DaemonOptions::net_ns, StandInProcess::SetNetNs).
  std::string node_ns() const { return NsPath(node_); }
  std::string cluster_ns() const { return NsPath(cluster_); }
  // `ip` with these arguments inside one namespace; its exit status.
  int IpInNode(const std::vector<std::string>& args) const { return Ip(node_, args); }
  int IpInCluster(const std::vector<std::string>& args) const { return Ip(cluster_, args); }
  // The daemon's plane file over both networks: "A" then "B".
  static std::string PlaneText();

 private:
  static std::string NsPath(pid_t p) { return "/proc/" + std::to_string(p) + "/ns/net"; }
  static int Ip(pid_t ns_holder, const std::vector<std::string>& args);
  pid_t Holder(int* ctl_fd);

  pid_t node_ = -1, cluster_ = -1;
  int node_ctl_ = -1, cluster_ctl_ = -1;
  std::string why_not_;
};
