// The fixture of a suite that runs its daemons over the mgr stand-in,
// started once before its first test and stopped after its last. The suites
// of one binary run one after another on gtest's thread, so they share the
// one cluster slot below; a start that failed fails each test with why.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/daemon/daemon_fixture.h"

// A daemon named `name` with the osds `osds`: a state change reaches it
// with the refresh notice, or at the latest with the next regular exchange
// two seconds on.
DaemonOptions NodeOptions(const std::string& name, uint32_t id, std::vector<uint16_t> osds);
// The same for the resync suites: a resync starts at once, runs without
// the QoS limit and with few threads.
DaemonOptions ResyncNodeOptions(const std::string& name, uint32_t id, std::vector<uint16_t> osds);

class DaemonSuite : public ::testing::Test {
 public:
  static void TearDownTestSuite();

 protected:
  // For a suite's SetUpTestSuite: the cluster of `nodes`, not started yet,
  // so that a suite can lay files in its directory first.
  static DaemonCluster& MakeCluster(std::vector<DaemonOptions> nodes);
  // The stand-in with `scenario`, then the cluster's one daemon up to
  // "Service ready for io".
  static void StartOne(const std::vector<std::string>& scenario);
  // The cluster's two daemons, started as a clean pair
  // (DaemonCluster::StartCleanPair) with `scenario`.
  static void StartPair(const std::vector<std::string>& scenario);
  static void StartPair(std::vector<DaemonOptions> nodes, const std::vector<std::string>& scenario);

  void SetUp() override { ASSERT_TRUE(ok_) << why_; }

  static DaemonInstance& daemon() { return cluster_->daemon(0); }

  static DaemonCluster* cluster_;
  static bool ok_;
  static std::string why_;
};

// Mirror group 1: osd 1 on the first daemon (the master) mirrored to osd 2
// on the second (the slave), both up and clean.
class MirrorPairSuite : public DaemonSuite {
 protected:
  // `master` holds osd 1, `slave` osd 2; `extra` adds to the scenario.
  static void StartMirrorPair(DaemonOptions master, DaemonOptions slave,
                              const std::vector<std::string>& extra = {});
  // The same for the cluster MakeCluster made.
  static void StartMadeMirrorPair(const std::vector<std::string>& extra = {});

  static DaemonInstance& master() { return cluster_->daemon(0); }
  static DaemonInstance& slave() { return cluster_->daemon(1); }

  // Until the master's state store holds osd 2 in `state` (as in "to=..."),
  // as a change logged after `mark`.
  static bool WaitForSlaveState(size_t mark, const std::string& state);
  // The stand-in's row `osd_state=2:<row>`, then the wait above.
  static bool SetSlaveState(const std::string& row, const std::string& state);
};
