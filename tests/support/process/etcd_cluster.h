// One etcd member, or three, on distinct free loopback ports (never the
// default 2379/2380), each with its own data directory below the test's
// scratch tree; started, killed with -9, restarted or started late, and
// killed when the object goes. Also runs etcdctl against them. For the main
// thread of one test; without the etcd binary the test skips with
// SkipReason().
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process/child_process.h"
#include "support/process/port_retry.h"

class EtcdCluster {
 public:
  // Empty when etcd and etcdctl are there; else why the tests skip.
  static std::string SkipReason();

  // Picks the ports and folders; starts nothing.
  EtcdCluster(const std::string& dir, int members);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Starts every member not running and waits until each is healthy; a
  // cluster that never ran and found a port taken starts again, every
  // member on new ports (support/process/port_retry.h).
  bool StartAll(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Starts (or restarts) one member; waits for its health when `wait`.
  bool Start(int i, bool wait = true, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void Kill(int i);
  bool Running(int i);
  bool WaitHealthy(int i, std::chrono::milliseconds timeout);

  int size() const { return static_cast<int>(members_.size()); }
  uint16_t client_port(int i) const { return members_[i].client_port; }
  // "http://127.0.0.1:PORT", as the member advertises itself.
  std::string ClientUrl(int i) const;
  // Every member's client URL, comma-separated, in member order.
  std::string ClientUrls() const;
  std::string LogPath(int i) const { return members_[i].log; }

  // etcdctl against `endpoints` (all members when empty); its exit code,
  // with standard output and error in `out`. `env` adds variables.
  int Etcdctl(const std::vector<std::string>& args, std::string* out, const std::string& endpoints = {},
              const std::vector<std::string>& env = {});
  // The member etcdctl's endpoint status names as leader; -1 when none.
  int LeaderIndex();
  // The leader id member `i` reports (0: none elected); -1 when it does not
  // answer.
  int64_t ReportedLeader(int i);

 private:
  struct Member {
    std::string name;
    uint16_t client_port = 0;
    uint16_t peer_port = 0;
    std::string data_dir;
    std::string log;  // the latest start's output
    int starts = 0;
    std::unique_ptr<Child> proc;
  };
  std::string dir_;
  std::string token_;
  std::vector<Member> members_;
  int etcdctl_runs_ = 0;
};
