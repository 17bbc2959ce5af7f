// One daemon with one osd over the mgr stand-in, started for each test,
// and the address a client outside the cluster map sends from. For the
// suites that check what such a client may reach and how much of the log
// it can fill. Gtest's thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "support/daemon/daemon_fixture.h"
#include "support/process/child_process.h"

class StrangerRig : public ::testing::Test {
 protected:
  // A loopback address no node of the cluster map has.
  static constexpr char kStranger[] = "127.0.0.99";

  // The stand-in, then the daemon up to "Service ready for io"; osd_ is the
  // id the daemon gave its osd.
  void SetUp() override;
  // Whether a socket can be bound to kStranger here.
  bool CanSendAsStranger() const;

  DaemonEnv env_;
  std::unique_ptr<Child> mgr_;
  std::unique_ptr<Child> daemon_;
  uint16_t osd_ = 0;
};
