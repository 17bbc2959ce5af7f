// Shared pieces of the daemon tests of the one-sided chunk roads: the bytes
// zarn-chunk generates, and a suite fixture with one daemon whose only NIC
// is an address a verbs loopback stand-in device owns.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/sock/verbs_loopback.h"
#include "support/daemon/daemon_fixture.h"
#include "support/test_dir.h"
#include "tools/zarn-chunk/write_data.h"

// One daemon per suite (`Suite` keeps each suite's state its own) with RDMA
// enabled on `addr`, which the stand-in device "lbdev0" owns; this process
// and the daemon share the rendezvous directory.
template <class Suite>
class LoopbackRdmaDaemon : public ::testing::Test {
 protected:
  // `o` without its address and loopback environment; `env` is added to the
  // daemon's environment and `args` follow its yaml file.
  static void StartDaemon(const char* addr, DaemonOptions o, const std::vector<std::string>& env,
                          const std::vector<std::string>& args) {
    // Before this process makes its first verbs call.
    rendezvous_ = new TestDir();
    setenv("ZARN_RDMA_LOOPBACK", rendezvous_->path().c_str(), 1);
    // An earlier suite of this process may have made the first call.
    verbs_loopback::SetRendezvousDir(rendezvous_->path());
    verbs_loopback::DeviceConfig dev;
    dev.address = addr;
    dev.name = "lbdev0";
    verbs_loopback::SetDevice(dev);
    o.nic_addr = addr;
    o.env = {"ZARN_RDMA_LOOPBACK=" + rendezvous_->path()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    cluster_ = new DaemonCluster({std::move(o)});
    const std::string yaml = cluster_->dir() / "rdma.yaml";
    WriteFile(yaml, std::string("network:\n  enable_rdma_ips:\n    - ") + addr + "\n");
    std::vector<std::string>& daemon_args = cluster_->daemon(0).mutable_options().args;
    daemon_args = {"yaml_cfg_file=" + yaml};
    daemon_args.insert(daemon_args.end(), args.begin(), args.end());
    ok_ = cluster_->StartStandIn({"osd_states=1:0:0"}) && cluster_->StartAll(std::chrono::seconds(60));
    if (!ok_) why_ = cluster_->why();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
    verbs_loopback::ClearDevices();
    delete rendezvous_;
    rendezvous_ = nullptr;
  }
  DaemonInstance& d() { return cluster_->daemon(0); }

  static inline TestDir* rendezvous_ = nullptr;
  static inline DaemonCluster* cluster_ = nullptr;
  static inline bool ok_ = false;
  static inline std::string why_;
};
